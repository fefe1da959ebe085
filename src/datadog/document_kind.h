// What a JSON document given as input looks like, told from its top-level
// keys: convert and convert-alerts refuse the kinds they cannot read instead
// of turning them into an empty result that overwrites something useful.
#ifndef DASHLIFT_DATADOG_DOCUMENT_KIND_H_
#define DASHLIFT_DATADOG_DOCUMENT_KIND_H_

#include <string_view>

#include "base/status.h"
#include "json/tree.h"

namespace dashlift::datadog {

enum class DocumentKind {
  kUnknown,           // nothing tells; read as what was asked for
  kDashboard,         // Datadog: widgets, graphs, layout_type or board_title
  kMonitor,           // Datadog: a query with a type, name or message, or a
                      // "definition" wrapper holding one
  kGrafanaDashboard,  // panels or schemaVersion, or the API's {"dashboard": ...}
  kDashliftOutput,    // a Grafana dashboard tagged "dashlifted"
  kGrafanaAlertRules, // a rule (condition and data, or grafana_alert), or a list of them
};

// Never fails. Datadog dashboard keys win over Grafana ones, so a Datadog
// export is never taken for anything else.
DocumentKind Identify(const json::Ref& root);

// An error for a document that convert should not read as a dashboard, e.g.
// "looks like a Datadog monitor, not a dashboard (use convert-alerts)";
// success for a dashboard or a document that does not tell.
Status ExpectDashboard(const json::Ref& root);
// The same for convert-alerts and monitors.
Status ExpectMonitor(const json::Ref& root);

}  // namespace dashlift::datadog

#endif  // DASHLIFT_DATADOG_DOCUMENT_KIND_H_
