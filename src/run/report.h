// The migration report of a convert or convert-alerts run (--report FILE):
// fleet totals, a row per file, what blocks the rest (TODO reasons, the
// unmapped metrics ranked by the targets they block, unsupported widget or
// monitor types) and the files that failed. The format follows the
// extension: .md, .html (one self-contained page) or .json.
#ifndef DASHLIFT_RUN_REPORT_H_
#define DASHLIFT_RUN_REPORT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "run/stats.h"

namespace dashlift::run {

// Fails unless path ends in .md, .html or .json.
Status checkReportPath(const std::string& path);

// The report text in the format of path's extension.
StatusOr<std::string> renderReport(const std::string& path, ReportKind kind,
                                   const std::vector<FileOutcome>& files);

// s as one Markdown table cell (its markup escaped, line breaks as spaces).
std::string mdCell(std::string_view s);
// s as HTML text (& < > " ' escaped).
std::string htmlText(std::string_view s);

// Renders and writes the report (replaced atomically).
Status writeReport(const std::string& path, ReportKind kind,
                   const std::vector<FileOutcome>& files);

// "--jobs must be at least 1", "--force-jobs needs --jobs", or a report path
// of an unknown format.
Status checkFleetFlags(int jobs, bool forceJobs, const std::string& report);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_REPORT_H_
