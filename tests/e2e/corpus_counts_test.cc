// Every real dashboard of the corpus converts, and its counts add up: the
// summary's targets are converted + todos and match the written targets (the
// TODOs the hidden ones), and the panel IDs run 1..n without gaps.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "json/reader.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

TEST(CorpusCounts, TargetsAddUpAndPanelIDsHaveNoGaps) {
  const fs::path dashboards = fs::path(CorpusDir()) / "dashboards";
  if (!fs::is_directory(dashboards)) GTEST_SKIP() << "no corpus at " << dashboards;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dashboards)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  // One run over all accepted files (linked into a scratch folder, so the
  // outputs land there), and one for each rejected file.
  TempDir dir;
  std::vector<std::string> args = {"convert"};
  std::vector<std::string> outputs;
  for (const fs::path& in : files) {
    const std::string name = in.filename().string();
    if (CorpusRejects(name)) {
      RunResult r = RunDashlift({"convert", in.string(), "-o", dir.File("rejected.json")});
      EXPECT_EQ(r.exit_code, 1) << name;
      EXPECT_NE(r.err.find(in.string() + ": parsing Datadog JSON: "), std::string::npos) << r.err;
      continue;
    }
    const std::string link = dir.File(name);
    fs::create_symlink(in, link);
    args.push_back(link);
    outputs.push_back(dir.File(in.stem().string() + "_grafana.json"));
  }
  RunResult r = RunDashlift(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  static const RE2 summaryRe(
      R"(panels=(\d+)  targets=(\d+)  converted=(\d+) \(\d+%\)  todos=(\d+)\n)");
  re2::StringPiece rest(r.out);
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    int64_t panelsN = 0, targetsN = 0, convertedN = 0, todosN = 0;
    ASSERT_TRUE(RE2::FindAndConsume(&rest, summaryRe, &panelsN, &targetsN, &convertedN, &todosN));
    EXPECT_EQ(targetsN, convertedN + todosN);

    auto doc = json::Parse(Slurp(out));
    ASSERT_TRUE(doc.ok()) << doc.status().message();
    const json::Node& panels = (*doc)["panels"];
    int64_t id = 0, targets = 0, todos = 0;
    if (!panels.is_null()) {
      for (const json::Node& p : panels) {
        EXPECT_EQ(p.at("id").get<int64_t>(), ++id);
        if (!p.contains("targets")) continue;
        for (const json::Node& t : p.at("targets")) {
          ++targets;
          // A TODO target is written hidden, whatever its text looks like.
          if (t.contains("hide") && t.at("hide").get<bool>()) ++todos;
        }
      }
    }
    EXPECT_EQ(id, panelsN);
    EXPECT_EQ(targets, targetsN);
    EXPECT_EQ(todos, todosN);
  }
}

}  // namespace
}  // namespace dashlift::testing
