/*
 * Turns alert rules into ordered JSON. WriteAlertRules gathers the ToJSON value of each rule in an
 * array, ToJSON fills the data list through BlockJSON, and json::Write makes the text. Keys come
 * out in the order they are assigned, so moving an assignment changes the output.
 */
#include "grafana/alert_rule.h"

namespace dashlift::grafana {
namespace {

json::Value StringMapJSON(const std::map<std::string, std::string>& m) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m) out[k] = v;  // std::map: already in byte order
  return out;
}

json::Value BlockJSON(const AlertQueryBlock& b) {
  json::Value out = json::Value::object();
  out["refId"] = b.RefID;
  out["datasourceUid"] = b.DatasourceUID;
  json::Value range = json::Value::object();
  range["from"] = b.RelativeTimeRange.From;
  range["to"] = b.RelativeTimeRange.To;
  out["relativeTimeRange"] = std::move(range);
  // A null Model is written as {} rather than null.
  out["model"] = json::ToOrdered(b.Model.is_null() ? json::Object::object() : b.Model);
  return out;
}

}  // namespace

json::Value ToJSON(const AlertRule& r) {
  json::Value out = json::Value::object();
  // Only uid is conditional: an empty string, list or map in the other fields is still written.
  if (!r.UID.empty()) out["uid"] = r.UID;
  out["title"] = r.Title;
  out["ruleGroup"] = r.RuleGroup;
  out["folderUID"] = r.FolderUID;
  out["condition"] = r.Condition;
  json::Value data = json::Value::array();
  for (const AlertQueryBlock& b : r.Data) data.push_back(BlockJSON(b));
  out["data"] = std::move(data);
  out["for"] = r.For;
  out["labels"] = StringMapJSON(r.Labels);
  out["annotations"] = StringMapJSON(r.Annotations);
  out["noDataState"] = r.NoDataState;
  out["execErrState"] = r.ExecErrState;
  out["isPaused"] = r.IsPaused;
  return out;
}

StatusOr<std::string> WriteAlertRules(const std::vector<AlertRule>& rules) {
  json::Value doc = json::Value::array();
  for (const AlertRule& r : rules) doc.push_back(ToJSON(r));
  // Building the values reports no errors; a number that cannot be written is found here.
  return json::Write(doc);
}

}  // namespace dashlift::grafana
