// Dashboards of one run never share a UID: importing one would replace the
// other. The later ones get a suffix from their Datadog id, else their file
// name, the same whatever the number of jobs, the spelling of the paths or
// the folder the run starts in, and a warning naming both files.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

std::string Board(const std::string& title) {
  return R"({"title": ")" + title + R"(", "widgets": []})";
}

std::string UID(const std::string& path) {
  const nlohmann::json doc = nlohmann::json::parse(Slurp(path), nullptr, false);
  return doc.is_object() ? doc.value("uid", "") : "(unreadable)";
}

TEST(DashboardUIDE2E, LaterDashboardsWithTheSameUIDGetASuffix) {
  TempDir dir;
  const std::vector<std::string> inputs = {dir.Write("a.json", Board("Kubernetes Pods")),
                                           dir.Write("b.json", Board("Other")),
                                           dir.Write("c.json", Board("kubernetes: pods")),
                                           dir.Write("d.json", Board("Kubernetes / Pods"))};
  std::vector<std::string> uids;
  std::string firstErr;
  for (const char* jobs : {"1", "3"}) {
    // Forced, so that three threads run on a host of fewer cores too.
    std::vector<std::string> args = {"convert", "-j", jobs};
    if (std::string(jobs) != "1") args.push_back("--force-jobs");
    args.insert(args.end(), inputs.begin(), inputs.end());
    RunResult r = RunDashlift(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got;
    for (const char* out : {"a_grafana.json", "b_grafana.json", "c_grafana.json", "d_grafana.json"}) {
      got.push_back(UID(dir.File(out)));
    }
    if (uids.empty()) {
      uids = got;
      firstErr = r.err;
    }
    EXPECT_EQ(got, uids) << "-j " << jobs;
    EXPECT_EQ(r.err, firstErr) << "-j " << jobs;
  }
  EXPECT_EQ(uids[0], "kubernetes-pods");
  EXPECT_EQ(uids[1], "other");
  EXPECT_TRUE(uids[2].starts_with("kubernetes-pods-")) << uids[2];
  EXPECT_TRUE(uids[3].starts_with("kubernetes-pods-")) << uids[3];
  EXPECT_NE(uids[2], uids[3]);
  EXPECT_EQ(uids[2].size(), std::string("kubernetes-pods-").size() + 6);
  // One line for each later file, in input order, naming both.
  EXPECT_EQ(firstErr, inputs[2] + ": dashboard UID \"kubernetes-pods\" is also that of " + inputs[0] +
                          "; using \"" + uids[2] + "\"\n" + inputs[3] +
                          ": dashboard UID \"kubernetes-pods\" is also that of " + inputs[0] +
                          "; using \"" + uids[3] + "\"\n");

  // Provisioning runs keep them apart the same way.
  std::vector<std::string> args = {"convert", "--provisioning", dir.File("prov")};
  args.insert(args.end(), inputs.begin(), inputs.end());
  RunResult r = RunDashlift(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(UID(dir.File("prov/dashboards/c_grafana.json")), uids[2]);
  EXPECT_EQ(r.err, firstErr);
}

// The suffix must not follow the path as typed: run from elsewhere, or
// given as a folder, the same dashboards would get new UIDs and a push would
// create them again beside the old ones.
TEST(DashboardUIDE2E, SuffixComesFromTheDatadogIdElseTheFileName) {
  TempDir dir;
  dir.Write("a.json", Board("Pods"));
  dir.Write("b.json", Board("Pods"));
  dir.Write("c.json", R"({"id": "abc-def-ghi", "title": "Pods", "widgets": []})");
  RunResult here = RunDashlift({"convert", "./a.json", "b.json", "./c.json"}, {dir.path(), {}, {}, ""});
  ASSERT_EQ(here.exit_code, 0) << here.err;
  const std::string b = UID(dir.File("b_grafana.json")), c = UID(dir.File("c_grafana.json"));
  EXPECT_TRUE(b.starts_with("pods-")) << b;
  EXPECT_TRUE(c.starts_with("pods-")) << c;
  EXPECT_NE(b, c);

  // Elsewhere, under other folders and, for the one with an id, another
  // name: the same UIDs.
  std::filesystem::create_directories(dir.File("x/y"));
  std::filesystem::create_directories(dir.File("run"));
  std::filesystem::copy_file(dir.File("a.json"), dir.File("x/a.json"));
  std::filesystem::copy_file(dir.File("b.json"), dir.File("x/y/b.json"));
  std::filesystem::copy_file(dir.File("c.json"), dir.File("x/y/renamed.json"));
  RunResult there = RunDashlift({"convert", "../x/a.json", dir.File("x/y/b.json"), "../x/y/renamed.json"},
                                {dir.File("run"), {}, {}, ""});
  ASSERT_EQ(there.exit_code, 0) << there.err;
  EXPECT_EQ(UID(dir.File("x/y/b_grafana.json")), b);
  EXPECT_EQ(UID(dir.File("x/y/renamed_grafana.json")), c);
}

// The corpus, converted as ./*.json, as its folder and from another folder,
// gives byte-identical outputs (its clashing titles included).
TEST(DashboardUIDE2E, CorpusOutputsDoNotDependOnHowItIsNamed) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> corpus = AcceptedCorpusFiles("dashboards");
  if (corpus.empty()) GTEST_SKIP() << "corpus absent";
  TempDir dir;
  auto copy = [&](const std::string& to) {
    fs::create_directories(dir.File(to));
    for (const fs::path& f : corpus) fs::copy_file(f, dir.File(to + "/" + f.filename().string()));
  };
  auto outputs = [&](const std::string& under) {
    std::map<std::string, std::string> got;
    for (const auto& e : fs::directory_iterator(dir.File(under))) {
      const std::string name = e.path().filename().string();
      if (name.ends_with("_grafana.json")) got[name] = Slurp(e.path().string());
    }
    return got;
  };
  const RunOptions shellOpts{"", {{"DASHLIFT", DashliftBin()}, {"LC_ALL", "C"}}, {}, ""};
  copy("glob");
  RunResult glob = testing::Run("/bin/sh", {"-c", "cd \"$1\" && exec \"$DASHLIFT\" convert ./*.json", "sh",
                                   dir.File("glob")},
                       shellOpts);
  ASSERT_EQ(glob.exit_code, 0) << glob.err;
  copy("folder/boards");
  RunResult folder = RunDashlift({"convert", "-j", "3", "boards"}, {dir.File("folder"), {}, {}, ""});
  ASSERT_EQ(folder.exit_code, 0) << folder.err;
  copy("elsewhere/boards");
  fs::create_directories(dir.File("elsewhere/run/deeper"));
  RunResult elsewhere = testing::Run("/bin/sh", {"-c", "cd \"$1\" && exec \"$DASHLIFT\" convert ../../boards/*.json",
                                        "sh", dir.File("elsewhere/run/deeper")},
                            shellOpts);
  ASSERT_EQ(elsewhere.exit_code, 0) << elsewhere.err;

  const auto want = outputs("glob");
  EXPECT_EQ(want.size(), corpus.size());
  // The corpus has titles that clash: the check covers suffixed UIDs.
  EXPECT_NE(glob.err.find("is also that of"), std::string::npos) << glob.err;
  for (const auto& [name, got] : {std::pair{"folder/boards", outputs("folder/boards")},
                                  std::pair{"elsewhere/boards", outputs("elsewhere/boards")}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [file, text] : want) EXPECT_TRUE(got.at(file) == text) << file;
  }
}

}  // namespace
}  // namespace dashlift::testing
