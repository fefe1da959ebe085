#include "converter/metrics.h"

#include <gtest/gtest.h>

#include "converter/query.h"

namespace dashlift::converter {
namespace {

TEST(MetricsTest, TableRows) {
  EXPECT_EQ(ddToProm().size(), 66u);
  struct Case {
    std::string key;
    metricEntry want;
  } cases[] = {
      {"kubernetes.cpu.requests",
       {"sum", "kube_pod_container_resource_requests", R"({resource="cpu"})", false, false}},
      {"kubernetes_state.node.count", {"count", "kube_node_info", "", false, false}},
      {"system.cpu.idle",
       {"avg", R"(rate(node_cpu_seconds_total{mode="idle"}[5m]) * 100)", "", true, true}},
      {"kubernetes_state.pod.ready",
       {"sum", "kube_pod_status_ready", R"(condition="true")", false, false}},
      {"kubernetes.node.filesystem.usage_pct",
       {"avg",
        R"((1 - node_filesystem_avail_bytes{fstype!="tmpfs"} / node_filesystem_size_bytes{fstype!="tmpfs"}))",
        "", true, true}},
      {"tls.seconds_left",
       {"max", "kubelet_certificate_manager_client_ttl_seconds", "", true, false}},
      {"cri.disk.inodes", {"sum", "container_fs_inodes_total", "", false, false}},
  };
  for (const Case& c : cases) {
    const metricEntry* got = lookupMetric(c.key);
    ASSERT_NE(got, nullptr) << c.key;
    EXPECT_EQ(got->agg, c.want.agg) << c.key;
    EXPECT_EQ(got->expr, c.want.expr) << c.key;
    EXPECT_EQ(got->extra, c.want.extra) << c.key;
    EXPECT_EQ(got->noNamespace, c.want.noNamespace) << c.key;
    EXPECT_EQ(got->instanceMetric, c.want.instanceMetric) << c.key;
  }
  EXPECT_EQ(lookupMetric("kubernetes.CPU.requests"), nullptr);
  EXPECT_EQ(lookupMetric(""), nullptr);
}

TEST(MetricsTest, CountRowsIgnoreTheQueryAggregator) {
  struct Case {
    std::string q, want;
  } cases[] = {
      {"sum:kubernetes_state.node.count{*}", "count(kube_node_info)"},
      {"avg:kubernetes_state.job.count{*}", "count(kube_job_info)"},
      {"max:kubernetes_state.service.count{*}", "count(kube_service_info)"},
      {"sum:kubernetes_state.crd.count{*}", "count(kube_customresourcedefinition_info)"},
      {"max:kubernetes.cpu.usage.total{*}", "max(rate(container_cpu_usage_seconds_total[5m]))"},
      {"avg:kubernetes.memory.usage_pct{*}", "avg(container_memory_working_set_bytes)"},
      {"avg:kubernetes.CPU.requests{*}", "# TODO: no mapping for 'kubernetes.CPU.requests'"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildQuery(c.q), c.want) << c.q;
}

}  // namespace
}  // namespace dashlift::converter
