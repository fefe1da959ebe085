/*
 * Runs a real Prometheus on made-up series so that tests can query it. Start turns the series into
 * OpenMetrics text, has promtool build storage blocks from it, launches the server on a local port
 * and polls until it is ready; the destructor stops it. SharedPrometheus keeps one such server
 * with DefaultSeries for the whole test program, and LoggedQueries reads back from the query log
 * what was asked. The files lie in a temporary folder owned by the server object and live as long
 * as it does.
 */
#include "support/prometheus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace dashlift::testing {
namespace {

constexpr int kSampleMinutes = 50;
constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr int kStartAttempts = 3;

// An empty PATH entry means the current folder, as in a shell. Run and execv need the full path
// found here, since neither searches PATH.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A quote or backslash gets a backslash in front, and a newline becomes a backslash and an n;
// continue keeps the raw newline out, which would split the sample line.
std::string EscapeLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// OpenMetrics text with samples in seconds, each series in time order.
std::string OpenMetrics(const std::vector<Series>& series, int64_t now) {
  std::ostringstream out;
  // OpenMetrics wants the samples of one metric together, while the input may mix metrics, as
  // DefaultSeries does. The pointers refer into series, which outlives this map.
  std::map<std::string, std::vector<const Series*>> by_metric;
  for (const Series& s : series) by_metric[s.metric].push_back(&s);
  for (const auto& [metric, list] : by_metric) {
    for (const Series* s : list) {
      std::string labels;
      for (const auto& [k, v] : s->labels) {
        labels += (labels.empty() ? "" : ",") + k + "=\"" + EscapeLabel(v) + "\"";
      }
      for (int m = kSampleMinutes; m >= 1; --m) {
        // One sample a minute, from 50 minutes ago to 1 minute ago. With value 100 and increment 6
        // the first is 100 and the last 100 + 6 * 49 = 394, a rate of 0.1 per second.
        out << metric << "{" << labels << "} " << s->value + s->increment * (kSampleMinutes - m)
            << " " << now - m * 60 << "\n";
      }
    }
  }
  out << "# EOF\n";
  return out.str();
}

bool Ready(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  auto res = c.Get("/prometheus/-/ready");
  return res && res->status == 200;
}

}  // namespace

std::vector<Series> DefaultSeries() {
  std::vector<Series> s = {
      {"kube_node_info", {{"cluster", "alpha"}, {"node", "node-1"}}, 1},
      {"kube_node_info", {{"cluster", "beta"}, {"node", "node-2"}}, 1},
      {"kube_namespace_status_phase", {{"namespace", "web"}, {"phase", "Active"}}, 1},
      {"kube_namespace_status_phase", {{"namespace", "db"}, {"phase", "Active"}}, 1},
  };
  // Four pods, web-api-0 to db-api-1. The container metrics of a pod carry the same labels, so a
  // query that divides one by another finds its match. Increments are per minute: 600 received
  // bytes make 10 per second.
  for (const char* ns : {"web", "db"}) {
    for (const char* pod : {"api-0", "api-1"}) {
      const std::map<std::string, std::string> labels = {
          {"cluster", "alpha"}, {"namespace", ns}, {"pod", std::string(ns) + "-" + pod},
          {"container", "main"}, {"node", "node-1"}};
      s.push_back({"container_memory_working_set_bytes", labels, 2.5e8});
      s.push_back({"container_cpu_usage_seconds_total", labels, 100, 6});
      s.push_back({"container_network_receive_bytes_total", labels, 1000, 600});
      s.push_back({"container_network_transmit_bytes_total", labels, 1000, 300});
      s.push_back({"kube_pod_container_status_restarts_total", labels, 1, 0});
      s.push_back({"kube_pod_container_resource_requests", labels, 0.5});
      s.push_back({"kube_pod_container_resource_limits", labels, 1});
      s.push_back({"kube_pod_status_phase",
                   {{"namespace", ns}, {"pod", std::string(ns) + "-" + pod}, {"phase", "Running"}},
                   1});
    }
    s.push_back({"kube_deployment_status_replicas_available",
                 {{"namespace", ns}, {"deployment", std::string(ns) + "-api"}}, 2});
    s.push_back({"kube_deployment_spec_replicas",
                 {{"namespace", ns}, {"deployment", std::string(ns) + "-api"}}, 2});
  }
  // What the converted examples query: a production cluster's memory and
  // the kubelet's up series.
  s.push_back({"container_memory_working_set_bytes",
               {{"cluster", "prod"}, {"namespace", "web"}, {"pod", "web-prod-0"},
                {"container", "main"}, {"node", "node-3"}},
               3e8});
  s.push_back({"up", {{"job", "kubelet"}, {"instance", "node-1"}}, 1});
  s.push_back({"up", {{"job", "kubelet"}, {"instance", "node-2"}}, 1});
  for (const char* node : {"node-1", "node-2"}) {
    s.push_back({"kubelet_running_pods", {{"node", node}}, 12});
    s.push_back({"kube_node_status_condition",
                 {{"node", node}, {"condition", "Ready"}, {"status", "true"}}, 1});
    s.push_back({"node_cpu_seconds_total", {{"instance", node}, {"cpu", "0"}, {"mode", "idle"}},
                 1000, 50});
    s.push_back({"node_memory_MemAvailable_bytes", {{"instance", node}}, 4e9});
    s.push_back({"node_memory_MemTotal_bytes", {{"instance", node}}, 8e9});
  }
  return s;
}

// Returns null and fills error on failure. The pointer is the sign of success, as error may hold
// text from an earlier attempt even when a later one works.
std::unique_ptr<PrometheusServer> PrometheusServer::Start(const std::vector<Series>& series,
                                                          std::string* error) {
  const std::string prometheus = FindOnPath("prometheus");
  const std::string promtool = FindOnPath("promtool");
  if (prometheus.empty() || promtool.empty()) {
    *error = "prometheus or promtool not found on PATH";
    return nullptr;
  }
  std::unique_ptr<PrometheusServer> server(new PrometheusServer());
  const TempDir& dir = server->dir_;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const std::string om = dir.Write("series.om", OpenMetrics(series, now));
  const std::string data = dir.File("data");
  RunResult made = Run(promtool, {"tsdb", "create-blocks-from", "openmetrics", om, data});
  if (made.exit_code != 0) {
    *error = "promtool: " + made.err + made.out;
    return nullptr;
  }
  const std::string config =
      dir.Write("prometheus.yml", "global:\n  query_log_file: " + dir.File("queries.log") + "\n");
  const std::string log = dir.File("prometheus.log");

  // Each attempt takes a new port, because another process may grab the one FreePort found before
  // Prometheus listens on it.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    const int port = FreePort();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args = {
        prometheus,
        "--config.file=" + config,
        "--storage.tsdb.path=" + data,
        "--storage.tsdb.retention.time=100y",
        "--web.listen-address=" + addr,
        "--web.route-prefix=/prometheus",
        "--web.external-url=http://" + addr + "/prometheus",
    };
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      // Dies with the test program, even when that one is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers a parent that dies after prctl; this check covers one that died
      // between fork and prctl, when getppid already gives another process.
      if (getppid() != parent) _exit(1);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid < 0) {
      *error = "fork failed";
      return nullptr;
    }
    server->pid_ = pid;
    server->port_ = port;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ready(port)) return server;
      int status;
      // A server that exits early, for instance because the port is taken, ends the wait without
      // using up the 20 seconds. This waitpid also reaps it, so exited must stop the kill below
      // from hitting a pid that may be reused.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // The child is reaped by now; -1 keeps the destructor from signalling that pid.
    server->pid_ = -1;
    *error = "prometheus did not become ready: " + Slurp(log);
  }
  return nullptr;
}

PrometheusServer::~PrometheusServer() {
  // kill with 0 or -1 would signal a whole group of processes, so an object without a child must
  // stop here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // SIGTERM gives Prometheus 5 seconds to shut down, then SIGKILL forces it. The destructor's body
  // runs before dir_ is destroyed, so the folder is removed after the process is gone.
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::string PrometheusServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/prometheus";
}

std::vector<std::string> PrometheusServer::LoggedQueries() const {
  std::vector<std::string> out;
  std::stringstream lines(Slurp(dir_.File("queries.log")));
  std::string line;
  while (std::getline(lines, line)) {
    // A line that is not whole JSON, or has no string at params.query, is skipped; {"params":
    // {"query": "up"}} yields "up".
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    const auto params = entry.find("params");
    if (params == entry.end() || !params->is_object()) continue;
    const auto q = params->find("query");
    if (q != params->end() && q->is_string()) out.push_back(q->get<std::string>());
  }
  return out;
}

bool PrometheusInstalled() {
  return !FindOnPath("prometheus").empty() && !FindOnPath("promtool").empty();
}

bool InCI() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string v = ci;
  // Unset, empty, "false" and "0" mean no; "true" or "1" mean yes.
  return !v.empty() && v != "false" && v != "0";
}

PrometheusServer* SharedPrometheus(std::string* error) {
  static std::unique_ptr<PrometheusServer> server;
  static std::string start_error;
  static bool tried = false;
  if (!tried) {
    // Set before the start, so a failure is remembered and later calls return null with the same
    // text instead of waiting again. The static owns the server; callers must not delete it.
    tried = true;
    server = PrometheusServer::Start(DefaultSeries(), &start_error);
  }
  *error = start_error;
  return server.get();
}

}  // namespace dashlift::testing
