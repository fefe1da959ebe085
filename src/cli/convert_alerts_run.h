// The work of the convert-alerts command, kept apart from the command-line
// parser so that it can be tested on plain values: read every monitor file,
// convert them all, then write one JSON array of Grafana alert rules per
// file and print one summary line each.
#ifndef DASHLIFT_CLI_CONVERT_ALERTS_RUN_H_
#define DASHLIFT_CLI_CONVERT_ALERTS_RUN_H_

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "ai/provider.h"
#include "cli/convert_file.h"
#include "cli/fleet.h"
#include "converter/monitor_convert.h"

namespace dashlift::cli {

// The command's flag values and positional arguments.
struct convertAlertsFlags {
  std::vector<std::string> inputs;
  std::string output;  // "" = <input>_grafana.json, "-" = standard output
  std::string group;   // "" = from the integration tag or the file name
  std::string folderUID;
  std::string mimirUID = "mimir";
  std::string lokiUID = "loki";
  bool ai = false;
  std::string aiProvider;
  std::string aiKey;
  bool keepGoing = false;
  int jobs = 1;
  std::string report;
};

// The converted rules of one input file.
struct alertFileResult {
  std::string input;
  std::string groupName;
  std::vector<converter::AlertRule> rules;
};

// Decodes, unwraps and converts every input, in order. The first failure
// ends the run ("<path>: parsing Datadog JSON: ...", "<path>: monitor has no
// name") before anything is written.
StatusOr<std::vector<alertFileResult>> convertAlertInputs(const std::vector<Input>& inputs,
                                                          const std::string& group);

// Writes each result as a JSON array of Grafana rules to its destination
// and prints its summary line to out. A failure ("<path>: serialising
// Grafana JSON: ...", "<path>: writing output: ...") ends the run; files
// written before it stay, and the failing file is not touched.
Status writeAlertResults(const std::vector<alertFileResult>& results,
                         const convertAlertsFlags& flags, std::ostream& out);

// "%-50s  group=%-20s  rules=%d  todos=%d" (padding in code points).
std::string alertSummaryLine(const std::string& name, const std::string& group, int64_t rules,
                             int64_t todos);

// One monitor file converted into memory, for RunFleet (AI repair, when
// provider is set, covers this file's TODO rules).
Prepared prepareAlerts(const std::string& path, const std::string& content,
                       const convertAlertsFlags& flags, const ai::Provider* provider);

// The whole run: read, check the output flag, convert, write.
Status runConvertAlerts(const convertAlertsFlags& flags, std::ostream& out = std::cout);

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_CONVERT_ALERTS_RUN_H_
