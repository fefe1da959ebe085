#include "translate/catalog.h"

#include <gtest/gtest.h>

#include "translate/query.h"

namespace dashlift::translate {
namespace {

TEST(BuiltinCatalogTest, Rows) {
  const Catalog& c = BuiltinCatalog();
  EXPECT_EQ(c.metrics.size(), 66u);
  EXPECT_EQ(c.tags.size(), 24u);
  EXPECT_EQ(c.values.size(), 7u);
  EXPECT_EQ(c.unmapped, Unmapped::kTodo);
  struct Case {
    std::string key;
    MetricRow want;
  } cases[] = {
      {"kubernetes.cpu.requests",
       {"kube_pod_container_resource_requests", R"({resource="cpu"})", false, true, false}},
      {"kubernetes_state.node.count", {"kube_node_info", "", true, true, false}},
      {"system.cpu.idle",
       {R"(rate(node_cpu_seconds_total{mode="idle"}[5m]) * 100)", "", false, false, true}},
      {"kubernetes_state.pod.ready", {"kube_pod_status_ready", R"(condition="true")", false, true, false}},
      {"kubernetes.node.filesystem.usage_pct",
       {R"((1 - node_filesystem_avail_bytes{fstype!="tmpfs"} / node_filesystem_size_bytes{fstype!="tmpfs"}))",
        "", false, false, true}},
      {"tls.seconds_left", {"kubelet_certificate_manager_client_ttl_seconds", "", false, false, false}},
      {"cri.disk.inodes", {"container_fs_inodes_total", "", false, true, false}},
  };
  for (const Case& c : cases) {
    const MetricRow* got = BuiltinCatalog().FindMetric(c.key, nullptr);
    ASSERT_NE(got, nullptr) << c.key;
    EXPECT_EQ(*got, c.want) << c.key;
  }
  EXPECT_EQ(c.FindMetric("kubernetes.CPU.requests", nullptr), nullptr);
  EXPECT_EQ(c.FindMetric("", nullptr), nullptr);
  EXPECT_EQ(c.Label("kube_cluster_name"), "cluster");
  EXPECT_EQ(c.Label("pod_phase"), "phase");
  EXPECT_EQ(c.Label("image_name"), "image");
  EXPECT_EQ(c.Label("custom"), "custom");
}

TEST(BuiltinCatalogTest, CountRowsIgnoreTheQueryAggregator) {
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
  for (const Case& c : cases) EXPECT_EQ(buildQuery(BuiltinCatalog(), c.q).Text(), c.want) << c.q;
}

}  // namespace
}  // namespace dashlift::translate
