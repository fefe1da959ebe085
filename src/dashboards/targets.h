// One Datadog widget request to the Grafana query targets of its panel:
// classic q strings and named metric queries through buildQuery, formulas
// through applyFormula, event queries to a fixed Loki query, other data
// sources to TODO texts. Pure.
#ifndef DASHLIFT_DASHBOARDS_TARGETS_H_
#define DASHLIFT_DASHBOARDS_TARGETS_H_

#include <string_view>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "translate/catalog.h"
#include "translate/log_search.h"

namespace dashlift::dashboards {

// What a dashboard's queries translate with besides the catalog.
struct QueryContext {
  // The mapping's logs section; null when it has none, and then log queries
  // stay TODOs.
  const translate::LogsConfig* logs = nullptr;
  std::vector<translate::TemplateVariable> vars;  // the dashboard's template variables
};

// The series of a classic q: "a{x,y} by {h}, top(b{*}, 10, 'mean', 'desc')"
// lists two. Commas inside (), {}, [] or quotes do not separate series.
std::vector<std::string_view> splitSeries(std::string_view q);

// The targets of one request, each with the given instant flag, an empty
// format and hide false. Letters are provisional (the panel's targets are
// renumbered later). May be empty.
std::vector<grafana::Target> reqToTargets(const datadog::Request& req, bool instant,
                                          const translate::Catalog& catalog,
                                          const QueryContext* ctx = nullptr);

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_TARGETS_H_
