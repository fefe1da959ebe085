#include "dashboards/layout.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dashlift::dashboards {
namespace {

using Pos = std::vector<int64_t>;  // x, y, w, h

datadog::Widget W(const std::string& type, std::vector<datadog::Widget> members = {}) {
  datadog::Widget w;
  w.Definition.Type = type;
  w.Definition.Widgets = std::move(members);
  return w;
}

datadog::Widget At(datadog::Widget w, int x, int y, int width, int height) {
  w.Layout = {x, y, width, height};
  return w;
}

std::vector<Pos> Positions(const std::vector<grafana::GridPos>& ps) {
  std::vector<Pos> out;
  for (const grafana::GridPos& p : ps) out.push_back({p.X, p.Y, p.W, p.H});
  return out;
}

datadog::Dashboard Board(datadog::LayoutType type, std::vector<datadog::Widget> widgets) {
  datadog::Dashboard d;
  d.LayoutType = type;
  d.Widgets = std::move(widgets);
  return d;
}

TEST(LayOutTest, Table) {
  using datadog::LayoutType;
  struct Case {
    const char* name;
    datadog::Dashboard board;
    std::vector<Pos> want;
  };
  const Case cases[] = {
      {"ordered layouts keep the 12-column rule",
       Board(LayoutType::kOrdered,
             {At(W("note"), 0, 0, 12, 1), At(W("group", {At(W("note"), 6, 0, 6, 2)}), 0, 1, 12, 3),
              At(W("note"), 3, 4, 3, 2)}),
       {{0, 0, 24, 4}, {0, 4, 24, 1}, {12, 5, 12, 8}, {6, 16, 6, 8}}},
      {"ordered widgets without a layout flow three to a row below the rest",
       Board(LayoutType::kOrdered,
             {At(W("note"), 0, 0, 12, 2), W("note"), W("note"), W("note"), W("note")}),
       {{0, 0, 24, 8}, {0, 8, 8, 8}, {8, 8, 8, 8}, {16, 8, 8, 8}, {0, 16, 8, 8}}},
      {"groups without a layout stack, each as high as its members",
       Board(LayoutType::kOrdered,
             {W("group", {At(W("note"), 0, 0, 6, 3), W("note")}),
              W("group", {At(W("note"), 0, 0, 12, 1)})}),
       {{0, 0, 24, 1}, {0, 1, 12, 12}, {0, 13, 8, 8}, {0, 24, 24, 1}, {0, 25, 24, 4}}},
      // Grafana's rows span the grid: a group beside a widget goes below it,
      // its members with it, and the next group below that.
      {"ordered groups side by side come one below the other, whole",
       Board(LayoutType::kOrdered,
             {At(W("note"), 0, 0, 6, 2), At(W("group", {At(W("note"), 0, 0, 6, 2)}), 6, 0, 6, 3),
              At(W("group", {At(W("note"), 0, 0, 6, 1)}), 0, 2, 6, 2)}),
       {{0, 0, 12, 8}, {0, 8, 24, 1}, {12, 9, 12, 8}, {0, 17, 24, 1}, {0, 18, 12, 4}}},
      // Two halves with a gap and a full-width note above, as Datadog's
      // Kubernetes boards have them (115 units wide, one unit left of 0).
      {"free canvases scale to 24 columns, shared edges alike",
       Board(LayoutType::kFree,
             {At(W("note"), -1, -8, 116, 5), At(W("timeseries"), 0, 52, 57, 24),
              At(W("timeseries"), 58, 52, 57, 24)}),
       {{0, 0, 24, 4}, {0, 25, 12, 10}, {12, 25, 12, 10}}},
      {"free widgets without a layout flow below the canvas",
       Board(LayoutType::kFree, {At(W("note"), 0, 0, 48, 24), W("note"), W("note")}),
       {{0, 0, 24, 24}, {0, 24, 8, 8}, {8, 24, 8, 8}}},
      // The sliver rounds to nothing; given a column it covers its neighbour's
      // first one, so the neighbour moves down.
      {"free widgets too small to see keep a column and four rows",
       Board(LayoutType::kFree, {At(W("note"), 0, 0, 1, 0), At(W("note"), 1, 0, 99, 1)}),
       {{0, 0, 1, 4}, {0, 4, 24, 4}}},
      // 48 units wide: a unit is half a column and one row. The note grows to
      // four rows; both graphs of the next line move down with it.
      {"free widgets of one line stay on one line when one of them moves",
       Board(LayoutType::kFree, {At(W("note"), 0, 0, 24, 2), At(W("timeseries"), 0, 2, 24, 10),
                                 At(W("timeseries"), 24, 2, 24, 10)}),
       {{0, 0, 12, 4}, {0, 4, 12, 10}, {12, 4, 12, 10}}},
      {"ordered widgets of one line move down together",
       Board(LayoutType::kOrdered, {At(W("note"), 0, 0, 6, 4), At(W("note"), 0, 2, 6, 2),
                                    At(W("note"), 6, 2, 6, 2)}),
       {{0, 0, 12, 16}, {0, 16, 12, 8}, {12, 16, 12, 8}}},
      // The wide one covers the first; the third still fits beside the first.
      {"a widget that overlaps its own line goes below it, the others stay",
       Board(LayoutType::kOrdered, {At(W("note"), 0, 0, 6, 2), At(W("note"), 6, 0, 6, 2),
                                    At(W("note"), 0, 0, 12, 1)}),
       {{0, 0, 12, 8}, {12, 0, 12, 8}, {0, 8, 24, 4}}},
      {"a panel is at most 96 rows high, and the next one comes right below it",
       Board(LayoutType::kOrdered,
             {At(W("note"), 0, 0, 12, INT32_MAX), At(W("note"), 0, 1, 6, 2)}),
       {{0, 0, 24, 96}, {0, 96, 12, 8}}},
      // The widget without a layout flows below the far one, which the empty
      // band before it brings up.
      {"an empty band is at most 96 rows high",
       Board(LayoutType::kOrdered,
             {At(W("note"), 0, 0, 12, 1), At(W("note"), 0, INT32_MAX, 12, 1), W("note")}),
       {{0, 0, 24, 4}, {0, 100, 24, 4}, {0, 104, 8, 8}}},
      // Grafana ends a row at the next one: the member below the nested group
      // comes above its row, and the next group after both.
      {"a group's own members come between its row and the next",
       Board(LayoutType::kOrdered,
             {At(W("group", {At(W("note"), 0, 0, 6, 2),
                             At(W("group", {At(W("note"), 0, 0, 6, 2)}), 0, 2, 12, 3),
                             At(W("note"), 0, 5, 6, 2)}),
                 0, 0, 12, 8),
              At(W("group", {At(W("note"), 0, 0, 6, 2)}), 0, 8, 12, 3)}),
       {{0, 0, 24, 1},
        {0, 1, 12, 8},
        {0, 29, 24, 1},
        {0, 30, 12, 8},
        {0, 21, 12, 8},
        {0, 38, 24, 1},
        {0, 39, 12, 8}}},
      // The member flows below the nested group's box; the nested row then
      // goes below the member.
      {"a member without a layout comes above a nested group's row",
       Board(LayoutType::kOrdered,
             {At(W("group", {W("note"), At(W("group", {At(W("note"), 0, 0, 6, 2)}), 0, 0, 12, 3)}),
                 0, 0, 12, 8)}),
       {{0, 0, 24, 1}, {0, 13, 8, 8}, {0, 21, 24, 1}, {0, 22, 12, 8}}},
      // The second row touches nothing in the gap between the first group's
      // members, yet would take the lower one.
      {"a group whose row falls among another group's members comes after them",
       Board(LayoutType::kOrdered,
             {At(W("group", {At(W("note"), 0, 0, 6, 2), At(W("note"), 0, 5, 6, 2)}), 0, 0, 12, 8),
              At(W("group"), 0, 3, 12, 1)}),
       {{0, 0, 24, 1}, {0, 1, 12, 8}, {0, 21, 12, 8}, {0, 29, 24, 1}}},
      {"a member above its group's top stays below its row",
       Board(LayoutType::kOrdered, {At(W("group", {At(W("note"), 0, -3, 6, 2)}), 0, 2, 12, 3)}),
       {{0, 8, 24, 1}, {0, 9, 12, 8}}},
      {"widgets without a layout before a group come above its row",
       Board(LayoutType::kOrdered,
             {W("note"), At(W("group", {At(W("note"), 0, 0, 6, 2)}), 0, 0, 12, 3), W("note")}),
       {{0, 0, 8, 8}, {0, 8, 24, 1}, {0, 9, 12, 8}, {0, 20, 8, 8}}},
      {"widgets overlapping on the canvas are moved down, not over each other",
       Board(LayoutType::kFree, {At(W("note"), 0, 0, 24, 12), At(W("note"), 12, 6, 12, 12)}),
       {{0, 0, 24, 24}, {12, 24, 12, 24}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Positions(layOut(c.board)), c.want) << c.name;
  }
}

TEST(LayOutTest, DeepGroupNestingDoesNotExhaustTheStack) {
  datadog::Dashboard d;
  d.Widgets.push_back(W("group"));
  datadog::Widget* cur = &d.Widgets.back();
  for (int i = 0; i < 3400; ++i) {
    cur->Definition.Widgets.push_back(W("group"));
    cur = &cur->Definition.Widgets.back();
  }
  const std::vector<grafana::GridPos> pos = layOut(d);
  ASSERT_EQ(pos.size(), 3401u);
  // Each group's row sits just below its parent's.
  EXPECT_EQ(pos.back().Y, 3400);
}

TEST(SettleTest, Table) {
  struct Case {
    const char* name;
    std::vector<Pos> in, want;
  };
  const Case cases[] = {
      {"a layout that keeps the rules stays as it is",
       {{0, 0, 12, 8}, {12, 0, 12, 4}, {12, 4, 12, 4}, {0, 8, 24, 1}},
       {{0, 0, 12, 8}, {12, 0, 12, 4}, {12, 4, 12, 4}, {0, 8, 24, 1}}},
      {"out of the grid: clamped into it",
       {{-3, -2, 8, 0}, {20, 5, 8, 4}, {4, 20, 0, 4}, {0, 30, 99, 4}},
       {{0, 0, 8, 1}, {16, 5, 8, 4}, {4, 20, 1, 4}, {0, 30, 24, 4}}},
      {"overlaps: the later one moves below with its line, and what it then covers moves too",
       {{0, 0, 12, 8}, {6, 4, 12, 8}, {6, 14, 6, 2}, {18, 4, 6, 2}},
       {{0, 0, 12, 8}, {6, 8, 12, 8}, {6, 16, 6, 2}, {18, 8, 6, 2}}},
      {"too high: at most 96 rows, and an empty band no higher",
       {{0, 0, 24, 1000}, {0, 5000, 12, 4}, {12, 5000, 12, 4}},
       {{0, 0, 24, 96}, {0, 192, 12, 4}, {12, 192, 12, 4}}},
  };
  for (const Case& c : cases) {
    std::vector<grafana::GridPos> ps;
    for (const Pos& p : c.in) ps.push_back({p[0], p[1], p[2], p[3]});
    settle(ps);
    EXPECT_EQ(Positions(ps), c.want) << c.name;
  }
}

}  // namespace
}  // namespace dashlift::dashboards
