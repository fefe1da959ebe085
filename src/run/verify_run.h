// The work of the verify command, kept apart from the command-line parser:
// every translated target and rule set against what Datadog computes for
// its query over synthetic series; promtool runs the tests of all inputs
// together, in up to -j processes.
#ifndef DASHLIFT_RUN_VERIFY_RUN_H_
#define DASHLIFT_RUN_VERIFY_RUN_H_

#include <iostream>
#include <string>
#include <vector>

#include "base/status.h"

namespace dashlift::run {

// The command's flag values and positional arguments.
struct verifyFlags {
  std::vector<std::string> inputs;
  std::vector<std::string> mappings;
  int jobs = 1;
  std::string report;
  std::string against;
};

// The whole run, after the inputs are known to be given: one line per file
// and every difference on out; fails when any file could not be verified
// or any translation differs.
Status runVerify(const verifyFlags& flags, std::ostream& out = std::cout,
                 std::ostream& err = std::cerr);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_VERIFY_RUN_H_
