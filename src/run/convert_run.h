// The work of the convert command, kept apart from the command-line parser
// so that it can be tested on plain values: check the flags against each
// other, load the mapping files, then convert every input to a file beside
// it, to -o, or into a provisioning folder.
#ifndef DASHLIFT_RUN_CONVERT_RUN_H_
#define DASHLIFT_RUN_CONVERT_RUN_H_

#include <iostream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/status.h"

namespace dashlift::run {

// The command's flag values and positional arguments.
struct convertFlags {
  std::vector<std::string> inputs;
  std::string output;        // "" = <input>_grafana.json, "-" = standard output
  std::string provisioning;  // the folder of --provisioning
  bool provisioningGiven = false;  // --provisioning, even with an empty folder
  std::string folderTitle = "dashlift";
  bool folderTitleGiven = false;
  std::string foldersFrom;
  std::vector<std::string> mappings;
  bool ai = false;
  std::string aiProvider;
  std::string aiKey;
  size_t maxInputMiB = kDefaultMaxInputBytes >> 20;
  bool keepGoing = false;
  int jobs = 1;
  bool forceJobs = false;
  std::string report;
};

// The whole run, after the inputs are known to be given.
Status runConvert(const convertFlags& flags, std::ostream& out = std::cout,
                  std::ostream& err = std::cerr);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_CONVERT_RUN_H_
