// The figures of a conversion run: what each file gave, and the totals and
// rankings a migration report shows, gathered once for every format.
#ifndef DASHLIFT_RUN_STATS_H_
#define DASHLIFT_RUN_STATS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"

namespace dashlift::run {

// What one file gave, for the report.
struct FileStats {
  int64_t panels = 0;
  int64_t targets = 0;
  int64_t converted = 0;
  int64_t todos = 0;
  int64_t rules = 0;
  std::string group;
  std::map<std::string, int64_t> reasons;      // TODO reason kind -> count
  std::map<std::string, int64_t> unmapped;     // metric -> targets it blocks
  std::map<std::string, int64_t> unsupported;  // widget or monitor type -> count
};

// The fate of one input, in input order.
struct FileOutcome {
  std::string input;
  std::string output;  // base name of what was written; empty on failure
  Status status;
  FileStats stats;
};

enum class ReportKind { kDashboards, kAlerts };

// One name of a ranking (a TODO reason, a metric, a type) with its count
// and, for the unmapped metrics, the files it stands in.
struct Ranked {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> files;
};

// The totals of a run over the files that converted, and its rankings,
// largest count first, then by name, so reports of the same run match.
struct RunSummary {
  ReportKind kind;
  int64_t files = 0, failed = 0, panels = 0, targets = 0, converted = 0, todos = 0, rules = 0;
  std::vector<Ranked> reasons, unmapped, unsupported;
  const std::vector<FileOutcome>* rows = nullptr;  // every file, failed ones too
};

// files must outlive the summary (its rows).
RunSummary Summarize(ReportKind kind, const std::vector<FileOutcome>& files);

// part of whole in whole percent, truncated; 0 when whole is 0.
int64_t Percent(int64_t part, int64_t whole);

// "1,042": digits grouped by thousands, for progress and reports.
std::string GroupDigits(int64_t n);

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_STATS_H_
