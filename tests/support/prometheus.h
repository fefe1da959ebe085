// A real Prometheus server for the audit tests: started on a free
// 127.0.0.1 port under the prefix /prometheus (where Mimir serves its
// Prometheus-compatible API), with series loaded from OpenMetrics text
// through promtool, data in a scratch folder, stopped by its PID.
#ifndef DASHLIFT_TESTS_SUPPORT_PROMETHEUS_H_
#define DASHLIFT_TESTS_SUPPORT_PROMETHEUS_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace dashlift::testing {

// One series: a metric with labels, a first value and a growth per minute
// (counters grow). Samples are written every minute over the last 50
// minutes, so every one-hour window taken during a test sees them.
struct Series {
  std::string metric;
  std::map<std::string, std::string> labels;
  double value = 1;
  double increment = 0;
};

// Series that the audit looks up (kube_node_info with cluster and node,
// kube_namespace_status_phase with namespace) and that the example
// dashboards query (container memory and CPU per namespace and pod, ...).
std::vector<Series> DefaultSeries();

class PrometheusServer {
 public:
  // Starts a server holding series; nullptr (and *error) on failure.
  static std::unique_ptr<PrometheusServer> Start(const std::vector<Series>& series,
                                                 std::string* error);
  ~PrometheusServer();  // stops the server by its PID
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // Base URL with the /prometheus prefix, as given to --mimir.
  std::string url() const;
  int port() const { return port_; }
  // The "query" of every query that Prometheus evaluated so far, in order
  // (from its query log; queries it refused to parse are not there).
  std::vector<std::string> LoggedQueries() const;

 private:
  PrometheusServer() = default;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Whether prometheus and promtool are on the PATH.
bool PrometheusInstalled();
// Whether the tests run under CI (CI set to anything but "" or "false").
bool InCI();

// One server shared by all tests of a test program, with DefaultSeries();
// started on first use, stopped at exit. nullptr when it cannot start.
PrometheusServer* SharedPrometheus(std::string* error);

}  // namespace dashlift::testing

// In a test body: skips when Prometheus is not installed (outside CI; under
// CI it must be), fails when it does not start, else sets `var`.
#define DASHLIFT_SHARED_PROMETHEUS(var)                                               \
  ::dashlift::testing::PrometheusServer* var = nullptr;                                \
  do {                                                                                 \
    if (!::dashlift::testing::PrometheusInstalled()) {                                 \
      if (::dashlift::testing::InCI()) FAIL() << "prometheus is required under CI";    \
      GTEST_SKIP() << "prometheus is not installed (scripts/install-deps.sh)";         \
    }                                                                                  \
    std::string prom_error_;                                                           \
    var = ::dashlift::testing::SharedPrometheus(&prom_error_);                         \
    if (var == nullptr) FAIL() << "starting prometheus: " << prom_error_;              \
  } while (0)

#endif  // DASHLIFT_TESTS_SUPPORT_PROMETHEUS_H_
