// A Grafana-managed alert rule in the shape of Grafana's alert-rule
// provisioning API (/api/v1/provisioning/alert-rules): three data blocks, a
// query (A), a reduce expression (B) and a threshold on it (C, the
// condition).
#ifndef DASHLIFT_GRAFANA_ALERT_RULE_H_
#define DASHLIFT_GRAFANA_ALERT_RULE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "json/writer.h"

namespace dashlift::grafana {

// Seconds before the evaluation time; both always written.
struct AlertRelTimeRange {
  int64_t From = 0;
  int64_t To = 0;
};

struct AlertQueryBlock {
  std::string RefID;
  std::string DatasourceUID;
  AlertRelTimeRange RelativeTimeRange;
  json::Object Model;  // free-form; written with its keys sorted
};

struct AlertRule {
  std::string UID;  // left out of the JSON when empty
  std::string Title;
  std::string RuleGroup;
  std::string FolderUID;  // written even when empty (the General folder)
  std::string Condition;
  std::vector<AlertQueryBlock> Data;
  std::string For;
  std::map<std::string, std::string> Labels;
  std::map<std::string, std::string> Annotations;
  std::string NoDataState;
  std::string ExecErrState;
  bool IsPaused = false;
};

// The JSON record of one rule, members in field order.
json::Value ToJSON(const AlertRule& r);

// A file of rules: a JSON array, two-space indented, [] when empty. Fails
// only on a number that JSON cannot hold (a non-finite threshold).
StatusOr<std::string> WriteAlertRules(const std::vector<AlertRule>& rules);

}  // namespace dashlift::grafana

#endif  // DASHLIFT_GRAFANA_ALERT_RULE_H_
