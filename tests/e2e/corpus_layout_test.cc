// What Grafana shows of the converted corpus: every panel inside the 24
// columns with a width, at least 4 rows high (rows 1) and not absurdly far
// down, no two panels on the same cells, each group's members below its
// row and above the next one, widgets of one Datadog line on one line, a
// panel whose targets use several data sources on Grafana's mixed one, and
// no two dashboards of the run under one UID. Run without a mapping and in
// logs mode, where Loki targets sit beside Prometheus ones.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

struct Box {
  int64_t x, y, w, h;
  std::string title;
};

bool Overlap(const Box& a, const Box& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

struct Converted {
  fs::path input;
  std::string output;
};

// Converts the accepted corpus dashboards in one run (into a scratch folder)
// and returns the outputs.
std::vector<Converted> ConvertCorpus(const TempDir& dir, const std::vector<std::string>& flags) {
  const std::vector<fs::path> files = AcceptedCorpusFiles("dashboards");
  std::vector<std::string> args = {"convert", "-j", "2"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<Converted> outputs;
  for (const fs::path& in : files) {
    const std::string link = dir.File(in.filename().string());
    fs::create_symlink(in, link);
    args.push_back(link);
    outputs.push_back({in, dir.File(in.stem().string() + "_grafana.json")});
  }
  RunResult r = RunDashlift(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return outputs;
}

constexpr size_t kTop = static_cast<size_t>(-1);

// A Datadog widget as its panel sees it, in panel order (depth-first).
struct Source {
  size_t group = kTop;  // the panel index of its group
  bool isGroup = false;
  bool laidOut = false;
  bool beforeGroup = false;  // at top level, before the first group
  int64_t x = 0, y = 0, w = 0;
};

int64_t Unit(const json::Node& layout, const char* key) {
  const json::Node* v = layout.contains(key) ? &layout.at(key) : nullptr;
  return v != nullptr && v->is_number() ? std::llround(v->get<double>()) : 0;
}

std::vector<Source> Sources(const json::Node& board) {
  std::vector<Source> out;
  std::vector<std::pair<const json::Node*, size_t>> stack;
  const json::Node& top = board.contains("widgets") ? board.at("widgets") : json::Node::array();
  if (!top.is_array()) return out;
  for (auto it = top.rbegin(); it != top.rend(); ++it) stack.push_back({&*it, kTop});
  bool seenGroup = false;
  while (!stack.empty()) {
    const auto [w, group] = stack.back();
    stack.pop_back();
    Source s;
    s.group = group;
    const json::Node& def = w->contains("definition") ? w->at("definition") : *w;
    s.isGroup = def.value("type", "") == "group";
    // Legacy screenboards keep the layout on the widget itself.
    const json::Node& layout = w->contains("layout") ? w->at("layout") : *w;
    s.x = Unit(layout, "x"), s.y = Unit(layout, "y"), s.w = Unit(layout, "width");
    s.laidOut = s.w > 0;
    if (group == kTop) {
      seenGroup = seenGroup || s.isGroup;
      s.beforeGroup = !seenGroup;
    }
    out.push_back(s);
    if (!s.isGroup || !def.contains("widgets") || !def.at("widgets").is_array()) continue;
    const json::Node& members = def.at("widgets");
    for (auto it = members.rbegin(); it != members.rend(); ++it) stack.push_back({&*it, out.size() - 1});
  }
  return out;
}

// Grafana's rows: a panel belongs to the last row above it.
void CheckRows(const std::vector<Source>& src, const std::vector<Box>& boxes,
               const std::vector<bool>& isRow) {
  std::map<int64_t, size_t> rowAt;  // y of each row to its panel index
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (isRow[i]) rowAt[boxes[i].y] = i;
  }
  bool anyGroup = false;
  for (const Source& s : src) anyGroup = anyGroup || s.isGroup;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (isRow[i]) continue;
    auto it = rowAt.upper_bound(boxes[i].y);
    const size_t owner = it == rowAt.begin() ? kTop : std::prev(it)->second;
    if (src[i].group != kTop) {
      EXPECT_EQ(owner, src[i].group) << boxes[i].title << " is not in the row of its group";
    } else if (anyGroup && src[i].beforeGroup && !src[i].laidOut) {
      EXPECT_EQ(owner, kTop) << boxes[i].title << " comes before any group, yet is in a row";
    }
  }
}

// Widgets of one line (same group, same Datadog y) that overlap no other
// widget of it share one y.
void CheckLines(const std::vector<Source>& src, const std::vector<Box>& boxes) {
  std::map<std::pair<size_t, int64_t>, std::vector<size_t>> lines;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i].laidOut && !src[i].isGroup) lines[{src[i].group, src[i].y}].push_back(i);
  }
  for (const auto& [key, line] : lines) {
    std::set<int64_t> ys;
    for (size_t i : line) {
      const bool alone = std::none_of(line.begin(), line.end(), [&](size_t j) {
        return j != i && src[i].x < src[j].x + src[j].w && src[j].x < src[i].x + src[i].w;
      });
      if (alone) ys.insert(boxes[i].y);
    }
    EXPECT_LE(ys.size(), 1u) << "the line at Datadog y " << key.second << " of "
                             << boxes[line.front()].title << " is split";
  }
}

// Checks every output; returns how many panels hold several data sources.
int CheckOutputs(const std::vector<Converted>& outputs) {
  int mixed = 0;
  std::set<std::string> uids;
  for (const auto& [input, out] : outputs) {
    SCOPED_TRACE(out);
    auto doc = json::Parse(Slurp(out));
    EXPECT_TRUE(doc.ok()) << doc.status().message();
    if (!doc.ok()) continue;
    auto board = json::Parse(Slurp(input.string()));
    EXPECT_TRUE(board.ok()) << board.status().message();
    if (!board.ok()) continue;
    const std::string uid = (*doc)["uid"].get<std::string>();
    if (!uid.empty()) EXPECT_TRUE(uids.insert(uid).second) << "UID " << uid << " again";
    const json::Node& panels = (*doc)["panels"];
    if (panels.is_null()) continue;
    std::vector<Box> boxes;
    std::vector<bool> isRow;
    int64_t total = 0;
    for (const json::Node& p : panels) {
      const json::Node& g = p.at("gridPos");
      Box b{g.at("x").get<int64_t>(), g.at("y").get<int64_t>(), g.at("w").get<int64_t>(),
            g.at("h").get<int64_t>(), p.value("title", "")};
      EXPECT_GE(b.x, 0) << b.title;
      EXPECT_GT(b.w, 0) << b.title;
      EXPECT_LE(b.x + b.w, 24) << b.title;
      EXPECT_GE(b.y, 0) << b.title;
      EXPECT_GT(b.h, 0) << b.title;
      isRow.push_back(p.value("type", "") == "row");
      EXPECT_GE(b.h, isRow.back() ? 1 : 4) << b.title;
      EXPECT_LE(b.h, 96) << b.title;
      total += b.h;
      for (const Box& o : boxes) EXPECT_FALSE(Overlap(o, b)) << o.title << " and " << b.title;
      boxes.push_back(b);

      if (!p.contains("targets")) continue;
      std::set<std::string> sources;
      for (const json::Node& t : p.at("targets")) sources.insert(t.at("datasource").dump());
      if (sources.size() < 2) continue;
      ++mixed;
      EXPECT_EQ(p.at("datasource").dump(), R"({"type":"datasource","uid":"-- Mixed --"})")
          << b.title;
    }
    // No lower than if every panel stood below the other, with one empty
    // band as high as a panel may be.
    for (const Box& b : boxes) EXPECT_LE(b.y + b.h, total + 96) << b.title;
    const std::vector<Source> src = Sources(*board);
    EXPECT_EQ(src.size(), boxes.size()) << "one panel per widget";
    if (src.size() != boxes.size()) continue;
    CheckRows(src, boxes, isRow);
    CheckLines(src, boxes);
  }
  return mixed;
}

TEST(CorpusLayout, PanelsFitTheGridAndMixedPanelsUseTheMixedDataSource) {
  if (!fs::is_directory(fs::path(CorpusDir()) / "dashboards")) {
    GTEST_SKIP() << "no corpus at " << CorpusDir();
  }
  {
    TempDir dir;
    SCOPED_TRACE("without a mapping");
    CheckOutputs(ConvertCorpus(dir, {}));
  }
  TempDir dir;
  SCOPED_TRACE("logs mode");
  const std::string mapping = SourceDir() + "/scripts/logs-mapping.yaml";
  // Logs mode must hold panels of both kinds, or this proves nothing.
  EXPECT_GT(CheckOutputs(ConvertCorpus(dir, {"--mapping", mapping})), 0);
}

}  // namespace
}  // namespace dashlift::testing
