// promtool as verify and the AI check run it: found on PATH, given one
// file of expression tests, its failures read back to the checks they name.
#ifndef DASHLIFT_RUN_PROMTOOL_RUN_H_
#define DASHLIFT_RUN_PROMTOOL_RUN_H_

#include <map>
#include <string_view>
#include <string>
#include <vector>

#include "base/status.h"
#include "verify/expr_tests.h"

namespace dashlift::run {

// promtool as the shell would find it on PATH; empty when absent.
std::string findPromtool();

// Runs argv (no shell), its standard output and error together in *output.
StatusOr<int> runCapture(const std::vector<std::string>& argv, std::string* output);

// `promtool test rules` over tests (nothing to run when its yaml is empty):
// the failing checks by index. A failure promtool names no check for is an
// error, so that a refused file never passes for agreement.
StatusOr<std::map<size_t, verify::Failure>> runExprTests(const verify::TestFile& tests,
                                                         const std::string& promtool);

// runExprTests for several files at once, with up to jobs promtool
// processes at a time, their tests sharing promtool's groups: each file's
// failing checks or its error, as runExprTests gives them for that file
// alone. Output it cannot tell apart by file is read again file by file.
std::vector<StatusOr<std::map<size_t, verify::Failure>>> runExprTestsTogether(
    const std::vector<const verify::TestFile*>& files, const std::string& promtool, int jobs);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_PROMTOOL_RUN_H_
