// Datadog log monitors, logs("search")...rollup("count").last("5m") > N, to
// one LogQL rule counting the matching lines over the window.
#ifndef DASHLIFT_ALERTS_MONITOR_LOGS_H_
#define DASHLIFT_ALERTS_MONITOR_LOGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "alerts/monitor_convert.h"
#include "datadog/monitor.h"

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

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MONITOR_LOGS_H_
