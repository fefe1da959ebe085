// Where a dashboard's panels go on Grafana's grid of 24 columns. Ordered
// dashboards keep the 12-column rule of gridPos; free-form dashboards (and
// legacy screenboards) are scaled from their own canvas so that their
// widest row fills the 24 columns, keeping order, relative sizes and rows.
// Widgets without a layout flow in order, three to a row, as Datadog's
// ordered layout places them. Grafana gives a row every panel below it up
// to the next row, so a group's members come between its row and the next
// one. Pure: reads only the dashboard.
#ifndef DASHLIFT_DASHBOARDS_LAYOUT_H_
#define DASHLIFT_DASHBOARDS_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"

namespace dashlift::dashboards {

// No panel but a row is lower than one Datadog row: room for a title and a
// value, whichever layout it comes from.
inline constexpr int64_t kMinPanelHeight = 4;
// No panel is higher (about three screens), and no empty band of the grid
// either, so that what follows stays within reach.
inline constexpr int64_t kMaxPanelHeight = 96;

// One position per panel, in the order Convert makes the panels: every
// widget depth-first, a group (its row) before its members. Promises, for any
// input: 0 <= x, 1 <= w, x + w <= 24, 0 <= y, 1 <= h <= kMaxPanelHeight, no
// two positions overlap, and widgets on one Datadog line (same parent, same
// y) share a y unless they overlap each other. A group's own members lie
// below its row and above the next row (a nested group comes after them);
// widgets without a layout that come before a group lie above its row. A
// layout that already keeps these comes out as gridPos places it. Groups may
// nest to any depth; nothing here recurses.
std::vector<grafana::GridPos> layOut(const datadog::Dashboard& dd);

// A group's row, and the positions after it up to end that are its members
// (0 for a position that is no row).
struct RowSpan {
  size_t end = 0;
};

// Moves positions so that they keep the promises above: each is clamped into
// the 24 columns and to at most kMaxPanelHeight rows, then taken a line at a
// time top to bottom (positions of one y and one parent, left to right, rows
// last) and the line pushed down, whole, below any position already taken
// that one of it would overlap; positions of a line that overlap each other
// go on further lines of the same y, first fit. When something overlaps and
// rows are given (empty, or one entry per position), groups are taken whole,
// each row before its members, and a row pushed down takes its members with
// it: groups that Datadog shows side by side come one below the other.
// Last, an empty band taller than kMaxPanelHeight shrinks to that height.
void settle(std::vector<grafana::GridPos>& positions, const std::vector<RowSpan>& rows = {});

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_LAYOUT_H_
