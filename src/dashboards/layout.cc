#include "dashboards/layout.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <set>

#include "dashboards/walk.h"
#include "dashboards/widgets.h"

namespace dashlift::dashboards {
namespace {

constexpr int64_t kColumns = 24;
constexpr int64_t kDatadogColumns = 12;
// A widget without a layout takes a third of a row, as timeboard graphs do.
constexpr int64_t kFlowWidth = 4;
constexpr int64_t kFlowHeight = 2;
// gridPos maps one Datadog unit to 2 columns and 4 rows: a column is about
// as wide as two rows are high. Free canvases keep their aspect the same way.
constexpr int64_t kRowsPerColumn = 2;
constexpr int64_t kRowsPerUnit = 4;

constexpr size_t kNone = kTopLevel;

// The widgets in the order their panels are made, with their members.
struct Flat {
  std::vector<const datadog::Widget*> widgets;
  std::vector<size_t> parent;                 // kNone at top level
  std::vector<std::vector<size_t>> members;  // of groups; empty otherwise
  std::vector<size_t> top;
};

bool isGroup(const datadog::Widget& w) { return w.Definition.Type == "group"; }
// A width of 0 is what an absent layout reads as.
bool hasLayout(const datadog::Widget& w) { return w.Layout.Width > 0; }

Flat flatten(const datadog::Dashboard& dd) {
  Flat f;
  walkWidgets(dd.Widgets, [&](const datadog::Widget& w, size_t i, size_t parent) {
    f.widgets.push_back(&w);
    f.parent.push_back(parent);
    f.members.emplace_back();
    (parent == kNone ? f.top : f.members[parent]).push_back(i);
  });
  return f;
}

// Flows the widgets of items left to right, in order, from row top, in
// Datadog's 12-column units. Returns the bottom of what it placed (top when
// nothing).
int64_t flowFrom(const Flat& f, const std::vector<size_t>& items, int64_t top,
                 const std::vector<int64_t>& contentHeight, std::vector<datadog::Layout>* box) {
  int64_t x = 0, rowTop = top, rowHeight = 0;
  for (size_t i : items) {
    const datadog::Widget& w = *f.widgets[i];
    const int64_t width = isGroup(w) ? kDatadogColumns : kFlowWidth;
    const int64_t height = isGroup(w) ? contentHeight[i] + 1 : kFlowHeight;
    if (x > 0 && x + width > kDatadogColumns) {
      rowTop += rowHeight;
      x = 0;
      rowHeight = 0;
    }
    // Layouts hold 32-bit values; a flow that outgrows them is clamped and
    // left to settle.
    auto clamp = [](int64_t v) {
      return static_cast<datadog::FlexInt>(std::min<int64_t>(v, INT32_MAX));
    };
    (*box)[i] = datadog::Layout{clamp(x), clamp(rowTop), clamp(width), clamp(height)};
    x += width;
    rowHeight = std::max(rowHeight, height);
  }
  return rowTop + rowHeight;
}

// Gives every widget of list without a layout a box in Datadog's 12-column
// units: in order, left to right, below the widgets that have one (unless
// laidOut is false: they are placed elsewhere). Returns the height the list
// takes. A group without a layout is as wide as the grid and as high as its
// members plus its title. With lead, those that come before a group flow on
// their own from the top instead, so that they stay out of its row; *lead
// is then their height (0 when none), and every other box is that much
// lower than it says.
int64_t flow(const Flat& f, const std::vector<size_t>& list, bool laidOut,
             const std::vector<int64_t>& contentHeight, std::vector<datadog::Layout>* box,
             int64_t* lead = nullptr, std::vector<bool>* isLead = nullptr) {
  int64_t bottom = 0;
  for (size_t i : list) {
    const datadog::Widget& w = *f.widgets[i];
    if (!hasLayout(w) || !laidOut) continue;
    (*box)[i] = w.Layout;
    bottom = std::max<int64_t>(bottom, int64_t{w.Layout.Y} + std::max<int64_t>(w.Layout.Height, 1));
  }
  std::vector<size_t> first, rest;
  const auto group = std::find_if(list.begin(), list.end(), [&](size_t i) { return isGroup(*f.widgets[i]); });
  const bool before = lead != nullptr && group != list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (hasLayout(*f.widgets[*it])) continue;
    (before && it < group ? first : rest).push_back(*it);
  }
  if (lead != nullptr) {
    *lead = flowFrom(f, first, 0, contentHeight, box);
    for (size_t i : first) (*isLead)[i] = true;
  }
  return std::max(bottom, flowFrom(f, rest, bottom, contentHeight, box));
}

// A position from gridPos, no higher than a panel may be.
grafana::GridPos bounded(grafana::GridPos p) {
  p.H = std::min(p.H, kMaxPanelHeight);
  return p;
}

int64_t divRound(int64_t a, int64_t b) { return (2 * a + b) / (2 * b); }

// The laid-out top-level widgets of a free canvas, scaled so that the
// rightmost edge meets column 24. Shared edges round alike, so neighbours
// stay neighbours. Returns the bottom row of what it placed.
int64_t scaleFree(const Flat& f, std::vector<grafana::GridPos>* anchor) {
  int64_t minX = 0, minY = 0;
  for (size_t i : f.top) {
    const datadog::Layout& l = f.widgets[i]->Layout;
    if (!hasLayout(*f.widgets[i])) continue;
    minX = std::min<int64_t>(minX, l.X);
    minY = std::min<int64_t>(minY, l.Y);
  }
  int64_t right = 1;
  for (size_t i : f.top) {
    const datadog::Layout& l = f.widgets[i]->Layout;
    if (hasLayout(*f.widgets[i])) right = std::max<int64_t>(right, l.X - minX + l.Width);
  }
  int64_t bottom = 0;
  for (size_t i : f.top) {
    const datadog::Layout& l = f.widgets[i]->Layout;
    if (!hasLayout(*f.widgets[i])) continue;
    const int64_t x = l.X - minX, y = l.Y - minY, h = std::max<int64_t>(l.Height, 0);
    grafana::GridPos& p = (*anchor)[i];
    p.X = divRound(x * kColumns, right);
    p.W = std::max<int64_t>(divRound((x + l.Width) * kColumns, right) - p.X, 1);
    p.Y = divRound(y * kColumns * kRowsPerColumn, right);
    p.H = std::clamp(divRound((y + h) * kColumns * kRowsPerColumn, right) - p.Y, kMinPanelHeight,
                     kMaxPanelHeight);
    bottom = std::max(bottom, p.Y + p.H);
  }
  return bottom;
}

}  // namespace

std::vector<grafana::GridPos> layOut(const datadog::Dashboard& dd) {
  const Flat f = flatten(dd);
  const size_t n = f.widgets.size();
  const bool canvas = dd.LayoutType == datadog::LayoutType::kFree;

  // Members before their groups: a group without a layout is sized by them.
  std::vector<datadog::Layout> box(n);
  std::vector<int64_t> contentHeight(n, 0);
  for (size_t i = n; i-- > 0;) {
    if (isGroup(*f.widgets[i])) contentHeight[i] = flow(f, f.members[i], true, contentHeight, &box);
  }
  int64_t lead = 0;
  std::vector<bool> isLead(n, false);
  flow(f, f.top, !canvas, contentHeight, &box, &lead, &isLead);

  // anchor: where a widget sits, and so where its members start; a group's
  // own panel is its row across the grid.
  std::vector<grafana::GridPos> anchor(n);
  int64_t flowTop = 0;
  if (canvas) flowTop = scaleFree(f, &anchor);
  for (size_t i : f.top) {
    const datadog::Widget& w = *f.widgets[i];
    if (isLead[i] || !canvas) {
      anchor[i] = bounded(gridPos(box[i], 0, 0));
    } else if (!hasLayout(w)) {
      anchor[i] = bounded(gridPos(box[i], 0, flowTop));
    }
    // The lead takes the top; everything else comes below it.
    if (!isLead[i]) anchor[i].Y += lead * kRowsPerUnit;
  }
  // Parents before members. A group's own members come first below its row;
  // a nested group's row goes below them all, as Grafana ends a row at the
  // next one.
  for (size_t i = 0; i < n; ++i) {
    if (!isGroup(*f.widgets[i])) continue;
    // Members of a group on a free canvas keep the 12-column rule from
    // the left edge: the group's scaled box is no frame for them.
    const grafana::GridPos g = anchor[i];
    const int64_t gx = canvas ? 0 : g.X;
    int64_t bottom = g.Y + 1;
    for (size_t m : f.members[i]) {
      if (isGroup(*f.widgets[m])) continue;
      anchor[m] = bounded(gridPos(box[m], gx, g.Y + 1));
      anchor[m].Y = std::max(anchor[m].Y, g.Y + 1);  // a negative y is no way above the row
      bottom = std::max(bottom, anchor[m].Y + anchor[m].H);
    }
    for (size_t m : f.members[i]) {
      if (!isGroup(*f.widgets[m])) continue;
      anchor[m] = bounded(gridPos(box[m], gx, g.Y + 1));
      anchor[m].Y = std::max(anchor[m].Y, bottom);
    }
  }
  std::vector<grafana::GridPos> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = anchor[i];
    if (isGroup(*f.widgets[i])) out[i] = grafana::GridPos{0, anchor[i].Y, kColumns, 1};
  }
  // A group's members follow it in depth-first order.
  std::vector<size_t> size(n, 1);
  std::vector<RowSpan> rows(n);
  for (size_t i = n; i-- > 0;) {
    for (size_t m : f.members[i]) size[i] += size[m];
    if (isGroup(*f.widgets[i])) rows[i].end = i + size[i];
  }
  settle(out, rows);
  return out;
}

namespace {

bool isRow(const std::vector<RowSpan>& rows, size_t i) { return i < rows.size() && rows[i].end > i; }

// Top to bottom, rows after what starts on their line, left to right.
void sortLines(const std::vector<grafana::GridPos>& positions, const std::vector<RowSpan>& rows,
               std::vector<size_t>* order) {
  std::stable_sort(order->begin(), order->end(), [&](size_t a, size_t b) {
    const grafana::GridPos& pa = positions[a];
    const grafana::GridPos& pb = positions[b];
    if (pa.Y != pb.Y) return pa.Y < pb.Y;
    if (isRow(rows, a) != isRow(rows, b)) return isRow(rows, b);
    return pa.X < pb.X;
  });
}

// The innermost row around each position (kNone at top level).
std::vector<size_t> parents(const std::vector<RowSpan>& rows, size_t n) {
  std::vector<size_t> out(n, kNone);
  std::vector<size_t> open;
  for (size_t i = 0; i < n; ++i) {
    while (!open.empty() && std::min(rows[open.back()].end, n) <= i) open.pop_back();
    if (!open.empty()) out[i] = open.back();
    if (isRow(rows, i)) open.push_back(i);
  }
  return out;
}

// Takes positions in order a line at a time (the run of one y and one
// parent), each line pushed down whole below what was taken before it in
// its columns; a row pushed down takes its members along. Lines come left
// to right, rows last, so a position fits beside the others of a line when
// it starts where they end; one that does not goes on the first further
// line where it does (a row always on its own).
void place(std::vector<grafana::GridPos>& positions, const std::vector<RowSpan>& rows,
           const std::vector<size_t>& order) {
  const std::vector<size_t> parent = parents(rows, positions.size());
  std::array<int64_t, kColumns> floor{};  // the lowest row taken in each column
  std::vector<std::vector<size_t>> lines;
  std::vector<int64_t> right;                       // of each line
  std::array<std::set<size_t>, kColumns> byRight;  // lines with room, by their right edge
  for (size_t a = 0; a < order.size();) {
    const int64_t top = positions[order[a]].Y;
    size_t b = a + 1;
    while (b < order.size() && positions[order[b]].Y == top && parent[order[b]] == parent[order[a]]) ++b;
    lines.clear();
    right.clear();
    for (auto& s : byRight) s.clear();
    for (size_t k = a; k < b; ++k) {
      const size_t i = order[k];
      const grafana::GridPos& p = positions[i];
      size_t line = kNone;
      if (!isRow(rows, i)) {
        for (int64_t r = 0; r <= p.X; ++r) {
          if (!byRight[r].empty()) line = std::min(line, *byRight[r].begin());
        }
      }
      if (line == kNone) {
        line = lines.size();
        lines.emplace_back();
        right.push_back(0);
      } else {
        byRight[right[line]].erase(line);
      }
      lines[line].push_back(i);
      right[line] = p.X + p.W;
      if (!isRow(rows, i) && right[line] < kColumns) byRight[right[line]].insert(line);
    }
    for (const std::vector<size_t>& line : lines) {
      int64_t y = top;
      for (size_t i : line) {
        const auto first = floor.begin() + positions[i].X;
        y = std::max(y, *std::max_element(first, first + positions[i].W));
      }
      for (size_t i : line) {
        grafana::GridPos& p = positions[i];
        if (isRow(rows, i) && y > p.Y) {
          const size_t end = std::min(rows[i].end, positions.size());
          for (size_t k = i + 1; k < end; ++k) positions[k].Y += y - p.Y;
        }
        p.Y = y;
        const auto first = floor.begin() + p.X;
        std::fill(first, first + p.W, p.Y + p.H);
      }
    }
    a = b;
  }
}

// Shrinks every empty band taller than kMaxPanelHeight to that height:
// what lies below it moves up, all alike, so nothing comes to overlap and
// nothing changes order.
void closeGaps(std::vector<grafana::GridPos>& positions) {
  std::vector<size_t> order(positions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return positions[a].Y < positions[b].Y; });
  int64_t reach = 0, shift = 0;
  for (size_t i : order) {
    grafana::GridPos& p = positions[i];
    p.Y -= shift;
    if (p.Y > reach + kMaxPanelHeight) {
      shift += p.Y - (reach + kMaxPanelHeight);
      p.Y = reach + kMaxPanelHeight;
    }
    reach = std::max(reach, p.Y + p.H);
  }
}

// Every position top to bottom. Whatever was taken before starts no lower,
// so a position that overlaps nothing stays where it is.
std::vector<size_t> lines(const std::vector<grafana::GridPos>& positions) {
  std::vector<size_t> order(positions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  sortLines(positions, {}, &order);
  return order;
}

// Siblings top to bottom, each group followed by its own members (in the
// same order), so that a group moved down is whole before what comes next.
std::vector<size_t> nestedLines(const std::vector<grafana::GridPos>& positions,
                                const std::vector<RowSpan>& rows) {
  auto siblings = [&](size_t begin, size_t end) {
    std::vector<size_t> out;
    for (size_t k = begin; k < end; k = isRow(rows, k) ? std::min(rows[k].end, end) : k + 1) {
      out.push_back(k);
    }
    sortLines(positions, rows, &out);
    return out;
  };
  std::vector<size_t> order;
  order.reserve(positions.size());
  std::vector<std::pair<std::vector<size_t>, size_t>> stack;
  stack.emplace_back(siblings(0, positions.size()), 0);
  while (!stack.empty()) {
    auto& [list, next] = stack.back();
    if (next == list.size()) {
      stack.pop_back();
      continue;
    }
    const size_t k = list[next++];
    order.push_back(k);
    if (isRow(rows, k)) stack.emplace_back(siblings(k + 1, std::min(rows[k].end, positions.size())), 0);
  }
  return order;
}

// Whether every group member lies in its own group's row: the last row
// above it (by y) is its innermost group. Top-level positions may lie in
// any row.
bool inTheirRows(const std::vector<grafana::GridPos>& positions, const std::vector<RowSpan>& rows) {
  const std::vector<size_t> parent = parents(rows, positions.size());
  std::vector<std::pair<int64_t, size_t>> byY;  // rows by y
  for (size_t i = 0; i < positions.size(); ++i) {
    if (isRow(rows, i)) byY.push_back({positions[i].Y, i});
  }
  std::sort(byY.begin(), byY.end());
  for (size_t i = 0; i < positions.size(); ++i) {
    if (isRow(rows, i) || parent[i] == kNone) continue;
    const auto it = std::upper_bound(byY.begin(), byY.end(), std::make_pair(positions[i].Y, kNone));
    if (it == byY.begin() || std::prev(it)->second != parent[i]) return false;
  }
  return true;
}

bool same(const std::vector<grafana::GridPos>& a, const std::vector<grafana::GridPos>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& p, const auto& q) {
    return p.X == q.X && p.Y == q.Y && p.W == q.W && p.H == q.H;
  });
}

}  // namespace

void settle(std::vector<grafana::GridPos>& positions, const std::vector<RowSpan>& rows) {
  for (grafana::GridPos& p : positions) {
    p.W = std::clamp<int64_t>(p.W, 1, kColumns);
    p.X = std::clamp<int64_t>(p.X, 0, kColumns - p.W);
    p.Y = std::max<int64_t>(p.Y, 0);
    p.H = std::clamp<int64_t>(p.H, 1, kMaxPanelHeight);
  }
  std::vector<grafana::GridPos> plain = positions;
  place(plain, {}, lines(plain));
  if (rows.empty() || (same(plain, positions) && inTheirRows(positions, rows))) {
    positions = std::move(plain);
  } else {
    // Something overlaps, or a row lies among another's members: move groups
    // whole, then settle what their members were moved onto.
    place(positions, rows, nestedLines(positions, rows));
    place(positions, {}, lines(positions));
  }
  closeGaps(positions);
}

}  // namespace dashlift::dashboards
