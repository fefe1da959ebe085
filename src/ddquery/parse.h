// Datadog metric query text to a tree. One grammar reads a request's query
// (avg:a{x} by {h} / 2), a formula over named queries (query1 * 100) and
// the query part of a metric monitor; ParseMonitor adds the monitor's time
// window in front and its threshold behind. Errors name the byte position
// at which the text stops fitting ("at byte 12: expected ')'"). Pure.
#ifndef DASHLIFT_DDQUERY_PARSE_H_
#define DASHLIFT_DDQUERY_PARSE_H_

#include <string_view>

#include "base/status.h"
#include "ddquery/tree.h"

namespace dashlift::ddquery {

StatusOr<Node> Parse(std::string_view text);
StatusOr<Filter> ParseFilter(std::string_view text);  // what is between the braces
StatusOr<Monitor> ParseMonitor(std::string_view text);

}  // namespace dashlift::ddquery

#endif  // DASHLIFT_DDQUERY_PARSE_H_
