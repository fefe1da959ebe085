// The pull command's work: dashboards and monitors read from the Datadog
// API into files, with their dashboard lists and tags in a manifest.
//
// Endpoints (https://docs.datadoghq.com/api/latest/):
//   GET /api/v1/dashboard?count=&start=      summaries: dashboards[] with id,
//                                            title, modified_at, ...
//   GET /api/v1/dashboard/{dashboard_id}     one dashboard, as exported
//   GET /api/v1/monitor?page=&page_size=     full monitor objects, a page at
//                                            a time
//   GET /api/v1/dashboard/lists/manual       dashboard_lists[] with id, name
//   GET /api/v2/dashboard/lists/manual/{dashboard_list_id}/dashboards
//                                            dashboards[] of one list
// All of them need dashboards_read, the monitors monitors_read.
#ifndef DASHLIFT_PULL_PULL_H_
#define DASHLIFT_PULL_PULL_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "pull/client.h"

namespace dashlift::pull {

// Page sizes asked for. Monitors: "if page is specified and page_size is
// not, the argument defaults to 100" (Get all monitors, page_size).
inline constexpr int kMonitorPageSize = 100;
inline constexpr int kDashboardPageSize = 100;

struct Options {
  std::string dir;
  std::string site;  // recorded in the manifest
  bool dashboards = true;
  bool monitors = true;
  // Every filter must match: "tag:<tag>" an object carrying that tag, any
  // other text a substring of the title (of a monitor, its name), both
  // without regard to case.
  std::vector<std::string> filters;
  bool prune = false;
  int jobs = 4;
  bool progress = false;  // a progress line on standard error when it is a terminal
};

struct Summary {
  int added = 0;
  int changed = 0;
  int unchanged = 0;
  int failed = 0;
  int removed = 0;
};

// "pulled N new, M changed, K unchanged, F failed"
std::string SummaryLine(const Summary& s);

// Pulls into opts.dir: DIR/dashboards/<slug>--<id>.json and
// DIR/monitors/<slug>--<id>.json hold the objects byte for byte as served,
// DIR/manifest.json describes them. A file is rewritten only when its
// object changed; nothing is removed unless opts.prune, and then only the
// files of objects Datadog no longer lists. A failing object is reported on
// err and does not stop the others; the summary goes to out. The result is
// an error when anything failed.
StatusOr<Summary> Pull(const Client& client, const Options& opts, std::ostream& out,
                       std::ostream& err);

// "<slug>--<id>.json": the title in lower case with runs of other
// characters as "-" (at most 60 characters, "untitled" when nothing is
// left), and the id with anything but letters, digits, "-" and "_" as "_".
std::string FileName(std::string_view title, std::string_view id);

// The elements of a JSON array as they appear in text (each without the
// white space around it); an error when text is not an array.
StatusOr<std::vector<std::string_view>> ArrayElements(std::string_view text);

// Whether an object of this title and these tags passes every filter.
bool Matches(const std::vector<std::string>& filters, std::string_view title,
             const std::vector<std::string>& tags);

}  // namespace dashlift::pull

#endif  // DASHLIFT_PULL_PULL_H_
