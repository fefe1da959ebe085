// Dashboards of one run never share a UID: importing one would replace the
// other. The later ones get a suffix from their path, the same whatever the
// number of jobs, and a warning naming both files.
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

}  // namespace
}  // namespace dashlift::testing
