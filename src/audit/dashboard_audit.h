// The dashboard audit: every query of every panel of the chosen dashboards,
// with the usual template variables filled in, run once over the last hour
// and reported one line each.
#ifndef DASHLIFT_AUDIT_DASHBOARD_AUDIT_H_
#define DASHLIFT_AUDIT_DASHBOARD_AUDIT_H_

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "audit/auditor.h"
#include "audit/grafana_api.h"
#include "base/status.h"

namespace dashlift::audit {

// Variable name (with its "$") to replacement text.
using variableTable = std::map<std::string, std::string>;

// The values of label on the series of metric, in Mimir's order. The status
// code is not examined; a body without "data" gives none.
StatusOr<std::vector<std::string>> labelValues(const auditor& a, std::string_view metric,
                                               std::string_view label);

// value as one alternative of a regex inside a double-quoted PromQL/LogQL
// string: regex metacharacters escaped, then the string's own escapes, so
// a label value can neither widen the match nor close the string.
std::string regexValue(std::string_view value);

// The five fixed entries and $cluster, $node, $namespace from Mimir (values
// escaped by regexValue, joined by "|"; ".*" when a lookup fails or finds
// nothing). Never fails and prints nothing. A Mimir that gives no answer is
// asked only once; *problem (when given) then says so.
variableTable resolveVars(const auditor& a, std::string* problem = nullptr);

// Expands $$N, ${name}, then $name (longest first) and $__name in expr.
// Pure.
std::string interpolateVars(std::string expr, const variableTable& vars);

// Rows ("row", "group") replaced by the panels they hold, recursively.
std::vector<grafanaPanel> flattenPanels(const std::vector<grafanaPanel>& panels);

// One report line for one query of panel.
void printResult(std::ostream& out, std::string_view dsType, const outcome& result,
                 const grafanaPanel& panel);

// The audit of dashUID (all dashboards when empty, filtered by a.filterTag).
// Fails only when the dashboard list cannot be had (Grafana's status and
// message: "Grafana API 401: ...") or when the run's deadline passed before
// every query ran (after the summary); query failures are report lines.
Status run(const auditor& a, const std::string& dashUID, std::ostream& out, const Clock& now);

}  // namespace dashlift::audit

#endif  // DASHLIFT_AUDIT_DASHBOARD_AUDIT_H_
