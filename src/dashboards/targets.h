// One Datadog widget request to the Grafana query targets of its panel:
// classic q strings and named metric queries through buildQuery, formulas
// through applyFormula, event queries to a fixed Loki query, other data
// sources to TODO texts. Pure.
#ifndef DASHLIFT_DASHBOARDS_TARGETS_H_
#define DASHLIFT_DASHBOARDS_TARGETS_H_

#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "translate/catalog.h"
#include "translate/log_search.h"

namespace dashlift::dashboards {

// How log queries translate: set only when the mapping has a logs section.
// Without it, log queries stay TODOs.
struct LogContext {
  translate::LogsConfig config;
  std::vector<translate::LogVariable> vars;  // the dashboard's template variables
};

// The targets of one request, each with the given instant flag, an empty
// format and hide false. Letters are provisional (the panel's targets are
// renumbered later). May be empty.
std::vector<grafana::Target> reqToTargets(const datadog::Request& req, bool instant,
                                          const translate::Catalog& catalog,
                                          const LogContext* logs = nullptr);

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_TARGETS_H_
