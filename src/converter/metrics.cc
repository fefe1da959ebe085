/*
 * Holds the fixed dictionary from Datadog metric names to PromQL and answers lookups in it.
 * lookupMetric searches the map that ddToProm builds on first use, and hands out a pointer
 * straight into it, so a caller reads a row without copying it. The map is never changed or freed
 * after that, which keeps such pointers valid for the rest of the process and lets several threads
 * read at once. A row only describes a translation: the aggregator, fixed matcher and flags are
 * data for whoever assembles the final query, and nothing here builds one.
 */
#include "converter/metrics.h"

namespace dashlift::converter {

using MetricTable = std::map<std::string, metricEntry, std::less<>>;

// The function-local static is built once, even when several threads make the first call together.
// It is a heap object that is deliberately not deleted, so code running during static destruction
// at exit can still use it. When adding a row, keep the key unique: a map built from an
// initializer list keeps one row per key and drops the duplicate without an error. Expressions
// need not be unique, as both restart-count keys share kube_pod_container_status_restarts_total,
// so a PromQL name does not lead back to a single Datadog name. A composite expression must offer
// a place for matchers, which is why system.mem.pct_usable writes empty braces on both operands.
const MetricTable& ddToProm() {
  // clang-format off
  static const MetricTable* const table = new MetricTable{
      {"kubernetes.cpu.requests", {"sum", "kube_pod_container_resource_requests", R"x({resource="cpu"})x", false, false}},
      {"kubernetes_state.node.cpu_allocatable", {"sum", "kube_node_status_allocatable", R"x({resource="cpu"})x", false, false}},
      {"kubernetes_state.node.cpu_capacity", {"sum", "kube_node_status_capacity", R"x({resource="cpu"})x", false, false}},
      {"kubernetes.memory.requests", {"sum", "kube_pod_container_resource_requests", R"x({resource="memory"})x", false, false}},
      {"kubernetes_state.node.memory_allocatable", {"sum", "kube_node_status_allocatable", R"x({resource="memory"})x", false, false}},
      {"kubernetes_state.node.memory_capacity", {"sum", "kube_node_status_capacity", R"x({resource="memory"})x", false, false}},
      {"kubernetes.pods.running", {"sum", "kubelet_running_pods", "", false, false}},
      {"kubernetes_state.node.pods_capacity", {"sum", "kube_node_status_capacity", R"x({resource="pods"})x", false, false}},
      {"kubernetes_state.node.pods_allocatable", {"sum", "kube_node_status_allocatable", R"x({resource="pods"})x", false, false}},
      {"kubernetes.node.filesystem.usage", {"sum", "kubelet_volume_stats_used_bytes", "", false, false}},
      {"kubernetes_state.node.ephemeral_storage_capacity", {"sum", "kube_node_status_capacity", R"x({resource="ephemeral-storage"})x", false, false}},
      {"kubernetes_state.node.count", {"count", "kube_node_info", "", false, false}},
      {"kubernetes_state.nodes.by_condition", {"sum", "kube_node_status_condition", "", false, false}},
      {"kubernetes_state.node.by_condition", {"sum", "kube_node_status_condition", "", false, false}},
      {"kubernetes.memory.usage_pct", {"avg", "container_memory_working_set_bytes", "", false, false}},
      {"kubernetes.memory.usage", {"sum", "container_memory_working_set_bytes", "", false, false}},
      {"kubernetes.cpu.usage.total", {"sum", "rate(container_cpu_usage_seconds_total[5m])", "", false, false}},
      {"system.cpu.idle", {"avg", R"x(rate(node_cpu_seconds_total{mode="idle"}[5m]) * 100)x", "", true, true}},
      {"kubernetes_state.deployment.replicas", {"sum", "kube_deployment_status_replicas", "", false, false}},
      {"kubernetes_state.deployment.replicas_available", {"sum", "kube_deployment_status_replicas_available", "", false, false}},
      {"kubernetes_state.deployment.replicas_updated", {"sum", "kube_deployment_status_replicas_updated", "", false, false}},
      {"kubernetes_state.deployment.replicas_desired", {"sum", "kube_deployment_spec_replicas", "", false, false}},
      {"kubernetes_state.deployment.replicas_unavailable", {"sum", "kube_deployment_status_replicas_unavailable", "", false, false}},
      {"kubernetes_state.daemonset.desired", {"sum", "kube_daemonset_status_desired_number_scheduled", "", false, false}},
      {"kubernetes_state.daemonset.scheduled", {"sum", "kube_daemonset_status_current_number_scheduled", "", false, false}},
      {"kubernetes_state.daemonset.misscheduled", {"sum", "kube_daemonset_status_number_misscheduled", "", false, false}},
      {"kubernetes_state.daemonset.ready", {"sum", "kube_daemonset_status_number_ready", "", false, false}},
      {"kubernetes_state.statefulset.replicas", {"sum", "kube_statefulset_status_replicas", "", false, false}},
      {"kubernetes_state.statefulset.replicas_current", {"sum", "kube_statefulset_status_replicas_current", "", false, false}},
      {"kubernetes_state.statefulset.replicas_ready", {"sum", "kube_statefulset_status_replicas_ready", "", false, false}},
      {"kubernetes_state.statefulset.replicas_updated", {"sum", "kube_statefulset_status_replicas_updated", "", false, false}},
      {"kubernetes_state.statefulset.replicas_desired", {"sum", "kube_statefulset_replicas", "", false, false}},
      {"kubernetes_state.job.count", {"count", "kube_job_info", "", false, false}},
      {"kubernetes_state.job.succeeded", {"sum", "kube_job_status_succeeded", "", false, false}},
      {"kubernetes_state.job.failed", {"sum", "kube_job_status_failed", "", false, false}},
      {"kubernetes_state.replicaset.replicas", {"sum", "kube_replicaset_status_replicas", "", false, false}},
      {"kubernetes_state.replicaset.replicas_desired", {"sum", "kube_replicaset_spec_replicas", "", false, false}},
      {"kubernetes_state.replicaset.replicas_ready", {"sum", "kube_replicaset_status_ready_replicas", "", false, false}},
      {"kubernetes_state.container.ready", {"sum", "kube_pod_container_status_ready", "", false, false}},
      {"kubernetes_state.container.running", {"sum", "kube_pod_container_status_running", "", false, false}},
      {"kubernetes_state.container.terminated", {"sum", "kube_pod_container_status_terminated", "", false, false}},
      {"kubernetes_state.container.status_report.count.waiting", {"sum", "kube_pod_container_status_waiting_reason", "", false, false}},
      {"kubernetes_state.container.restarts", {"sum", "kube_pod_container_status_restarts_total", "", false, false}},
      {"kubernetes.containers.restarts", {"sum", "kube_pod_container_status_restarts_total", "", false, false}},
      {"kubernetes.containers.last_state.terminated", {"sum", "kube_pod_container_status_last_terminated_exitcode", "", false, false}},
      {"kubernetes.containers.state.terminated", {"max", "kube_pod_container_status_last_terminated_reason", "", false, false}},
      {"kubernetes.containers.running", {"sum", "kubelet_running_containers", "", false, false}},
      {"kubernetes_state.service.count", {"count", "kube_service_info", "", false, false}},
      {"kubernetes_state.crd.count", {"count", "kube_customresourcedefinition_info", "", false, false}},
      {"kubernetes_state.pod.ready", {"sum", "kube_pod_status_ready", R"x(condition="true")x", false, false}},
      {"kubernetes_state.pod.status_phase", {"sum", "kube_pod_status_phase", "", false, false}},
      {"kubernetes.network.rx_bytes", {"sum", "rate(container_network_receive_bytes_total[5m])", "", false, false}},
      {"kubernetes.network.tx_bytes", {"sum", "rate(container_network_transmit_bytes_total[5m])", "", false, false}},
      {"kubernetes.network.rx_errors", {"sum", "rate(container_network_receive_errors_total[5m])", "", false, false}},
      {"kubernetes.network.tx_errors", {"sum", "rate(container_network_transmit_errors_total[5m])", "", false, false}},
      {"kubernetes.network_errors", {"sum", "rate(container_network_receive_errors_total[5m])", "", false, false}},
      {"kubernetes.io.write_bytes", {"sum", "rate(container_fs_writes_bytes_total[5m])", "", false, false}},
      {"kubernetes.io.read_bytes", {"sum", "rate(container_fs_reads_bytes_total[5m])", "", false, false}},
      {"system.mem.pct_usable", {"avg", "(node_memory_MemAvailable_bytes{} / node_memory_MemTotal_bytes{})", "", true, true}},
      {"kubernetes.node.filesystem.usage_pct", {"avg", R"x((1 - node_filesystem_avail_bytes{fstype!="tmpfs"} / node_filesystem_size_bytes{fstype!="tmpfs"}))x", "", true, true}},
      {"kubernetes_state.container.cpu_requested", {"avg", "kube_pod_container_resource_requests", R"x({resource="cpu"})x", false, false}},
      {"tls.seconds_left", {"max", "kubelet_certificate_manager_client_ttl_seconds", "", true, false}},
      {"cri.cpu.usage", {"sum", "rate(container_cpu_usage_seconds_total[5m])", "", false, false}},
      {"cri.mem.rss", {"sum", "container_memory_rss", "", false, false}},
      {"cri.disk.used", {"sum", "container_fs_usage_bytes", "", false, false}},
      {"cri.disk.inodes", {"sum", "container_fs_inodes_total", "", false, false}},
  };
  // clang-format on
  return *table;
}

// Finds a row by its complete name, with no trimming, case folding or prefix match. For example,
// "kubernetes.cpu.requests" yields the row with "sum", kube_pod_container_resource_requests and
// the fixed matcher {resource="cpu"}, while "Kubernetes.cpu.requests" or "kubernetes.cpu" yields
// nullptr. An empty name also yields nullptr, since no row has an empty key. Callers must test the
// result before reading it. The pointer belongs to the table and must not be deleted.
const metricEntry* lookupMetric(std::string_view ddMetric) {
  // Binding by reference matters here: a copy of the map would be destroyed on return, and the
  // pointer handed back would then dangle.
  const MetricTable& table = ddToProm();
  // The std::less<> comparator lets find compare a string_view directly with the stored keys, so
  // no temporary std::string is made. With the default comparator this call would not compile. The
  // search takes a logarithmic number of comparisons.
  auto it = table.find(ddMetric);
  // Map nodes do not move, so the address of the mapped value stays good for as long as the table
  // exists.
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace dashlift::converter
