// Intermediate alert rules to Grafana alert rules. A TODO rule becomes a
// placeholder that queries vector(0) against a threshold no value exceeds,
// so it can never fire, and carries its reason in a "todo" annotation.
#ifndef DASHLIFT_ALERTS_MONITOR_OUTPUT_H_
#define DASHLIFT_ALERTS_MONITOR_OUTPUT_H_

#include <cstdint>
#include <string>

#include "alerts/monitor_convert.h"
#include "grafana/alert_rule.h"

namespace dashlift::alerts {

// The placeholder threshold: the largest finite double halved,
// 8.988465674311579e+307 in the file.
extern const double kPlaceholderThreshold;

// Never fails. A rule whose Backend is Loki queries lokiUID; every
// other rule, and every placeholder, queries mimirUID.
grafana::AlertRule BuildGrafanaAlertRule(AlertRule r, const std::string& groupName,
                                         const std::string& folderUID, const std::string& mimirUID,
                                         const std::string& lokiUID);

// The "todo" annotation of a placeholder: the rule's own reasons (a log
// monitor's, an unparsable or unsupported monitor, a refused expression)
// as they are, a query's TODO as "TODO: <what its written form says>".
std::string TodoNote(const translate::Todo& todo);

// Block A: the query, a Loki range query or a Prometheus one.
grafana::AlertQueryBlock alertQueryBlock(const std::string& dsUID, translate::Backend backend,
                                         const std::string& expr, int64_t timeRangeFrom);
// Block B: A reduced to one value.
grafana::AlertQueryBlock alertReduceBlock(const std::string& reducer);
// Block C: the condition, B compared with threshold.
grafana::AlertQueryBlock alertThresholdBlock(const std::string& op, double threshold);

}  // namespace dashlift::alerts

#endif  // DASHLIFT_ALERTS_MONITOR_OUTPUT_H_
