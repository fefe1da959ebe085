// Panel positions through the real binary: a free-form dashboard and a
// legacy screenboard are scaled into Grafana's 24 columns, and widgets
// without a layout flow in order instead of getting no width; sizes are
// bounded, lines stay lines and every panel lands in its own row.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

using Pos = std::vector<int64_t>;  // x, y, w, h

// Two rows on a canvas 115 units wide, as Datadog's Kubernetes boards are:
// a full-width note, then a narrow value beside a wide graph.
const char kFree[] = R"({"title": "Free", "layout_type": "free", "widgets": [
  {"definition": {"type": "note", "content": "Overview"}, "layout": {"x": 0, "y": 0, "width": 115, "height": 5}},
  {"definition": {"type": "query_value", "requests": [{"q": "sum:kubernetes.pods.running{*}"}]},
   "layout": {"x": 0, "y": 6, "width": 28, "height": 15}},
  {"definition": {"type": "timeseries", "requests": [{"q": "avg:kubernetes.cpu.usage.total{*}"}]},
   "layout": {"x": 29, "y": 6, "width": 86, "height": 15}}]})";

// The same board in the legacy screenboard shape.
const char kScreenboard[] = R"({"board_title": "Old", "widgets": [
  {"type": "note", "html": "Overview", "x": 0, "y": 0, "width": 115, "height": 5},
  {"type": "query_value", "x": 0, "y": 6, "width": 28, "height": 15,
   "tile_def": {"requests": [{"q": "sum:kubernetes.pods.running{*}"}]}},
  {"type": "timeseries", "x": 29, "y": 6, "width": 86, "height": 15,
   "tile_def": {"requests": [{"q": "avg:kubernetes.cpu.usage.total{*}"}]}}]})";

const char kOrdered[] = R"({"title": "Ordered", "layout_type": "ordered", "widgets": [
  {"definition": {"type": "note", "content": "a"}, "layout": {"x": 0, "y": 0, "width": 12, "height": 1}},
  {"definition": {"type": "note", "content": "b"}},
  {"definition": {"type": "note", "content": "c"}},
  {"definition": {"type": "note", "content": "d"}},
  {"definition": {"type": "note", "content": "e"}}]})";

std::vector<Pos> Positions(const std::string& input) {
  RunResult r = RunDashlift({"convert", input, "-o", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
  std::vector<Pos> out;
  if (!doc.is_object() || !doc["panels"].is_array()) return out;
  for (const nlohmann::json& p : doc["panels"]) {
    const nlohmann::json& g = p["gridPos"];
    out.push_back({g["x"].get<int64_t>(), g["y"].get<int64_t>(), g["w"].get<int64_t>(),
                   g["h"].get<int64_t>()});
  }
  return out;
}

TEST(LayoutE2E, FreeCanvasesFillTheGridAndUnplacedWidgetsFlow) {
  TempDir dir;
  // 24/115 of a column per unit: 28 units give 6 columns, 86 give 18; a
  // column is as wide as two rows are high. The note gets four rows, and
  // the line below it moves down one.
  const std::vector<Pos> free = {{0, 0, 24, 4}, {0, 4, 6, 6}, {6, 4, 18, 6}};
  EXPECT_EQ(Positions(dir.Write("free.json", kFree)), free);
  EXPECT_EQ(Positions(dir.Write("screenboard.json", kScreenboard)), free);
  // Ordered boards keep twice Datadog's 12 columns; widgets without a layout
  // go three to a row below the others.
  EXPECT_EQ(Positions(dir.Write("ordered.json", kOrdered)),
            (std::vector<Pos>{{0, 0, 24, 4}, {0, 4, 8, 8}, {8, 4, 8, 8}, {16, 4, 8, 8}, {0, 12, 8, 8}}));
}

// Each board shows one fault of an earlier layout; positions in panel order
// (a group's row, then its members).
TEST(LayoutE2E, SizesLinesAndRowsHold) {
  struct Case {
    const char* name;
    const char* board;
    std::vector<Pos> want;
  };
  const Case cases[] = {
      {"a panel 2147483647 units high gets 96 rows; the next one stays near",
       R"({"title": "Tall", "layout_type": "ordered", "widgets": [
         {"definition": {"type": "note", "content": "a"}, "layout": {"x": 0, "y": 0, "width": 12, "height": 2147483647}},
         {"definition": {"type": "note", "content": "b"}, "layout": {"x": 0, "y": 1, "width": 6, "height": 2}}]})",
       {{0, 0, 24, 96}, {0, 96, 12, 8}}},
      {"members of a group sit above the row of a group nested in it",
       R"({"title": "Nested", "layout_type": "ordered", "widgets": [
         {"definition": {"type": "group", "title": "Cluster", "widgets": [
           {"definition": {"type": "note", "content": "a"}, "layout": {"x": 0, "y": 0, "width": 6, "height": 2}},
           {"definition": {"type": "group", "title": "Nodes", "widgets": [
             {"definition": {"type": "note", "content": "b"}, "layout": {"x": 0, "y": 0, "width": 6, "height": 2}}]},
            "layout": {"x": 0, "y": 2, "width": 12, "height": 3}},
           {"definition": {"type": "note", "content": "c"}, "layout": {"x": 0, "y": 5, "width": 6, "height": 2}}]},
          "layout": {"x": 0, "y": 0, "width": 12, "height": 8}}]})",
       {{0, 0, 24, 1}, {0, 1, 12, 8}, {0, 29, 24, 1}, {0, 30, 12, 8}, {0, 21, 12, 8}}},
      {"a widget without a layout before a group comes above its row",
       R"({"title": "Lead", "layout_type": "ordered", "widgets": [
         {"definition": {"type": "note", "content": "a"}},
         {"definition": {"type": "group", "title": "G", "widgets": [
           {"definition": {"type": "note", "content": "b"}, "layout": {"x": 0, "y": 0, "width": 6, "height": 2}}]},
          "layout": {"x": 0, "y": 0, "width": 12, "height": 3}}]})",
       {{0, 0, 8, 8}, {0, 8, 24, 1}, {0, 9, 12, 8}}},
      // 48 units wide: a unit is half a column and one row.
      {"a thin free note gets four rows, and the whole line below moves down",
       R"({"title": "Line", "layout_type": "free", "widgets": [
         {"definition": {"type": "note", "content": "a"}, "layout": {"x": 0, "y": 0, "width": 24, "height": 2}},
         {"definition": {"type": "note", "content": "b"}, "layout": {"x": 0, "y": 2, "width": 24, "height": 10}},
         {"definition": {"type": "note", "content": "c"}, "layout": {"x": 24, "y": 2, "width": 24, "height": 10}}]})",
       {{0, 0, 12, 4}, {0, 4, 12, 10}, {12, 4, 12, 10}}},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Positions(dir.Write("board" + std::to_string(++n) + ".json", c.board)), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace dashlift::testing
