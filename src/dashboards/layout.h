// Where a dashboard's panels go on Grafana's grid of 24 columns. Ordered
// dashboards keep the 12-column rule of gridPos; free-form dashboards (and
// legacy screenboards) are scaled from their own canvas so that their
// widest row fills the 24 columns, keeping order, relative sizes and rows.
// Widgets without a layout flow in order, three to a row, as Datadog's
// ordered layout places them. Pure: reads only the dashboard.
#ifndef DASHLIFT_DASHBOARDS_LAYOUT_H_
#define DASHLIFT_DASHBOARDS_LAYOUT_H_

#include <cstddef>
#include <vector>

#include "datadog/dashboard.h"
#include "grafana/dashboard.h"

namespace dashlift::dashboards {

// One position per panel, in the order Convert makes the panels: every
// widget depth-first, a group (its row) before its members. Promises, for any
// input: 0 <= x, 1 <= w, x + w <= 24, 0 <= y, 1 <= h, and no two positions
// overlap. A layout that already keeps these comes out as gridPos places it.
// Groups may nest to any depth; nothing here recurses.
std::vector<grafana::GridPos> layOut(const datadog::Dashboard& dd);

// A group's row, and the positions after it up to end that are its members
// (0 for a position that is no row).
struct RowSpan {
  size_t end = 0;
};

// Moves positions so that they keep the promises above: each is clamped into
// the 24 columns, then taken top to bottom (left to right, rows last, within
// a line) and pushed down below any position already taken that it would
// overlap. When something overlaps and rows are given (empty, or one entry
// per position), groups are taken whole, each row before its members, and a
// row pushed down takes its members with it: groups that Datadog shows side
// by side come one below the other.
void settle(std::vector<grafana::GridPos>& positions, const std::vector<RowSpan>& rows = {});

}  // namespace dashlift::dashboards

#endif  // DASHLIFT_DASHBOARDS_LAYOUT_H_
