#include "translate/query.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "support/promql.h"
#include "translate/funcs.h"

namespace dashlift::translate {
namespace {

struct QueryCase {
  std::string q;
  std::string want;
};

std::string Q(std::string_view q, std::string_view window = "") {
  return buildQuery(BuiltinCatalog(), q, window).Text();
}

void ExpectTranslations(const std::vector<QueryCase>& cases, std::string_view window = "") {
  for (const QueryCase& c : cases) EXPECT_EQ(Q(c.q, window), c.want) << c.q;
}

TEST(BuildQueryTest, WorkedTranslations) {
  ExpectTranslations({
      {"avg:kubernetes.cpu.usage.total{cluster:prod,!pod_name:web} by {host}.rollup(avg, 60)",
       R"(avg(rate(container_cpu_usage_seconds_total{cluster="prod", pod!="web"}[5m])) by (node))"},
      {"sum:kubernetes_state.node.count{$cluster} by {kube_cluster_name}",
       R"(count(kube_node_info{cluster=~"$cluster"}) by (cluster))"},
      {"max:kubernetes.cpu.requests{kube_namespace:payments,$scope}",
       R"(max(kube_pod_container_resource_requests{resource="cpu", namespace="payments"}))"},
      {"sum:kubernetes.containers.restarts{*}.as_count()",
       "sum(increase(kube_pod_container_status_restarts_total[$__interval]))"},
      {"avg:system.cpu.idle{$host} by {host}",
       "avg((rate(node_cpu_seconds_total{mode=\"idle\"}[5m]) * 100)\n"
       "  * on(instance) group_left(node)\n"
       "  label_replace(kube_node_info{cluster=~\"$cluster\", node=~\"$host\"}, \"instance\", "
       "\"$1:9100\", \"internal_ip\", \"(.*)\")) by (node)"},
      {"avg:system.mem.pct_usable{$cluster}",
       R"(avg((node_memory_MemAvailable_bytes{cluster=~"$cluster"} / node_memory_MemTotal_bytes{cluster=~"$cluster"})))"},
      {"sum:kubernetes.memory.usage{*} / sum:kubernetes.memory.requests{*} * 100",
       R"(sum(container_memory_working_set_bytes) / (sum(kube_pod_container_resource_requests{resource="memory"}) != 0) * 100)"},
      {"(avg:kubernetes.memory.usage{*})", "avg(container_memory_working_set_bytes)"},
      {"top(avg:kubernetes.memory.usage{*} by {pod_name}, 10, 'mean', 'desc')",
       "avg(container_memory_working_set_bytes) by (pod)"},
      {"default_zero(sum:kubernetes.pods.running{*})", "(sum(kubelet_running_pods)) or vector(0)"},
      {"avg:custom.metric{*}", "# TODO: no mapping for 'custom.metric'"},
      {"abs(avg:kubernetes.memory.usage{*})", "# TODO: parse 'abs(avg:kubernetes.memory.usage{*})'"},
      {"AVG:kubernetes.memory.usage{*}", "avg(container_memory_working_set_bytes)"},
      {"avg:kubernetes.memory.usage{*} by{pod_name}",
       "# TODO: parse 'avg:kubernetes.memory.usage{*} by{pod_name}'"},
  });
}

TEST(BuildQueryTest, RateWindow) {
  ExpectTranslations(
      {
          {"sum:kubernetes.containers.restarts{*}",
           "sum(increase(kube_pod_container_status_restarts_total[10m]))"},
          {"sum:kubernetes.containers.restarts{*}.as_count()",
           "sum(increase(kube_pod_container_status_restarts_total[10m]))"},
      },
      "10m");
}

TEST(BuildQueryTest, WrappersAndTODOs) {
  ExpectTranslations({
      {"forecast(avg:kubernetes.memory.usage{*}, 'linear', 1)",
       "# TODO: forecast() has no PromQL equivalent"},
      {"anomalies(avg:kubernetes.memory.usage{*}, 'basic', 2)",
       "# TODO: anomalies() has no PromQL equivalent — use Grafana ML or threshold alerting"},
      {"autosmooth(exclude_null(avg:kubernetes.memory.usage{*}))",
       "avg(container_memory_working_set_bytes)"},
      {"default_zero(avg:custom.metric{*})", "# TODO: no mapping for 'custom.metric'"},
      // A rewrite that leaves pure PromQL is the result.
      {"count_not_null(sum:kubernetes.pods.running{*})", "count(sum(kubelet_running_pods))"},
      {"diff(sum:kubernetes.pods.running{*})", "((sum(kubelet_running_pods)) - (sum(kubelet_running_pods offset $__interval)))"},
      // ... but not when Datadog text or a TODO is left in it.
      {"count_not_null(sum:kubernetes.pods.running{*}) / sum:kubernetes.pods.running{*}",
       "# TODO: parse 'count(sum(kubelet_running_pods)) / sum:kubernetes.pods.running{*}'"},
      {"count_not_null(avg:custom.metric{*})",
       "# TODO: parse '# TODO: no mapping for 'custom.metric''"},
      // A stripped wrapper can leave an operator with nothing after it.
      {"sum:kubernetes.pods.running{*} + exclude_null()",
       "# TODO: parse 'sum:kubernetes.pods.running{*} + '"},
  });
}

// Every space aggregator is a PromQL operator, a quantile, or a TODO that
// names it; a "by" grouping follows the call either way.
TEST(BuildQueryTest, Aggregators) {
  ExpectTranslations({
      {"p50:kubernetes.memory.usage{*}", "quantile(0.5, container_memory_working_set_bytes)"},
      {"p75:kubernetes.memory.usage{*}", "quantile(0.75, container_memory_working_set_bytes)"},
      {"p90:kubernetes.memory.usage{*}", "quantile(0.9, container_memory_working_set_bytes)"},
      {"P95:kubernetes.memory.usage{kube_namespace:web} by {pod_name}",
       R"(quantile(0.95, container_memory_working_set_bytes{namespace="web"}) by (pod))"},
      {"p99:kubernetes.memory.usage{*}", "quantile(0.99, container_memory_working_set_bytes)"},
      {"p999:kubernetes.memory.usage{*}", "quantile(0.999, container_memory_working_set_bytes)"},
      {"stddev:kubernetes.memory.usage{*}", "stddev(container_memory_working_set_bytes)"},
      {"stdvar:kubernetes.memory.usage{*}", "stdvar(container_memory_working_set_bytes)"},
      {"p42:kubernetes.memory.usage{*}", "# TODO: aggregator 'p42' has no PromQL equivalent"},
      {"median:kubernetes.memory.usage{*}",
       "# TODO: aggregator 'median' has no PromQL equivalent"},
      {"p95:kubernetes.memory.usage{*} / 1000",
       "quantile(0.95, container_memory_working_set_bytes) / 1000"},
      // A count row counts series under sum; under any other aggregator
      // Datadog reduces its counts per tag set, which PromQL does not see.
      {"sum:kubernetes_state.node.count{*}", "count(kube_node_info)"},
      {"p95:kubernetes_state.node.count{*}",
       "# TODO: aggregator 'p95' on a count of kube_node_info series: Datadog reduces its counts "
       "per tag set, which PromQL does not see"},
      {"avg:kubernetes_state.node.count{*} by {kube_cluster_name}",
       "# TODO: aggregator 'avg' on a count of kube_node_info series: Datadog reduces its counts "
       "per tag set, which PromQL does not see"},
  });
}

// hour_before, day_before and week_before put their offset on every vector
// selector, bare names included; shifts without a fixed offset stay TODOs.
TEST(BuildQueryTest, TimeShifts) {
  ExpectTranslations({
      {"week_before(avg:kubernetes.memory.usage{kube_namespace:web})",
       R"(avg(container_memory_working_set_bytes{namespace="web"} offset 1w))"},
      {"week_before(sum:kubernetes.pods.running{*})", "sum(kubelet_running_pods offset 1w)"},
      {"hour_before(avg:kubernetes.memory.usage{*})",
       "avg(container_memory_working_set_bytes offset 1h)"},
      {"day_before(sum:kubernetes.cpu.usage.total{*} by {kube_namespace})",
       "sum(rate(container_cpu_usage_seconds_total[5m] offset 1d)) by (namespace)"},
      // .as_count() inside a wrapper argument has no effect.
      {"week_before(sum:kubernetes.containers.restarts{*}.as_count())",
       "sum(kube_pod_container_status_restarts_total offset 1w)"},
      {"sum:kubernetes.pods.running{*} - week_before(sum:kubernetes.pods.running{*})",
       "sum(kubelet_running_pods) - sum(kubelet_running_pods offset 1w)"},
      {"default_zero(day_before(sum:kubernetes.pods.running{*}))",
       "(sum(kubelet_running_pods offset 1d)) or vector(0)"},
      {"week_before(avg:custom.metric{*})", "# TODO: no mapping for 'custom.metric'"},
      {"calendar_shift(avg:kubernetes.memory.usage{*}, '-1d')",
       "# TODO: time-shift — add 'offset' modifier manually"},
      {"month_before(avg:kubernetes.memory.usage{*})",
       "# TODO: time-shift — add 'offset' modifier manually"},
  });
}

// The translations of the tables above that are PromQL, checked by promtool.
TEST(BuildQueryTest, FixedFormsParseWithPromtool) {
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  const char* queries[] = {
      "P95:kubernetes.memory.usage{kube_namespace:web} by {pod_name}",
      "p999:kubernetes.memory.usage{*} / 1000",
      "week_before(sum:kubernetes.pods.running{*})",
      "day_before(sum:kubernetes.cpu.usage.total{*} by {kube_namespace})",
      "sum:kubernetes.pods.running{*} - week_before(sum:kubernetes.pods.running{*})",
      "sum:kubernetes.pods.running{pod_name:web-*,!kube_namespace:kube.*}",
      "sum:kubernetes.pods.running{(kube_namespace:a* OR kube_namespace:b)}",
      R"(sum:kubernetes.pods.running{pod_name:*"x\*})",
  };
  std::vector<std::string> exprs;
  for (const char* q : queries) {
    const Translation t = buildQuery(BuiltinCatalog(), q, "");
    ASSERT_TRUE(t.ok()) << q << ": " << t.Text();
    exprs.push_back(t.expr());
  }
  EXPECT_EQ(testing::PromqlRefusals(exprs), "");
}

TEST(BuildQueryTest, Matchers) {
  ExpectTranslations({
      // The filter's value beats the template variable of the same label.
      {"sum:kubernetes.pods.running{$cluster,kube_cluster_name:prod}",
       R"(sum(kubelet_running_pods{cluster="prod"}))"},
      {"sum:kubernetes.pods.running{$host,!$scope}",
       R"(sum(kubelet_running_pods{node=~"$host", namespace!~"$scope"}))"},
      {"max:tls.seconds_left{$scope}", "max(kubelet_certificate_manager_client_ttl_seconds)"},
      {"sum:kubernetes.network.rx_bytes{kube_namespace:x} by {kube_namespace,,pod_name}",
       R"(sum(rate(container_network_receive_bytes_total{namespace="x"}[5m])) by (namespace, pod))"},
      {"sum:kubernetes_state.pod.ready{kube_namespace:x}",
       R"(sum(kube_pod_status_ready{condition="true", namespace="x"}))"},
      // OR values are regex-escaped, then escaped for the double quotes.
      {"sum:kubernetes.pods.running{kube_namespace:a OR kube_namespace:b.c}",
       R"(sum(kubelet_running_pods{namespace=~"a|b\\.c"}))"},
      {R"(sum:kubernetes.pods.running{pod_name:a"b\c})",
       R"(sum(kubelet_running_pods{pod="a\"b\\c"}))"},
      // A wildcard value is a regex matcher: the rest regex-escaped, then
      // escaped for the double quotes, also inside an OR group.
      {"sum:kubernetes.pods.running{pod_name:web-*,!kube_namespace:kube.*}",
       R"(sum(kubelet_running_pods{pod=~"web-.*", namespace!~"kube\\..*"}))"},
      {"sum:kubernetes.pods.running{(kube_namespace:a* OR kube_namespace:b)}",
       R"(sum(kubelet_running_pods{namespace=~"a.*|b"}))"},
      {R"(sum:kubernetes.pods.running{pod_name:*"x\*})",
       R"(sum(kubelet_running_pods{pod=~".*\"x\\\\.*"}))"},
      {"avg:system.cpu.idle{kube_cluster_name:prod,!$host}",
       "avg((rate(node_cpu_seconds_total{mode=\"idle\", cluster=\"prod\"}[5m]) * 100)\n"
       "  * on(instance) group_left(node)\n"
       "  label_replace(kube_node_info{cluster=\"prod\", node!~\"$host\"}, \"instance\", "
       "\"$1:9100\", \"internal_ip\", \"(.*)\")) by (node)"},
  });
}

// Group-by entries and filter keys are tag keys, made label names by the
// underscore rule; anything else is query text and the query a TODO.
TEST(BuildQueryTest, KeysThatAreNotTagKeysAreTodos) {
  ExpectTranslations({
      {"avg:kubernetes.pods.running{a-b:x,c/d.e:y} by {k8s.pod-name,f:g}",
       R"(avg(kubelet_running_pods{a_b="x", c_d_e="y"}) by (k8s_pod_name, f_g))"},
      {"avg:kubernetes.pods.running{*} by {pod_name) or vector(1) or sum(up}",
       R"(# TODO: group by "pod_name) or vector(1) or sum(up" is not a tag key)"},
      {"avg:kubernetes.pods.running{*} by {host,pod name}",
       R"(# TODO: group by "pod name" is not a tag key)"},
      {R"(avg:kubernetes.pods.running{a"b:x})", R"(# TODO: filter key "a\"b" is not a tag key)"},
      {"avg:kubernetes.pods.running{a{b:x}", R"(# TODO: filter key "a{b" is not a tag key)"},
      {"avg:kubernetes.pods.running{x=1 or y:2}", R"(# TODO: filter key "x=1 or y" is not a tag key)"},
      {"avg:kubernetes.pods.running{a\"b:x OR a:y}", R"(# TODO: filter key "a\"b:x OR a:y" is not a tag key)"},
  });
  EXPECT_EQ(buildQuery(BuiltinCatalog(), "avg:kubernetes.pods.running{*} by {a b}").todo().reason, Reason::kGroupBy);
  EXPECT_EQ(buildQuery(BuiltinCatalog(), "avg:kubernetes.pods.running{a b:c}").todo().reason, Reason::kTagKey);
}

// count_not_null and diff are rewritten in place; whatever text stands
// around such a call would reach the PromQL as written.
TEST(BuildQueryTest, TextAroundARewrittenCallIsATodo) {
  ExpectTranslations({
      {"diff(sum:kubernetes.pods.running{*})", "((sum(kubelet_running_pods)) - (sum(kubelet_running_pods offset $__interval)))"},
      {"diff(sum:kubernetes.pods.running{*}) * 2 + 1",
       "((sum(kubelet_running_pods)) - (sum(kubelet_running_pods offset $__interval))) * 2 + 1"},
      {"diff(sum:kubernetes.pods.running{*}) or vector(1)",
       "# TODO: parse '((sum(kubelet_running_pods)) - (sum(kubelet_running_pods offset $__interval))) or vector(1)'"},
      {"count_not_null(sum:kubernetes.pods.running{*}) + on() group_left up",
       "# TODO: parse 'count(sum(kubelet_running_pods)) + on() group_left up'"},
  });
}

// Whether a rewritten argument is a TODO comes from its outcome: a '#' in
// a tag value is only text (it once made the whole query a parse TODO).
TEST(BuildQueryTest, HashInATagValueUnderARewrittenCall) {
  ExpectTranslations({
      {"diff(sum:kubernetes.pods.running{env:a#b})",
       R"(((sum(kubelet_running_pods{env="a#b"})) - (sum(kubelet_running_pods{env="a#b"} offset $__interval))))"},
      {"count_not_null(sum:kubernetes.pods.running{env:a#b}) * 2",
       R"(count(sum(kubelet_running_pods{env="a#b"})) * 2)"},
      // An untranslated argument still makes it a TODO.
      {"diff(sum:kubernetes.pods.running{env:a#b}) + diff(avg:custom.metric{*})",
       R"(# TODO: parse '((sum(kubelet_running_pods{env="a#b"})) - (sum(kubelet_running_pods{env="a#b"} offset $__interval))) + # TODO: no mapping for 'custom.metric'')"},
  });
}

// Arithmetic after default_zero stays (it once went with the wrapper), in
// PromQL's order: "or" binds looser than "+". Around a grouped query no
// unlabelled zero series is added beside the groups.
TEST(BuildQueryTest, DefaultZeroKeepsTheArithmeticAfterIt) {
  ExpectTranslations({
      {"default_zero(avg:kubernetes.pods.running{*} by {kube_namespace}) + 1",
       "avg(kubelet_running_pods) by (namespace) + 1"},
      {"default_zero(sum:kubernetes.pods.running{*}) + 1",
       "((sum(kubelet_running_pods)) or vector(0)) + 1"},
      {"2 * default_zero(sum:kubernetes.pods.running{*})",
       "2 * ((sum(kubelet_running_pods)) or vector(0))"},
      {"default_zero(avg:kubernetes.pods.running{*} by {kube_namespace})",
       "avg(kubelet_running_pods) by (namespace)"},
      // Written without spaces the sum is no arithmetic this reads: a TODO,
      // never the wrapper alone.
      {"default_zero(sum:kubernetes.pods.running{*})+1",
       "# TODO: parse 'default_zero(sum:kubernetes.pods.running{*})+1'"},
  });
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  std::vector<std::string> exprs;
  for (const char* q : {"default_zero(sum:kubernetes.pods.running{*}) + 1",
                        "default_zero(avg:kubernetes.pods.running{*} by {kube_namespace}) * 2"}) {
    exprs.push_back(Q(q));
  }
  EXPECT_EQ(testing::PromqlRefusals(exprs), "");
}

TEST(BuildQueryTest, FilterReplacesADefaultMatcherOfItsLabel) {
  ExpectTranslations({
      {"sum:kubernetes_state.pod.ready{condition:false}",
       R"(sum(kube_pod_status_ready{condition="false"}))"},
      {"sum:kubernetes_state.pod.ready{kube_namespace:x,!condition:true} by {condition}",
       R"(sum(kube_pod_status_ready{namespace="x", condition!="true"}) by (condition))"},
      {"sum:kubernetes_state.pod.ready{condition:false OR condition:unknown}",
       R"(sum(kube_pod_status_ready{condition=~"false|unknown"}))"},
      // Other labels leave it in place.
      {"sum:kubernetes_state.pod.ready{kube_namespace:x}",
       R"(sum(kube_pod_status_ready{condition="true", namespace="x"}))"},
  });
}

// A row's matcher that is part of what the metric is (kubernetes.cpu.requests
// is the cpu row of the requests series): a filter on its label can only
// agree with it, and then one matcher stays, or contradict it, and then the
// query would show another metric or nothing.
TEST(BuildQueryTest, FilterAgainstAFixedMatcher) {
  constexpr const char* kTodo = R"(# TODO: filter %s contradicts kubernetes.cpu.requests (resource="cpu"))";
  auto todo = [&](const char* piece) {
    char buf[256];
    std::snprintf(buf, sizeof buf, kTodo, piece);
    return std::string(buf);
  };
  ExpectTranslations({
      {"max:kubernetes.cpu.requests{resource:memory}", todo("resource:memory")},
      {"max:kubernetes.cpu.requests{kube_namespace:a,!resource:cpu}", todo("!resource:cpu")},
      {"max:kubernetes.cpu.requests{resource:mem*}", todo("resource:mem*")},
      {"max:kubernetes.cpu.requests{resource:memory OR resource:pods}",
       todo("resource:memory OR resource:pods")},
      {"max:kubernetes.cpu.requests{resource:cpu,resource:memory}", todo("resource:memory")},
      // Agreeing filters say nothing more: the row's matcher stays in front.
      {"max:kubernetes.cpu.requests{kube_namespace:a,resource:cpu}",
       R"(max(kube_pod_container_resource_requests{resource="cpu", namespace="a"}))"},
      {"max:kubernetes.cpu.requests{!resource:memory}",
       R"(max(kube_pod_container_resource_requests{resource="cpu"}))"},
      {"max:kubernetes.cpu.requests{resource:c*}",
       R"(max(kube_pod_container_resource_requests{resource="cpu"}))"},
      {"max:kubernetes.cpu.requests{(resource:memory OR resource:cpu)}",
       R"(max(kube_pod_container_resource_requests{resource="cpu"}))"},
      // Other labels leave it alone.
      {"max:kubernetes_state.node.cpu_capacity{kube_cluster_name:prod}",
       R"(max(kube_node_status_capacity{resource="cpu", cluster="prod"}))"},
  });
  // A variable's value is only known on the dashboard: both matchers apply.
  const std::vector<TemplateVariable> vars = {{"res", "resource"}};
  EXPECT_EQ(buildQuery(BuiltinCatalog(), "max:kubernetes.cpu.requests{$res}", "", vars).Text(),
            R"(max(kube_pod_container_resource_requests{resource="cpu", resource=~"$res"}))");
  EXPECT_EQ(buildQuery(BuiltinCatalog(), "max:kubernetes.cpu.requests{resource:memory}").todo().reason,
            Reason::kFilterConflict);
}

// What Datadog computes from its own points, or from tags a label cannot
// hold, has no exact PromQL: a TODO naming the construct.
TEST(BuildQueryTest, ConstructsWithoutAnExactFormAreTodos) {
  ExpectTranslations({
      {"sum:kubernetes.containers.restarts{*}.as_rate().rollup(sum, 30)",
       "# TODO: .as_rate().rollup(sum, 30) adds up Datadog's rollup points, which PromQL does "
       "not see"},
      {"sum:kubernetes.containers.restarts{*}.rollup(sum, 120).as_rate()",
       "# TODO: .as_rate().rollup(sum, 120) adds up Datadog's rollup points, which PromQL does "
       "not see"},
      {"sum:kubernetes.pods.running{*}.rollup(count, 60)",
       "# TODO: .rollup(count, 60) counts Datadog's points, which PromQL does not see"},
      {"sum:kubernetes.pods.running{*}.rollup(count)",
       "# TODO: .rollup(count) counts Datadog's points, which PromQL does not see"},
      {"sum:kubernetes.pods.running{kube_namespace:a,kube_namespace:b}",
       "# TODO: filter kube_namespace:a,kube_namespace:b asks for a series with both tags: a "
       "label holds one value"},
      // Still translated: a sum rollup of a count, a rate without a rollup,
      // the same value twice.
      {"sum:kubernetes.containers.restarts{*}.as_count().rollup(sum, 30)",
       "sum(increase(kube_pod_container_status_restarts_total[$__interval]))"},
      {"sum:kubernetes.containers.restarts{*}.as_rate().rollup(avg, 30)",
       "sum(rate(kube_pod_container_status_restarts_total[$__rate_interval]))"},
      {"sum:kubernetes.pods.running{kube_namespace:a,kube_namespace:a}",
       R"(sum(kubelet_running_pods{namespace="a"}))"},
  });
}

// Where only the groups matter (count_not_null), a count row's groups are
// its series' groups whatever the aggregator.
TEST(BuildQueryTest, GroupsQueryKeepsCountRowsUnderAnyAggregator) {
  EXPECT_EQ(buildGroupsQuery(BuiltinCatalog(), "avg:kubernetes_state.node.count{*} by {kube_cluster_name}")
                .Text(),
            "count(kube_node_info) by (cluster)");
  EXPECT_EQ(buildGroupsQuery(BuiltinCatalog(), "avg:kubernetes.pods.running{*}").Text(),
            "avg(kubelet_running_pods)");
  EXPECT_FALSE(buildGroupsQuery(BuiltinCatalog(), "avg:custom.metric{*}").ok());
}

// node-exporter series have no node label: a host filter or a by {host}
// joins kube_node_info as $host does, without adding node to the groups.
TEST(BuildQueryTest, HostsOfNodeExporterSeriesComeFromTheNodeJoin) {
  const std::string join =
      "\n  * on(instance) group_left(node)\n  label_replace(kube_node_info{%s}, "
      "\"instance\", \"$1:9100\", \"internal_ip\", \"(.*)\"))";
  auto joined = [&](const char* nodeSel) {
    char buf[512];
    std::snprintf(buf, sizeof buf, join.c_str(), nodeSel);
    return std::string(buf);
  };
  ExpectTranslations({
      {"avg:system.cpu.idle{host:h1}",
       "avg((rate(node_cpu_seconds_total{mode=\"idle\"}[5m]) * 100)" + joined("node=\"h1\"")},
      {"avg:system.cpu.idle{!host:h1}",
       "avg((rate(node_cpu_seconds_total{mode=\"idle\"}[5m]) * 100)" + joined("node!=\"h1\"")},
      {"avg:system.cpu.idle{*} by {host}",
       "avg((rate(node_cpu_seconds_total{mode=\"idle\"}[5m]) * 100)" + joined("") + " by (node)"},
      // The query's own cluster filter goes on kube_node_info too.
      {"avg:system.cpu.idle{kube_cluster_name:prod,host:h1}",
       "avg((rate(node_cpu_seconds_total{mode=\"idle\", cluster=\"prod\"}[5m]) * 100)" +
           joined("cluster=\"prod\", node=\"h1\"")},
      // Other rows keep node in their own selector.
      {"sum:kubernetes.pods.running{host:h1}", R"(sum(kubelet_running_pods{node="h1"}))"},
  });
  // In monitors as well.
  EXPECT_EQ(buildMonitorQuery(BuiltinCatalog(), "avg:system.cpu.idle{*} by {host}", "5m").Text(),
            "avg((rate(node_cpu_seconds_total{mode=\"idle\"}[5m]) * 100)\n  * on(instance) "
            "group_left(node)\n  label_replace(kube_node_info{}, \"instance\", \"$1:9100\", "
            "\"internal_ip\", \"(.*)\")) by (node)");
}

TEST(BuildQueryTest, MemoryUsagePctIsAFractionOfTheLimit) {
  ExpectTranslations({
      {"avg:kubernetes.memory.usage_pct{kube_namespace:web} by {pod_name}",
       "avg((container_memory_working_set_bytes{namespace=\"web\"} / on(cluster, namespace, pod, "
       "container) group_left kube_pod_container_resource_limits{resource=\"memory\", "
       "namespace=\"web\"})) by (pod)"},
  });
}

TEST(BuildQueryTest, DashboardVariables) {
  const std::vector<TemplateVariable> vars = {
      {"kube_namespace", "kube_namespace"}, {"kube_cluster_name", "kube_cluster_name"},
      {"svc", "service.name"},              {"env", ""},
      {"worker", "host"},                   {"host", "kube_node"},
      {"process-type", "processtype"},
  };
  const QueryCase cases[] = {
      {"sum:kubernetes.pods.running{$kube_namespace,$kube_cluster_name.value}",
       R"(sum(kubelet_running_pods{namespace=~"$kube_namespace", cluster=~"$kube_cluster_name"}))"},
      {"sum:kubernetes.pods.running{!$svc,$env}",
       R"(sum(kubelet_running_pods{service_name!~"$svc", env=~"$env"}))"},
      // At All the tag must still be there (key:*), which .* alone is not.
      {"sum:kubernetes.pods.running{kube_namespace:$kube_namespace.value}",
       R"(sum(kubelet_running_pods{namespace=~"$kube_namespace", namespace!=""}))"},
      // The filter's own value beats the variables of its label; variables
      // on one label all apply, as in Datadog.
      {"sum:kubernetes.pods.running{$kube_namespace,kube_namespace:web,$scope}",
       R"(sum(kubelet_running_pods{namespace="web"}))"},
      {"sum:kubernetes.pods.running{$scope,$kube_namespace,$kube_namespace.value}",
       R"(sum(kubelet_running_pods{namespace=~"$scope", namespace=~"$kube_namespace"}))"},
      // Unknown to the dashboard: left out as before.
      {"sum:kubernetes.pods.running{$nope}", "sum(kubelet_running_pods)"},
      // A namespace variable on series without namespaces is left out, as $scope is.
      {"max:tls.seconds_left{$kube_namespace}", "max(kubelet_certificate_manager_client_ttl_seconds)"},
      // A node variable on node-exporter series goes through the node join.
      {"avg:system.mem.pct_usable{$worker}",
       "avg(((node_memory_MemAvailable_bytes{} / node_memory_MemTotal_bytes{}))\n"
       "  * on(instance) group_left(node)\n"
       "  label_replace(kube_node_info{cluster=~\"$cluster\", node=~\"$worker\"}, \"instance\", "
       "\"$1:9100\", \"internal_ip\", \"(.*)\")) by (node)"},
      // The four built-in names keep their fixed matchers whatever their
      // prefix, with the dashboard's own variable.
      {"sum:kubernetes.pods.running{$host}", R"(sum(kubelet_running_pods{node=~"$host"}))"},
      // Grafana would read $process-type as $process: the variable is process_type.
      {"sum:kubernetes.pods.running{$process-type}",
       R"(sum(kubelet_running_pods{processtype=~"$process_type"}))"},
  };
  for (const QueryCase& c : cases) {
    EXPECT_EQ(buildQuery(BuiltinCatalog(), c.q, "", vars).Text(), c.want) << c.q;
  }
}

TEST(BuildQueryTest, NeverCrashesOnDeepNesting) {
  std::string q;
  for (int i = 0; i < 1000; ++i) q += "week_before(";
  q += "sum:kubernetes.pods.running{*}";
  for (int i = 0; i < 1000; ++i) q += ")";
  EXPECT_TRUE(Q(q).starts_with("# TODO: parse '")) << Q(q).substr(0, 80);

  std::string parens(100000, '(');
  EXPECT_EQ(Q(parens), "# TODO: parse '" + parens + "'");
}

TEST(ArithmeticTest, Split) {
  struct Case {
    std::string s;
    std::vector<std::string> parts, ops;
  } cases[] = {
      {"a - b", {"a", "b"}, {"-"}},
      {"a-b", {"a-b"}, {}},
      {"a -b", {"a -b"}, {}},
      {"x{a - b}", {"x{a - b}"}, {}},
      {"(a + b) * 2", {"(a + b)", "2"}, {"*"}},
      {" + a", {"+ a"}, {}},  // an operator with nothing before it is ignored
      {"a + b + ", {"a", "b"}, {"+", "+"}},
      {"a / b * c", {"a", "b", "c"}, {"/", "*"}},
  };
  for (const Case& c : cases) {
    const arithmeticSplit got = splitTopLevelArithmetic(c.s);
    EXPECT_EQ(got.parts, c.parts) << c.s;
    EXPECT_EQ(got.ops, c.ops) << c.s;
  }
}

TEST(ArithmeticTest, Build) {
  struct Case {
    std::string s, want;
  } cases[] = {
      {"sum:kubernetes.pods.running{*} * 1e3", "sum(kubelet_running_pods) * 1e3"},
      {"100 - avg:kubernetes.memory.usage{*}", "100 - avg(container_memory_working_set_bytes)"},
      {"0.5 * -Inf", "0.5 * -Inf"},
      {"sum:kubernetes.pods.running{*} * 1e999", ""},  // out of range: not a number
      {"sum:kubernetes.pods.running{*} + avg:custom.metric{*}", ""},
      {"sum:kubernetes.pods.running{*}", ""},
      {"sum:kubernetes.pods.running{*} + ", ""},
      {"sum:kubernetes.pods.running{*} + 2 + ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(buildArithmeticQuery(BuiltinCatalog(), c.s), c.want) << c.s;
}

}  // namespace
}  // namespace dashlift::translate

namespace dashlift::translate {
namespace {

// A time shift, diff or default_zero around a query puts its offsets and
// its PromQL around the query's own translation, whatever its shape:
// arithmetic with group modifiers and divisor guards, node joins, a row's
// expression, a histogram, a scale.
TEST(BuildQueryTest, WrappersWorkOnTheTranslatedQuery) {
  const char* queries[] = {
      "avg:kubernetes.memory.usage{kube_namespace:web} by {pod_name}",
      "sum:kubernetes.pods.running{*} / sum:kubernetes.pods.running{*} by {kube_namespace}",
      "(sum:kubernetes.pods.running{*} + sum:kubernetes.pods.running{*}) / "
      "sum:kubernetes.pods.running{*}",
      "avg:kubernetes.cpu.usage.total{*} * 100 - 5",
      "p95:kubernetes.memory.usage{*} / 1000",
      "avg:system.cpu.idle{$host} by {host}",
      "avg:system.cpu.idle{host:web-1}",
      "avg:system.mem.pct_usable{$cluster}",
      "p99:gitlab.banzai.cached_render_real_duration_seconds.bucket{*} by {controller}",
      "avg:docker.cpu.user{*} by {container_name}",
      "diff(sum:kubernetes.pods.running{*}) * 2",
      "default_zero(sum:kubernetes.pods.running{*}) / sum:kubernetes.pods.running{*}",
      "hour_before(avg:kubernetes.memory.usage{*}) - avg:kubernetes.memory.usage{*}",
  };
  for (const char* q : queries) {
    const std::string plain = Q(q);
    ASSERT_NE(plain.rfind("# TODO", 0), 0u) << q << ": " << plain;
    EXPECT_EQ(Q("hour_before(" + std::string(q) + ")"), injectOffset(plain, "1h")) << q;
    EXPECT_EQ(Q("week_before(day_before(" + std::string(q) + "))"),
              injectOffset(injectOffset(plain, "1d"), "1w"))
        << q;
    EXPECT_EQ(Q("diff(" + std::string(q) + ")"), DiffOf(plain)) << q;
    if (plain.find(") by (") == std::string::npos) {
      EXPECT_EQ(Q("default_zero(" + std::string(q) + ")"), "(" + plain + ") or vector(0)") << q;
      EXPECT_EQ(Q("hour_before(default_zero(" + std::string(q) + "))"),
                injectOffset("(" + plain + ") or vector(0)", "1h"))
          << q;
    }
  }
}

}  // namespace
}  // namespace dashlift::translate
