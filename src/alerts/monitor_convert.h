// Datadog monitors to intermediate alert rules. The rules do not depend on
// Grafana's document shape: the command collects them, its AI step may
// repair their expressions, and monitor_output.h turns each into a Grafana
// alert rule.
#ifndef DASHLIFT_ALERTS_MONITOR_CONVERT_H_
#define DASHLIFT_ALERTS_MONITOR_CONVERT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/message_template.h"
#include "datadog/monitor.h"
#include "translate/backend.h"
#include "translate/catalog.h"
#include "translate/outcome.h"

namespace dashlift::alerts {

using StringMap = std::map<std::string, std::string>;

// One intermediate alert rule.
struct AlertRule {
  std::string Name;           // the monitor name, + " (warning)" for a warning rule
  std::string Expr;           // PromQL or LogQL; on a TODO rule a "# TODO" text or empty
  int64_t TimeRangeFrom = 0;  // seconds the query looks back
  std::string Reducer;        // mean, sum, max, min, count or last
  std::string Operator;       // gt, gte, lt or lte
  double Threshold = 0;
  std::string ForDuration;  // Grafana duration
  std::string Severity;     // critical or warning; empty on a placeholder
  StringMap Annotations;    // summary, description; empty on a placeholder
  StringMap Labels;         // tag labels + severity
  std::string NoDataState;  // OK, Alerting or NoData
  // Why there is no translation; such a rule is written as one that never fires.
  std::optional<translate::Todo> Todo;
  std::optional<translate::Backend> Backend;  // empty on a placeholder
};

// The conversion of one monitor.
struct MonitorResult {
  std::string ResourceName;
  std::string GroupName;
  std::vector<AlertRule> Rules;  // zero, one or two
  std::string Integration;       // value of the first integration: tag
  std::optional<translate::Todo> TODO;  // that of the first TODO rule
};

// Converts one monitor (unwrapped once more here). Never fails: an
// unsupported type or an untranslatable query gives TODO rules, a metric
// monitor without thresholds gives no rules.
MonitorResult ConvertMonitor(datadog::Monitor m, const std::string& groupName,
                             const translate::Catalog& catalog);

// The rules of a metric monitor: critical first, then warning, one for each
// threshold present.
std::vector<AlertRule> convertMetricMonitor(const datadog::Monitor& m,
                                            const std::string& noDataState,
                                            const StringMap& labels,
                                            const translate::Catalog& catalog);

// Labels from key:value tags, keys made safe; tags without a colon or with
// an unusable key are skipped, a later key wins.
StringMap LabelsFromTags(const std::vector<std::string>& tags);

// s made a label name by translate::UnderscoreLabel (one "_" per character,
// no leading "__"); empty when s is empty or starts with a digit (the key is
// unusable).
std::string toSafeLabelKey(std::string_view s);

// The rule group: the first integration: tag's value (even when empty),
// else the part of the file name before a "__" (underscores as spaces), else
// the file name without a trailing ".json".
std::string GroupFromTagsOrFile(const std::vector<std::string>& tags, std::string_view path);

// The longest description kept, in bytes of the Datadog message.
inline constexpr size_t kMaxDescriptionBytes = 200;

// How a monitor's name and message render for one of its rules; label maps
// a tag key to the label the rule's series carry.
MessageContext messageContext(const datadog::Monitor& m, bool warning,
                              std::function<std::string(std::string_view)> label);

std::string integrationFromTags(const std::vector<std::string>& tags);
StringMap copyLabels(const StringMap& m);

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MONITOR_CONVERT_H_
