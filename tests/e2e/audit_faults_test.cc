// How audit behaves when its peers misbehave: Grafana refusing, Mimir down
// or slow, and label values that would change a query's meaning.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_grafana.h"
#include "support/process.h"
#include "support/prometheus.h"

namespace dashlift::testing {
namespace {

constexpr const char* kUser = "admin";
constexpr const char* kPass = "faults-secret";

const char kBoard[] = R"js({"uid": "f", "title": "F", "panels": [
  {"id": 1, "title": "Nodes", "type": "stat", "datasource": {"type": "prometheus"},
   "targets": [{"expr": "count(kube_node_info{cluster=~\"$cluster\"})"},
               {"expr": "count(kube_node_info)"}]}]})js";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1)) ++n;
  return n;
}

RunResult Audit(const std::string& grafana, const std::string& mimir,
                std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"audit", "--grafana", grafana, "--mimir", mimir,
                                   "--user", kUser, "--pass", kPass};
  args.insert(args.end(), extra.begin(), extra.end());
  return RunDashlift(args);
}

TEST(AuditFaultsE2E, GrafanaErrorsShowStatusAndMessage) {
  for (int status : {401, 429, 500, 502}) {
    SCOPED_TRACE(status);
    FakeServer grafana([status](const RecordedRequest&) {
      return Reply{status, R"({"message":"refused here"})"};
    });
    const RunResult r = Audit(grafana.url(), grafana.url());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(Has(r.err, "Error: listing dashboards: Grafana API " + std::to_string(status) +
                               R"(: {"message":"refused here"})"))
        << r.err;
  }
  // A refused login on one dashboard is an error line, not an empty board.
  FakeGrafana wrong(kUser, "another-password");
  wrong.AddDashboard("f", "F", {}, kBoard);
  const RunResult one = Audit(wrong.url(), wrong.url(), {"--dashboard", "f"});
  EXPECT_TRUE(Has(one.out, "ERROR fetching dashboard: Grafana API 401: ")) << one.out;
}

TEST(AuditFaultsE2E, LabelValuesAreEscapedInRegexMatchers) {
  DASHLIFT_SHARED_PROMETHEUS(prom);
  FakeGrafana grafana(kUser, kPass);
  grafana.AddDashboard("f", "F", {}, kBoard);
  // Label values from this Mimir hold regex and string syntax; queries go
  // on to the real Prometheus (clusters alpha and beta).
  const int prom_port = prom->port();
  FakeServer mimir([prom_port](const RecordedRequest& r) {
    if (r.path.find("/api/v1/label/cluster/values") != std::string::npos) {
      return Reply{200, R"({"status":"success","data":["alph.","x\"y","b|c"]})"};
    }
    if (r.path.find("/api/v1/label/") != std::string::npos) {
      return Reply{200, R"({"status":"success","data":[]})"};
    }
    httplib::Client c("127.0.0.1", prom_port);
    auto res = c.Get(r.target.c_str());
    return res ? Reply{res->status, res->body} : Reply{502, "no prometheus"};
  });
  const RunResult r = Audit(grafana.url(), mimir.url() + "/prometheus");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Read literally, no value names a cluster that exists: no data, and no
  // parse error from a quote closing the string early.
  EXPECT_TRUE(Has(r.out, "\u25CB  [ 1] Nodes")) << r.out;
  EXPECT_EQ(Count(r.out, "\u2717"), 0u) << r.out;
  bool seen = false;
  for (const RecordedRequest& q : mimir.Requests()) {
    if (q.Param("query").find("cluster=~") == std::string::npos) continue;
    seen = true;
    EXPECT_EQ(q.Param("query"), R"(count(kube_node_info{cluster=~"alph\\.|x\"y|b\\|c"}))");
  }
  EXPECT_TRUE(seen);
}

TEST(AuditFaultsE2E, MimirDownIsReportedOnceAndNotAskedAgain) {
  FakeGrafana grafana(kUser, kPass);
  grafana.AddDashboard("f", "F", {}, kBoard);
  grafana.AddDashboard("g", "G", {}, kBoard);
  const std::string down = "http://127.0.0.1:" + std::to_string(FreePort()) + "/prometheus";
  const RunResult r = Audit(grafana.url(), down);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Count(r.out, "Mimir is not answering: "), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "Couldn't connect"), 1u) << r.out;
  EXPECT_EQ(Count(r.out, "skipped: Mimir is not answering"), 4u) << r.out;
  EXPECT_TRUE(Has(r.out, "Summary: 4 queries | 4 errors | 0 no-data")) << r.out;

  // A gateway's 503 in front of Mimir: one request, then no more.
  FakeServer gateway([](const RecordedRequest&) { return Reply{503, "no healthy upstream"}; });
  const RunResult g = Audit(grafana.url(), gateway.url());
  EXPECT_EQ(gateway.Requests().size(), 1u);
  EXPECT_TRUE(Has(g.out, "Mimir is not answering: HTTP 503: no healthy upstream")) << g.out;
}

TEST(AuditFaultsE2E, TheRunEndsAtItsDeadline) {
  FakeGrafana grafana(kUser, kPass);
  grafana.AddDashboard("f", "F", {}, kBoard);
  FakeServer slow([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return Reply{200, R"({"status":"success","data":[]})"};
  });
  const RunResult r = Audit(grafana.url(), slow.url(), {"--deadline", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "stopped early: the audit's 1 s deadline passed")) << r.err;
  EXPECT_TRUE(Has(r.out, "Summary: 0 queries")) << r.out;
  EXPECT_LE(slow.Requests().size(), 1u);

  const RunResult alerts = RunDashlift({"audit-alerts", "--grafana", slow.url(), "--mimir",
                                        slow.url(), "--deadline", "1"});
  EXPECT_EQ(alerts.exit_code, 1);
  EXPECT_TRUE(Has(alerts.err, "deadline")) << alerts.err;
}

}  // namespace
}  // namespace dashlift::testing
