// Datadog log monitors, logs("search")...rollup("count").last("5m") > N, to
// one LogQL rule. Without a logs: mapping section the rule counts the lines
// of a stream selector built from the key:value terms; with one, the search,
// rollup, measure and group-by go through the dashboard log translation.
#ifndef DASHLIFT_ALERTS_MONITOR_LOGS_H_
#define DASHLIFT_ALERTS_MONITOR_LOGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "alerts/monitor_convert.h"
#include "datadog/monitor.h"
#include "translate/log_search.h"

namespace dashlift::alerts {

// The parts of one log monitor query.
struct LogQuery {
  std::string lokiExpr;  // LogQL, or a "# TODO: ..." text
  std::string window = "5m";
  std::string op = ">";
  double threshold = 0;  // infinity when the number is too large for a double
  std::string todo;      // empty when translated
};

LogQuery parseLogQuery(std::string_view query);

// A LogQL stream selector, or why there is none.
struct LokiSelector {
  std::string selector;  // {...}; empty with a todo
  std::string todo;      // empty when translated
};

// A LogQL stream selector from the key:value terms of a Datadog log search;
// {job="unknown"} when there are none. Free text, @attributes, wildcard
// values and OR groups are dropped. Keys become label names by the tag-key
// rule (a key such as "a}" that is not a tag key gives a todo naming it);
// values are quoted and escaped.
LokiSelector datadogSearchToLoki(std::string_view search);

// Always exactly one rule, severity critical, threshold from the query (the
// monitor's threshold options are not read).
std::vector<AlertRule> convertLogMonitor(const datadog::Monitor& m, const std::string& noDataState,
                                         const StringMap& labels);

// The parts of logs("search").index(...).rollup("agg"[, "measure"])
// .by("facet", ...).last("window") op N; ok false when the text has another
// shape (a formula monitor, say).
struct LogMonitorQuery {
  bool ok = false;
  translate::LogQuerySpec logs;
  std::string window = "5m";
  std::string op = ">";
  double threshold = 0;
};
LogMonitorQuery parseLogMonitorQuery(std::string_view query);

// The rule of a log monitor through the log search translation of cfg: a
// LogQL metric query over the monitor's window, reduced with "last" (the
// range function already covers the window). What LogQL cannot say, or a
// query of another shape, gives a TODO rule naming it.
std::vector<AlertRule> convertLogMonitorMapped(const datadog::Monitor& m,
                                               const std::string& noDataState,
                                               const StringMap& labels,
                                               const translate::LogsConfig& cfg);

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MONITOR_LOGS_H_
