// Datadog metric monitor queries, time-aggregation(window):query op number,
// split into their parts, with the inner query translated to PromQL by the
// dashboard query translator. Also the small mappings shared by the monitor
// converters: windows, reducers, evaluators and no-data states.
//
// Everything here is pure and never fails: what cannot be translated comes
// back as a TODO reason.
#ifndef DASHLIFT_ALERTS_MONITOR_H_
#define DASHLIFT_ALERTS_MONITOR_H_

#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "translate/catalog.h"
#include "translate/outcome.h"

namespace dashlift::alerts {

// The parts of one metric monitor query.
struct MonitorQuery {
  std::string outerAgg;  // the time aggregation, e.g. "avg"; empty when unparsable
  std::string window;    // "last_5m", "current_1h", ...; empty when unparsable
  std::string promExpr;  // PromQL, or a "# TODO..." text; empty when unparsable
  std::string op = ">";  // ">", ">=", "<" or "<="
  double threshold = 0;  // infinity when the number is too large for a double
  std::optional<translate::Todo> todo;  // why not, when not translated
  // The expression itself counts or rates over the window (increase(x[5m])),
  // so its value at the end of the window is already the monitor's.
  bool overWindow = false;
};

// Splits and translates a metric monitor query. A default_zero(...) around
// the left side is removed; change(...) and pct_change(...) become an
// increase over the window (no percentage is formed).
MonitorQuery ConvertMonitorQuery(std::string_view query, const translate::Catalog& catalog);

// Seconds of a window such as last_5m or current_1h; 300 for anything not
// recognised (an empty window, last_2w, last_30s, a count that overflows).
int64_t WindowToSeconds(std::string_view w);

// The window as a Grafana duration in its largest whole unit: "5m", "1h",
// "1d" (truncating: last_90m gives "1h").
std::string WindowToDuration(std::string_view w);

// Datadog aggregation to Grafana reducer: avg→mean, sum, max, min, count;
// anything else→last. Case-insensitive.
std::string DDAggToReducer(std::string_view agg);

// Comparison to Grafana evaluator: >→gt, >=→gte, <→lt, <=→lte, else gt.
std::string OpToEvaluator(std::string_view op);

// Datadog's on_missing_data to Grafana's no-data state: ok/resolve→OK,
// alert→Alerting. Absent (empty) or "default", the older notify_no_data
// decides: true→NoData, false→OK. Anything else (case matters)→NoData.
std::string NoDataStateFromOption(std::string_view opt, bool notifyNoData);

// An identifier from a monitor name: lower-case letters, digits and
// underscores, never empty ("monitors") and never starting with a digit.
std::string ToResourceName(std::string_view s);

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MONITOR_H_
