#include "dashboards/targets.h"

#include <gtest/gtest.h>

namespace dashlift::dashboards {
namespace {

// The source defaults to metrics; an empty source is handled as metrics too, as the formula test
// shows.
datadog::Query MetricQuery(std::string name, std::string query, std::string ds = "metrics") {
  datadog::Query q;
  q.DataSource = std::move(ds);
  q.Name = std::move(name);
  q.Query = std::move(query);
  return q;
}

// Without an alias the target's legend is expected to be "__auto".
datadog::Formula F(std::string formula, std::string alias = "") {
  datadog::Formula f;
  f.Formula = std::move(formula);
  f.Alias = std::move(alias);
  return f;
}

// Only "loki" is told apart in type; any other text is compared as Prometheus.
struct Want {
  std::string type;  // data source type
  std::string expr, legend, refId;
};

// Fields that these tests expect to be alike throughout, such as an empty format and a visible
// target, are checked here instead of in each Want.
void ExpectTargets(const std::vector<grafana::Target>& got, const std::vector<Want>& want,
                   bool instant) {
  // On a mismatch this returns from the helper alone, before the loop could index past the shorter
  // list; the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Backend, want[i].type == "loki" ? translate::Backend::kLoki : translate::Backend::kPrometheus);
    EXPECT_EQ(got[i].Expr, want[i].expr);
    EXPECT_EQ(got[i].LegendFormat, want[i].legend);
    EXPECT_EQ(got[i].RefID, want[i].refId);
    EXPECT_EQ(got[i].Instant, instant);
    EXPECT_EQ(got[i].Format, "");
    EXPECT_FALSE(got[i].Hide);
  }
}

// The outer parentheses belong to the formula path: a query is wrapped before it replaces its
// name, so that the operators around it cannot regroup it. Without a formula the same query comes
// out unwrapped.
constexpr char kPods[] = "(sum(kubelet_running_pods))";
constexpr char kCapacity[] = R"((sum(kube_node_status_capacity{resource="pods"})))";
constexpr char kEvents[] = R"(sum(count_over_time({job=~"kubernetes-events"}[$__interval])))";

TEST(ReqToTargetsTest, ClassicQuery) {
  datadog::Request req;
  req.Q = "avg:kubernetes.memory.usage{*}";
  ExpectTargets(reqToTargets(req, false, translate::BuiltinCatalog()),
                {{"prometheus", "avg(container_memory_working_set_bytes)", "__auto", "A"}}, false);
  // A request with neither q nor queries gives no targets, and that is not an error.
  EXPECT_TRUE(reqToTargets(datadog::Request(), true, translate::BuiltinCatalog()).empty());
}

TEST(ReqToTargetsTest, ClassicQueryListingSeveralSeriesGivesOneTargetEach) {
  datadog::Request req;
  // Commas inside braces, parentheses and quotes belong to their series.
  req.Q = "avg:kubernetes.memory.usage{kube_namespace:a,pod_name:b}, "
          "top(sum:kubernetes.pods.running{*} by {host}, 10, 'mean', 'desc') ,avg:nope{*}";
  ExpectTargets(
      reqToTargets(req, false, translate::BuiltinCatalog()),
      {{"prometheus", R"(avg(container_memory_working_set_bytes{namespace="a", pod="b"}))",
        "__auto", "A"},
       {"prometheus", "sum(kubelet_running_pods) by (node)", "__auto", "B"},
       {"prometheus", "# TODO: no mapping for 'nope'", "__auto", "C"}},
      false);
  // One series, or a trailing comma, is the whole q as before.
  req.Q = "avg:kubernetes.memory.usage{*},";
  ASSERT_EQ(reqToTargets(req, false, translate::BuiltinCatalog()).size(), 1u);
  EXPECT_EQ(reqToTargets(req, false, translate::BuiltinCatalog())[0].Expr,
            "# TODO: parse 'avg:kubernetes.memory.usage{*},'");
}

TEST(ReqToTargetsTest, FormulasOverNamedQueries) {
  datadog::Request req;
  req.Q = "avg:kubernetes.memory.usage{*}";  // ignored beside queries
  req.Queries = {MetricQuery("query1", "sum:kubernetes.pods.running{*}"),
                 MetricQuery("query2", "sum:kubernetes_state.node.pods_capacity{*}", "")};
  // The divisor is expected as (capacity != 0). In PromQL that comparison drops series whose value
  // is zero, so the division yields no point there instead of infinity.
  req.Formulas = {F("query1 / query2", "Used"), F("query2")};
  ExpectTargets(reqToTargets(req, true, translate::BuiltinCatalog()),
                {{"prometheus", std::string(kPods) + " / (" + kCapacity + " != 0)", "Used", "A"},
                 {"prometheus", kCapacity, "__auto", "B"}},
                true);

  // Without formulas: one target per query, in the order names first appeared.
  req.Formulas.clear();
  // A second query1 replaces the text of the first but keeps its place: memory is lettered A and
  // the capacity stays B.
  req.Queries.push_back(MetricQuery("query1", "avg:kubernetes.memory.usage{*}"));
  ExpectTargets(reqToTargets(req, false, translate::BuiltinCatalog()),
                {{"prometheus", "avg(container_memory_working_set_bytes)", "__auto", "A"},
                 {"prometheus", R"(sum(kube_node_status_capacity{resource="pods"}))", "__auto", "B"}},
                false);
}

TEST(ReqToTargetsTest, OtherDataSources) {
  datadog::Request req;
  req.Queries = {MetricQuery("query1", "status:error", "logs")};
  ExpectTargets(reqToTargets(req, false, translate::BuiltinCatalog()),
                {{"prometheus", R"(# TODO: data_source="logs" needs a logs: section in the mapping file)",
                  "__auto", "A"}},
                false);
  req.Formulas = {F("query1")};
  ExpectTargets(reqToTargets(req, false, translate::BuiltinCatalog()),
                {{"prometheus",
                  R"(# TODO: formula "query1" — data_source="logs" needs a logs: section in the mapping file)",
                  "__auto", "A"}},
                false);
}

TEST(ReqToTargetsTest, Events) {
  datadog::Request req;
  // The two search texts differ, yet both targets carry the same fixed Loki expression and the
  // legend "events".
  req.Queries = {MetricQuery("e", "sources:kubernetes", "events"),
                 MetricQuery("e2", "sources:docker", "events")};
  ExpectTargets(reqToTargets(req, true, translate::BuiltinCatalog()),
                {{"loki", kEvents, "events", "A"}, {"loki", kEvents, "events", "B"}}, true);

  // A formula beside the events query comes first; both are lettered A.
  req.Queries = {MetricQuery("e", "sources:kubernetes", "events"),
                 MetricQuery("query1", "sum:kubernetes.pods.running{*}")};
  req.Formulas = {F("query1")};
  ExpectTargets(reqToTargets(req, false, translate::BuiltinCatalog()),
                {{"prometheus", kPods, "__auto", "A"}, {"loki", kEvents, "events", "A"}}, false);
}

// An empty query has no expression to put in, so the formula keeps the name as written. Without
// formulas the query gives no target at all.
TEST(ReqToTargetsTest, EmptyQueryTextKeepsTheBareName) {
  datadog::Request req;
  req.Queries = {MetricQuery("query1", "")};
  req.Formulas = {F("query1 * 2")};
  ExpectTargets(reqToTargets(req, false, translate::BuiltinCatalog()), {{"prometheus", "query1 * 2", "__auto", "A"}}, false);
  req.Formulas.clear();
  EXPECT_TRUE(reqToTargets(req, false, translate::BuiltinCatalog()).empty());
}

}  // namespace
}  // namespace dashlift::dashboards
