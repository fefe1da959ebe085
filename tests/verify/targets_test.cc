/*
 * Checks which targets are gathered from a parsed dashboard or from a monitor's alert rules, and
 * what each one carries. Dashboard cases go from JSON through the parser and the built-in catalog,
 * while monitor cases build the monitor and its rules by hand. In both, a source that can't be
 * compared still yields a target, with the reason in its unchecked field; an empty string there
 * means no such reason was found.
 */
#include "verify/targets.h"

#include <gtest/gtest.h>

#include "datadog/dashboard.h"

namespace dashlift::verify {
namespace {

// Takes only the JSON array of widgets and wraps it in a minimal dashboard. A parse failure is
// recorded without ending the test and gives an empty vector, so callers must assert the size
// before indexing.
std::vector<Target> targetsOf(const std::string& widgets) {
  const StatusOr<datadog::Dashboard> dd =
      datadog::ParseDashboard(R"({"title": "t", "layout_type": "ordered", "widgets": )" + widgets + "}");
  EXPECT_TRUE(dd.ok()) << dd.status().message();
  return dd.ok() ? DashboardTargets(*dd, translate::BuiltinCatalog()) : std::vector<Target>{};
}

// Each target is paired with the Datadog query it came from, in a group
// too; a panel's repeated expression, TODOs and Loki targets are left out.
TEST(VerifyTargetsTest, EachTargetPairsWithItsDatadogQuery) {
  // The first request holds two comma-separated queries and gives two targets; the second repeats
  // the first expression and the third has an unmapped metric, so neither adds one. The two
  // formulas bring the total to four, and the note adds nothing.
  const std::vector<Target> t = targetsOf(R"([
    {"definition": {"type": "group", "title": "g", "widgets": [
      {"definition": {"type": "timeseries", "title": "two", "requests": [
        {"q": "sum:kubernetes.pods.running{*} by {kube_namespace}, max:kubernetes.pods.running{*}"},
        {"q": "sum:kubernetes.pods.running{*} by {kube_namespace}"},
        {"q": "avg:custom.unmapped{*}"}]}}]}},
    {"definition": {"type": "query_value", "title": "formula", "requests": [{
      "queries": [{"data_source": "metrics", "name": "a", "query": "sum:kubernetes.pods.running{*}"},
                  {"data_source": "events", "name": "e", "search": {"query": "x"}}],
      "formulas": [{"formula": "a * 2"}, {"formula": "e + a"}]}]}},
    {"definition": {"type": "note", "title": "n", "content": "x"}}])");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].where, "panel \"two\"");
  EXPECT_EQ(t[0].datadog, "sum:kubernetes.pods.running{*} by {kube_namespace}");
  EXPECT_EQ(t[0].promql, "sum(kubelet_running_pods) by (namespace)");
  EXPECT_EQ(t[1].datadog, "max:kubernetes.pods.running{*}");
  EXPECT_EQ(t[1].promql, "max(kubelet_running_pods)");
  EXPECT_EQ(t[2].where, "panel \"formula\"");
  EXPECT_EQ(t[2].datadog, "a * 2");
  EXPECT_EQ(t[2].queries.at("a"), "sum:kubernetes.pods.running{*}");
  EXPECT_EQ(t[2].unchecked, "");
  EXPECT_EQ(t[3].datadog, "e + a");
  EXPECT_EQ(t[3].unchecked, "the formula reads the events query e");
}

TEST(VerifyTargetsTest, MonitorRulesReadTheMonitorsQuery) {
  datadog::Monitor m;
  m.Query = "avg(last_5m):max:kubernetes.pods.running{*} by {kube_namespace} > 100";
  alerts::AlertRule rule;
  rule.Name = "pods";
  rule.Expr = "max(kubelet_running_pods) by (namespace)";
  rule.Backend = translate::Backend::kPrometheus;
  alerts::AlertRule todo = rule;
  todo.Todo = translate::Todo{translate::Reason::kParse, "x", {}};
  std::vector<Target> t = MonitorTargets(m, {rule, todo});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].where, "rule \"pods\"");
  // The evaluation prefix and the threshold are stripped, leaving the bare query.
  EXPECT_EQ(t[0].datadog, "max:kubernetes.pods.running{*} by {kube_namespace}");
  EXPECT_EQ(t[0].unchecked, "");
  EXPECT_EQ(t[0].window, 0);
  // as_count() under sum: Datadog's value is the window's count.
  m.Query = "sum(last_15m):sum:kubernetes.pods.running{*}.as_count() - "
            "sum:kubernetes.pods.running{kube_namespace:a}.as_count() > 1";
  // Both operands use as_count() under sum, so the window is 15 * 60 = 900 seconds.
  EXPECT_EQ(MonitorTargets(m, {rule})[0].window, 900);
  m.Query = "avg(last_15m):sum:kubernetes.pods.running{*}.as_count() > 1";
  EXPECT_EQ(MonitorTargets(m, {rule})[0].window, 0);
  // Only the left operand has as_count() here, and the window stays 0.
  m.Query = "sum(last_15m):sum:kubernetes.pods.running{*}.as_count() / "
            "sum:kubernetes.pods.running{*} > 1";
  EXPECT_EQ(MonitorTargets(m, {rule})[0].window, 0);
  m.Query = "pct_change(avg(last_5m),last_1h):max:kubernetes.pods.running{*} > 10";
  t = MonitorTargets(m, {rule});
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].unchecked, "pct_change() monitors compare two windows");
}

}  // namespace
}  // namespace dashlift::verify
