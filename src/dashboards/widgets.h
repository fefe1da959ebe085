// One Datadog widget to Grafana panels: the panel ID, the grid position, the
// dispatch on the widget type, groups, the widgets that need no query
// translation and the placeholder for unsupported types. The data widgets'
// panel builders plug into the dispatch in widgets.cc.
#ifndef DASHLIFT_DASHBOARDS_WIDGETS_H_
#define DASHLIFT_DASHBOARDS_WIDGETS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dashboards/convert.h"
#include "dashboards/targets.h"
#include "datadog/dashboard.h"
#include "grafana/dashboard.h"

namespace dashlift::dashboards {

// Takes exactly one ID from nextID for w, then one per member of a group, in
// depth-first order. gx and gy are the grid offsets of the enclosing group
// (0 at top level). Every type but "group" yields exactly one panel; a group
// yields its row followed by its members' panels, flattened.
std::vector<grafana::Panel> convertWidget(const datadog::Widget& w, const NextIDFunc& nextID,
                                          int64_t gx, int64_t gy,
                                          const translate::Catalog& catalog,
                               const QueryContext* ctx = nullptr);

// Whether widgets of this type have their requests translated to targets.
bool isDataWidget(std::string_view type);

// Datadog's 12-column grid onto Grafana's 24 columns, offset by the group.
grafana::GridPos gridPos(const datadog::Layout& l, int64_t gx, int64_t gy);

// The common frame of every non-row panel: ID, type, title, grid position
// and an empty (not absent) list of field overrides.
grafana::Panel basePanel(int64_t id, const std::string& type, const std::string& title,
                         const grafana::GridPos& pos);

// Mixed when the targets use more than one back end, else theirs;
// Prometheus when there are no targets.
translate::Backend panelBackend(const std::vector<grafana::Target>& targets);

// s when not empty, else def.
std::string orDefault(const std::string& s, const std::string& def);

// The stat options block shared by check status and query value.
json::Object statOptions();

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_WIDGETS_H_
