// What Grafana shows of the converted corpus: every panel inside the 24
// columns with a width, no two panels on the same cells, a panel whose
// targets use several data sources on Grafana's mixed one, and no two
// dashboards of the run under one UID. Run without a mapping and in logs
// mode, where Loki targets sit beside Prometheus ones.
#include <algorithm>
#include <filesystem>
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

// Converts the accepted corpus dashboards in one run (into a scratch folder)
// and returns the outputs.
std::vector<std::string> ConvertCorpus(const TempDir& dir, const std::vector<std::string>& flags) {
  const std::vector<fs::path> files = AcceptedCorpusFiles("dashboards");
  std::vector<std::string> args = {"convert", "-j", "2"};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<std::string> outputs;
  for (const fs::path& in : files) {
    const std::string link = dir.File(in.filename().string());
    fs::create_symlink(in, link);
    args.push_back(link);
    outputs.push_back(dir.File(in.stem().string() + "_grafana.json"));
  }
  RunResult r = RunDashlift(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return outputs;
}

// Checks every output; returns how many panels hold several data sources.
int CheckOutputs(const std::vector<std::string>& outputs) {
  int mixed = 0;
  std::set<std::string> uids;
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    auto doc = json::Parse(Slurp(out));
    EXPECT_TRUE(doc.ok()) << doc.status().message();
    if (!doc.ok()) continue;
    const std::string uid = (*doc)["uid"].get<std::string>();
    if (!uid.empty()) EXPECT_TRUE(uids.insert(uid).second) << "UID " << uid << " again";
    const json::Node& panels = (*doc)["panels"];
    if (panels.is_null()) continue;
    std::vector<Box> boxes;
    for (const json::Node& p : panels) {
      const json::Node& g = p.at("gridPos");
      Box b{g.at("x").get<int64_t>(), g.at("y").get<int64_t>(), g.at("w").get<int64_t>(),
            g.at("h").get<int64_t>(), p.value("title", "")};
      EXPECT_GE(b.x, 0) << b.title;
      EXPECT_GT(b.w, 0) << b.title;
      EXPECT_LE(b.x + b.w, 24) << b.title;
      EXPECT_GE(b.y, 0) << b.title;
      EXPECT_GT(b.h, 0) << b.title;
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
