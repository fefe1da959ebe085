#include "datadog/document_kind.h"

#include <initializer_list>
#include <optional>

#include "json/reader.h"

namespace dashlift::datadog {
namespace {

bool hasKey(const json::Ref& obj, std::initializer_list<std::string_view> names) {
  if (!obj.is_object()) return false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (json::FieldIndex(it.key(), names) >= 0) return true;
  }
  return false;
}

// The last member named name, as the readers settle repeated keys.
std::optional<json::Ref> member(const json::Ref& obj, std::string_view name) {
  std::optional<json::Ref> found;
  if (!obj.is_object()) return found;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (json::FieldIndex(it.key(), {name}) == 0) found = it.value();
  }
  return found;
}

bool isGrafanaDashboard(const json::Ref& v) { return hasKey(v, {"panels", "schemaVersion"}); }

bool isDashliftOutput(const json::Ref& v) {
  const std::optional<json::Ref> tags = member(v, "tags");
  if (!tags || !tags->is_array()) return false;
  for (const json::Ref& t : *tags) {
    if (t.is_string() && t.str() == "dashlifted") return true;
  }
  return false;
}

bool isAlertRule(const json::Ref& v) {
  return hasKey(v, {"grafana_alert"}) || (hasKey(v, {"condition"}) && hasKey(v, {"data"}));
}

bool isMonitor(const json::Ref& v) {
  return hasKey(v, {"query"}) && hasKey(v, {"type", "name", "message", "options"});
}

}  // namespace

DocumentKind Identify(const json::Ref& root) {
  if (root.is_array()) {
    const bool rules = root.size() > 0 && isAlertRule(*root.begin());
    return rules ? DocumentKind::kGrafanaAlertRules : DocumentKind::kUnknown;
  }
  if (!root.is_object()) return DocumentKind::kUnknown;
  if (hasKey(root, {"widgets", "graphs", "layout_type", "board_title"})) {
    return DocumentKind::kDashboard;
  }
  std::optional<json::Ref> grafana;
  if (isGrafanaDashboard(root)) {
    grafana = root;
  } else if (std::optional<json::Ref> d = member(root, "dashboard"); d && isGrafanaDashboard(*d)) {
    grafana = d;  // the HTTP API's {"dashboard": ..., "meta": ...}
  }
  if (grafana) {
    return isDashliftOutput(*grafana) ? DocumentKind::kDashliftOutput
                                      : DocumentKind::kGrafanaDashboard;
  }
  if (isAlertRule(root)) return DocumentKind::kGrafanaAlertRules;
  // Monitors come bare or wrapped in "definition", to any depth.
  for (json::Ref cur = root; cur.is_object();) {
    if (isMonitor(cur)) return DocumentKind::kMonitor;
    std::optional<json::Ref> def = member(cur, "definition");
    if (!def) break;
    cur = *def;
  }
  return DocumentKind::kUnknown;
}

Status ExpectDashboard(const json::Ref& root) {
  switch (Identify(root)) {
    case DocumentKind::kMonitor:
      return Status::Error("looks like a Datadog monitor, not a dashboard (use convert-alerts)");
    case DocumentKind::kGrafanaDashboard:
      return Status::Error("looks like a Grafana dashboard, not a Datadog one");
    case DocumentKind::kDashliftOutput:
      return Status::Error(
          "looks like a Grafana dashboard written by dashlift, not a Datadog one");
    case DocumentKind::kGrafanaAlertRules:
      return Status::Error("looks like Grafana alert rules, not a Datadog dashboard");
    case DocumentKind::kDashboard:
    case DocumentKind::kUnknown:
      break;
  }
  return Status();
}

Status ExpectMonitor(const json::Ref& root) {
  switch (Identify(root)) {
    case DocumentKind::kDashboard:
      return Status::Error("looks like a Datadog dashboard, not a monitor (use convert)");
    case DocumentKind::kGrafanaDashboard:
    case DocumentKind::kDashliftOutput:
      return Status::Error("looks like a Grafana dashboard, not a Datadog monitor");
    case DocumentKind::kGrafanaAlertRules:
      return Status::Error("looks like Grafana alert rules, not a Datadog monitor");
    case DocumentKind::kMonitor:
    case DocumentKind::kUnknown:
      break;
  }
  return Status();
}

}  // namespace dashlift::datadog
