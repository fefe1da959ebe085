// The formats of a migration report, each a rendering of one RunSummary.
#ifndef DASHLIFT_RUN_REPORT_RENDER_H_
#define DASHLIFT_RUN_REPORT_RENDER_H_

#include <string>

#include "base/status.h"
#include "run/stats.h"

namespace dashlift::run {

std::string RenderMarkdown(const RunSummary& s);
// One self-contained page: no script, nothing fetched.
std::string RenderHTML(const RunSummary& s);
StatusOr<std::string> RenderJSON(const RunSummary& s);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_REPORT_RENDER_H_
