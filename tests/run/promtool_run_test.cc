#include "run/promtool_run.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/promql.h"
#include "translate/catalog.h"

namespace dashlift::run {
namespace {

verify::Target target(std::string where, std::string datadog, std::string promql) {
  verify::Target t;
  t.where = std::move(where);
  t.datadog = std::move(datadog);
  t.promql = std::move(promql);
  return t;
}

std::string show(const StatusOr<std::map<size_t, verify::Failure>>& r) {
  if (!r.ok()) {
    // Each run has a temporary folder of its own.
    std::string m = r.status().message();
    RE2::GlobalReplace(&m, "/tmp/dashlift-verify-[A-Za-z0-9]+/", "TMP/");
    return "error: " + m;
  }
  std::string out;
  for (const auto& [i, f] : *r) {
    out += std::to_string(i) + " " + std::to_string(f.check) + " exp " + f.expected + " got " + f.got + "\n";
  }
  return out;
}

// The tests of several files run together give each file what it gets
// alone: its failures by its own check numbers (an error's line too), and
// a file whose series promtool cannot load its error, whatever batch it
// shares.
TEST(PromtoolRunTest, FilesRunTogetherGetWhatEachGetsAlone) {
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  const std::string promtool = findPromtool();
  ASSERT_NE(promtool, "");
  const translate::Catalog& catalog = translate::BuiltinCatalog();
  const std::string pods = "sum:kubernetes.pods.running{*} by {kube_namespace}";
  std::vector<verify::TestFile> files;
  files.push_back(verify::BuildExprTests(
      {target("ok", pods, "sum(kubelet_running_pods) by (namespace)"),
       target("wrong", pods, "sum(kubelet_running_pods) by (namespace) * 3")},
      catalog));
  files.push_back(verify::BuildExprTests({}, catalog));
  files.push_back(verify::BuildExprTests(
      {target("refused", "avg:kubernetes.pods.running{*}", "avg(kubelet_running_pods) +"),
       target("wrong too", "sum:kubernetes_state.node.pods_capacity{*} by {kube_namespace}",
              "sum(kube_node_status_capacity{resource=\"pods\"}) by (namespace) + 1")},
      catalog));
  // Series promtool refuses to load: the whole group fails, naming no check.
  verify::TestFile bad = verify::BuildExprTests({target("p", pods, "sum(kubelet_running_pods)")}, catalog);
  ASSERT_EQ(bad.tests.size(), 1u);
  bad.tests[0].series = {{"bad-name{}", "1 2 3"}};
  bad.yaml = verify::PackExprTests({&bad});
  const size_t withBad = files.size();
  files.push_back(bad);

  std::vector<std::string> alone;
  for (const verify::TestFile& f : files) alone.push_back(show(runExprTests(f, promtool)));
  EXPECT_NE(alone[0], "");
  EXPECT_NE(alone[2].find("1 1 exp"), std::string::npos) << alone[2];
  EXPECT_NE(alone[2].find("# check 0"), std::string::npos) << alone[2];
  EXPECT_EQ(alone[withBad].rfind("error: ", 0), 0u) << alone[withBad];
  for (const bool badToo : {false, true}) {
    std::vector<const verify::TestFile*> these;
    for (size_t i = 0; i < files.size(); ++i) {
      if (badToo || i != withBad) these.push_back(&files[i]);
    }
    for (const int jobs : {1, 2, 8}) {
      const auto together = runExprTestsTogether(these, promtool, jobs);
      ASSERT_EQ(together.size(), these.size());
      for (size_t i = 0; i < these.size(); ++i) {
        EXPECT_EQ(show(together[i]), alone[i]) << "file " << i << ", -j " << jobs;
      }
    }
  }
}

// A group whose series promtool refuses to load evaluates none of its
// checks; a failing check in another group must not hide that: the file
// fails with the load error, alone and run together with another file.
TEST(PromtoolRunTest, AGroupThatDoesNotLoadFailsItsFileBesideOtherFailures) {
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  const std::string promtool = findPromtool();
  ASSERT_NE(promtool, "");
  const translate::Catalog& catalog = translate::BuiltinCatalog();
  const std::string pods = "sum:kubernetes.pods.running{*} by {kube_namespace}";
  verify::TestFile good = verify::BuildExprTests(
      {target("ok", pods, "sum(kubelet_running_pods) by (namespace)")}, catalog);
  verify::TestFile mixed = verify::BuildExprTests(
      {target("refused", pods, "sum(kubelet_running_pods) by (namespace)"),
       target("wrong", "sum:kubernetes_state.node.pods_capacity{*} by {kube_namespace}",
              "sum(kube_node_status_capacity{resource=\"pods\"}) by (namespace) + 1")},
      catalog);
  ASSERT_EQ(mixed.tests.size(), 2u);
  mixed.tests[0].series = {{"bad-name{}", "1 2 3"}};
  mixed.yaml = verify::PackExprTests({&mixed});

  const std::string alone = show(runExprTests(mixed, promtool));
  EXPECT_EQ(alone.rfind("error: promtool test rules failed: ", 0), 0u) << alone;
  // promtool's own load error, not the other group's failure or its header.
  EXPECT_NE(alone.find("parse error"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("# check 1"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("TMP/"), std::string::npos) << alone;
  const std::string goodAlone = show(runExprTests(good, promtool));
  EXPECT_EQ(goodAlone, "");
  for (const int jobs : {1, 2}) {
    const auto together = runExprTestsTogether({&good, &mixed}, promtool, jobs);
    ASSERT_EQ(together.size(), 2u);
    EXPECT_EQ(show(together[0]), goodAlone) << "-j " << jobs;
    EXPECT_EQ(show(together[1]), alone) << "-j " << jobs;
  }
}

}  // namespace
}  // namespace dashlift::run
