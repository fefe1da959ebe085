#include "dashboards/walk.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dashboards/layout.h"
#include "dashboards/widgets.h"
#include "translate/catalog.h"

namespace dashlift::dashboards {
namespace {

datadog::Widget W(const std::string& type, const std::string& title,
                  std::vector<datadog::Widget> members = {}) {
  datadog::Widget w;
  w.Definition.Type = type;
  w.Definition.Title = title;
  w.Definition.Widgets = std::move(members);
  return w;
}

// A group before its members, members in document order, nested groups
// whole; only groups are entered.
TEST(WalkWidgetsTest, GroupsBeforeMembersInDocumentOrder) {
  datadog::Widget odd = W("note", "n", {W("note", "never")});
  const std::vector<datadog::Widget> board = {
      W("group", "g1", {W("note", "a"), W("group", "g2", {W("note", "b")}), W("note", "c")}),
      odd, W("note", "d")};
  std::vector<std::string> seen;
  std::vector<size_t> parents;
  walkWidgets(board, [&](const datadog::Widget& w, size_t index, size_t parent) {
    EXPECT_EQ(index, seen.size());
    seen.push_back(w.Definition.Title);
    parents.push_back(parent);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"g1", "a", "g2", "b", "c", "n", "d"}));
  EXPECT_EQ(parents, (std::vector<size_t>{kTopLevel, 0, 0, 2, 0, kTopLevel, kTopLevel}));
}

// The panels of convertWidget and the positions of layOut come from the same
// walk: one position per panel, a row's position where its group's panel is.
TEST(WalkWidgetsTest, PanelsAndPositionsPairUp) {
  datadog::Dashboard dd;
  dd.Widgets = {W("note", "top"),
                W("group", "g1", {W("note", "a"), W("group", "g2", {W("note", "b")})}),
                W("note", "end")};
  std::vector<grafana::Panel> panels;
  int64_t next = 0;
  for (const datadog::Widget& w : dd.Widgets) {
    for (grafana::Panel& p :
         convertWidget(w, [&] { return ++next; }, 0, 0, translate::BuiltinCatalog())) {
      panels.push_back(std::move(p));
    }
  }
  const std::vector<grafana::GridPos> positions = layOut(dd);
  ASSERT_EQ(positions.size(), panels.size());
  for (size_t i = 0; i < panels.size(); ++i) {
    EXPECT_EQ(panels[i].ID, static_cast<int64_t>(i + 1));
    // Rows span the grid at height 1; no other panel does.
    const bool row = positions[i].W == 24 && positions[i].H == 1;
    EXPECT_EQ(panels[i].Type == "row", row) << panels[i].Title;
  }
}

}  // namespace
}  // namespace dashlift::dashboards
