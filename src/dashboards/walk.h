// The one order a dashboard's widgets are taken in, both by the panels that
// convertWidget makes and by the positions layOut gives them (which pair up
// by that order): depth-first, a group before its members, every list in
// document order.
#ifndef DASHLIFT_DASHBOARDS_WALK_H_
#define DASHLIFT_DASHBOARDS_WALK_H_

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "datadog/dashboard.h"

namespace dashlift::dashboards {

// The parent of a widget that is in no group.
inline constexpr size_t kTopLevel = static_cast<size_t>(-1);

// Calls visit(widget, index, parent) for each of widgets and, after a group,
// for its members: index counts the calls from 0, parent is the index of the
// enclosing group (kTopLevel for widgets). Groups nest to any depth: an
// explicit stack, not recursion.
template <typename F>
void walkWidgets(std::span<const datadog::Widget> widgets, F visit) {
  std::vector<std::pair<const datadog::Widget*, size_t>> stack;
  for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) stack.push_back({&*it, kTopLevel});
  for (size_t index = 0; !stack.empty(); ++index) {
    const auto [w, parent] = stack.back();
    stack.pop_back();
    visit(*w, index, parent);
    if (w->Definition.Type != "group") continue;
    // Pushed in reverse so they come off the stack in document order.
    const auto& ws = w->Definition.Widgets;
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) stack.push_back({&*it, index});
  }
}

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_WALK_H_
