// The converter's whole knowledge of metric names: each Datadog metric that
// can be translated, with the PromQL over kube-state-metrics, kubelet,
// container and node-exporter series that stands for it. Built once, then
// only read.
#ifndef DASHLIFT_CONVERTER_METRICS_H_
#define DASHLIFT_CONVERTER_METRICS_H_

#include <map>
#include <string>
#include <string_view>

namespace dashlift::converter {

struct metricEntry {
  // Only "count" matters: a bare-name row with it always uses count(...),
  // whatever aggregator the query names.
  std::string agg;
  // A bare metric name (the selector is appended) or an expression whose
  // brace selectors, or range windows, receive the matchers.
  std::string expr;
  // A fixed first matcher, with braces ({resource="cpu"}) or without.
  std::string extra;
  // No namespace label on these series: $scope adds no matcher.
  bool noNamespace = false;
  // node-exporter series labelled by instance: $host/$node need a join.
  bool instanceMetric = false;
};

// Datadog metric name (exact, case-sensitive) -> row; 66 rows.
const std::map<std::string, metricEntry, std::less<>>& ddToProm();

// The row for a Datadog metric name, or nullptr.
const metricEntry* lookupMetric(std::string_view ddMetric);

}  // namespace dashlift::converter

#endif  // DASHLIFT_CONVERTER_METRICS_H_
