// Datadog log searches and log queries to LogQL for Loki. Pure: the result
// depends only on the arguments; nothing here reads files, the clock or the
// environment, and nothing fails: what LogQL cannot say comes back as a TODO
// whose reason names the construct.
#ifndef DASHLIFT_TRANSLATE_LOG_SEARCH_H_
#define DASHLIFT_TRANSLATE_LOG_SEARCH_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "translate/variables.h"

namespace dashlift::translate {

// How attributes that are not stream labels reach Loki.
enum class LogAttributes {
  kStructuredMetadata,  // structured metadata: label filters need no parser stage
  kJson,                // JSON lines: "| json" before the label filters
  kLogfmt,              // logfmt lines: "| logfmt" before the label filters
};

// How Datadog logs land in Loki (the logs: section of a mapping file).
struct LogsConfig {
  // Datadog reserved attribute or tag -> Loki stream label.
  std::map<std::string, std::string, std::less<>> stream_labels;
  LogAttributes attributes = LogAttributes::kStructuredMetadata;
  // Used when the search puts no positive matcher into the stream selector.
  std::string default_selector;

  bool operator==(const LogsConfig&) const = default;
};

// service, source, host and env as stream labels, structured metadata,
// {service_name=~".+"} as the default selector.
LogsConfig DefaultLogsConfig();

// A dashboard template variable as log searches refer to it ($name).
using LogVariable = TemplateVariable;

// A stream selector and the pipeline that follows it, or a TODO.
struct LogSearchResult {
  std::string selector;  // {...}
  std::string pipeline;  // empty, or stages each written as " | ..." or " |~ ..."
  std::string todo;      // empty when translated; otherwise why not

  bool ok() const { return todo.empty(); }
  std::string logql() const { return selector + pipeline; }
};

// A Datadog log search (the text of the search box) as a LogQL log query.
// extra_labels names labels the caller will use after the pipeline (group-by
// facets, an unwrapped measure): when one of them is an attribute, the parser
// stage of cfg is added even if no filter needs it.
LogSearchResult TranslateLogSearch(std::string_view search, const LogsConfig& cfg,
                                   const std::vector<LogVariable>& vars,
                                   const std::vector<std::string>& extra_labels = {});

// The Loki label that a Datadog facet (tag, reserved attribute or
// @attribute) is read from: a stream label of cfg, else the attribute path
// made a label name by UnderscoreLabel ("_" for an empty path).
std::string LogLabel(std::string_view facet, const LogsConfig& cfg);

struct LogGroupBy {
  std::string facet;  // e.g. "@http.status_code" or "service"
  int64_t limit = 0;  // top-N per facet; 0 when none
};

// One Datadog log query of a dashboard request or a monitor.
struct LogQuerySpec {
  std::string search;
  std::string aggregation = "count";  // count, cardinality, avg, sum, min, max, median, pcNN
  std::string metric;                 // the facet or measure (not for count)
  std::vector<LogGroupBy> group_by;
};

struct LogQLResult {
  std::string expr;  // a LogQL metric query when translated
  std::string todo;  // empty when translated; otherwise why not

  bool ok() const { return todo.empty(); }
};

// The query as a LogQL metric query over the range (a Grafana variable such
// as $__auto, or a duration such as 5m). Grouped results are summed (or
// aggregated with the compute's own function) by the group-by labels and
// limited with topk when a facet has a limit.
LogQLResult TranslateLogQuery(const LogQuerySpec& q, const LogsConfig& cfg,
                              const std::vector<LogVariable>& vars, std::string_view range);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_LOG_SEARCH_H_
