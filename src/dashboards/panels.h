// The eight Datadog widget types whose requests carry queries, each to one
// fully configured Grafana panel: targets from every request (reqToTargets),
// the data source, the option block and the field defaults. The widget's ID
// and grid position come from convertWidget's frame.
#ifndef DASHLIFT_DASHBOARDS_PANELS_H_
#define DASHLIFT_DASHBOARDS_PANELS_H_

#include <cstdint>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"
#include "dashboards/targets.h"
#include "translate/catalog.h"

namespace dashlift::dashboards {

// "timeseries" -> "timeseries"
grafana::Panel timeseriesPanel(const datadog::WidgetDefinition& def, int64_t id,
                               const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "query_value" -> "stat"
grafana::Panel queryValuePanel(const datadog::WidgetDefinition& def, int64_t id,
                               const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "toplist" -> "bargauge"
grafana::Panel toplistPanel(const datadog::WidgetDefinition& def, int64_t id,
                            const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "query_table" -> "table"
grafana::Panel queryTablePanel(const datadog::WidgetDefinition& def, int64_t id,
                               const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "change" -> "table"
grafana::Panel changePanel(const datadog::WidgetDefinition& def, int64_t id,
                           const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "heatmap" -> "heatmap"
grafana::Panel heatmapPanel(const datadog::WidgetDefinition& def, int64_t id,
                            const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "distribution" -> "histogram"
grafana::Panel distributionPanel(const datadog::WidgetDefinition& def, int64_t id,
                                 const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);
// "sunburst" -> "piechart"
grafana::Panel sunburstPanel(const datadog::WidgetDefinition& def, int64_t id,
                             const grafana::GridPos& pos, const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);

// A query value's conditional formats as absolute thresholds: a "green" base
// step, then one step per ">"/">=" rule at a value >= 0, lowest first (equal
// values keep their order). No formats at all: one "text" base step.
grafana::Thresholds condToThresholds(std::vector<datadog::ConditionalFormat> conds);

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_PANELS_H_
