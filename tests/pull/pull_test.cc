#include "pull/pull.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "net/http.h"
#include "pull/manifest.h"
#include "support/fake_datadog.h"
#include "support/process.h"

namespace dashlift::pull {
namespace {

using namespace std::chrono_literals;
using testing::FakeDatadog;
using testing::Slurp;
using testing::TempDir;

const char kAPIKey[] = "0123456789abcdef0123456789abcdef";
const char kAppKey[] = "fedcba9876543210fedcba9876543210fedcba98";

// Real HTTP to the fake; waits only move a virtual clock.
struct Virtual {
  std::mutex mu;
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  int sleeps = 0;
  Clock clock() {
    return Clock{[this] {
                   std::lock_guard<std::mutex> l(mu);
                   return t;
                 },
                 [this](std::chrono::milliseconds d) {
                   std::lock_guard<std::mutex> l(mu);
                   t += d;
                   ++sleeps;
                 }};
  }
};

// A dashboard as Datadog exports it, laid out with odd spacing so that a
// re-serialised copy would differ from what was served.
std::string DashboardBody(const std::string& id, const std::string& title, int version,
                          const std::vector<std::string>& tags = {}) {
  return "{\"id\":\"" + id + "\",  \"title\": \"" + title + "\",\"layout_type\":\"ordered\"," +
         "\"tags\":" + nlohmann::json(tags).dump() + ",\"modified_at\":\"2025-01-0" +
         std::to_string(version) + "T00:00:00.000Z\",\"widgets\":[{\"definition\":{\"type\":\"note\"," +
         "\"content\":\"v" + std::to_string(version) + " \\u00e9\"}}]}";
}

std::string MonitorBody(long long id, const std::string& name, int version,
                        const std::string& team = "") {
  std::string tags = team.empty() ? "[]" : "[\"team:" + team + "\",\"env:prod\"]";
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"type\":\"metric alert\"," +
         "\"query\":\"avg(last_5m):avg:system.cpu.user{*} > " + std::to_string(90 + version) +
         "\",\"message\":\"hi\",\"tags\":" + tags + ",\"modified\":\"2025-01-0" +
         std::to_string(version) + "T00:00:00.000Z\",\"options\":{\"thresholds\":{\"critical\":" +
         std::to_string(90 + version) + "}}}";
}

class PullTest : public ::testing::Test {
 protected:
  PullTest() : dd_(kAPIKey, kAppKey) {}

  StatusOr<Summary> Run(Options o, std::string* out = nullptr, std::string* err = nullptr,
                        std::chrono::milliseconds timeout = 10s) {
    ClientOptions co;
    co.baseURL = dd_.url();
    co.apiKey = kAPIKey;
    co.appKey = kAppKey;
    co.timeout = timeout;
    Client c(co, net::Do, clock_.clock());
    if (o.dir.empty()) o.dir = dir_.path();
    std::ostringstream o1, o2;
    StatusOr<Summary> s = Pull(c, o, o1, o2);
    if (out) *out = o1.str();
    if (err) *err = o2.str();
    return s;
  }

  std::string File(const std::string& rel) const { return Slurp(dir_.File(rel)); }

  FakeDatadog dd_;
  Virtual clock_;
  TempDir dir_;
};

TEST_F(PullTest, FilesAreWhatWasServedAndTheManifestDescribesThem) {
  dd_.PutDashboard("abc-def-ghi", "Web / Latency", DashboardBody("abc-def-ghi", "Web / Latency", 1, {"team:web"}),
                   "2025-01-01T00:00:00.000Z");
  dd_.PutDashboard("xyz-123-456", "Database", DashboardBody("xyz-123-456", "Database", 1),
                   "2025-01-01T00:00:00.000Z");
  dd_.PutList(11, "Production", {"abc-def-ghi"});
  dd_.PutList(12, "Web team", {"abc-def-ghi"});
  for (long long id = 1; id <= 250; ++id) dd_.PutMonitor(id, MonitorBody(id, "Monitor " + std::to_string(id), 1, "web"));
  dd_.InjectEvery(3, 5, 1);

  std::string out, err;
  StatusOr<Summary> s = Run(Options{}, &out, &err);
  ASSERT_TRUE(s.ok()) << s.status().message() << "\n" << err;
  EXPECT_EQ(out, "pulled 252 new, 0 changed, 0 unchanged, 0 failed\n");
  EXPECT_GE(dd_.Injected(), 3);
  EXPECT_EQ(dd_.BadKeys(), 0);
  EXPECT_GT(clock_.sleeps, 0);

  EXPECT_EQ(File("dashboards/web-latency--abc-def-ghi.json"),
            DashboardBody("abc-def-ghi", "Web / Latency", 1, {"team:web"}));
  EXPECT_EQ(File("monitors/monitor-17--17.json"), MonitorBody(17, "Monitor 17", 1, "web"));
  // Three pages of monitors: 100, 100 and the short one.
  EXPECT_EQ(dd_.Served("/api/v1/monitor"), 3);

  StatusOr<Manifest> m = LoadManifest(dir_.File("manifest.json"));
  ASSERT_TRUE(m.ok()) << m.status().message();
  ASSERT_EQ(m->entries.size(), 252u);
  std::set<std::string> files;
  for (const Entry& e : m->entries) {
    EXPECT_TRUE(files.insert(e.file).second) << e.file;
    EXPECT_EQ(e.sha256, Sha256Hex(File(e.file))) << e.file;
    if (e.id == "abc-def-ghi") {
      EXPECT_EQ(e.kind, "dashboard");
      EXPECT_EQ(e.title, "Web / Latency");
      EXPECT_EQ(e.modifiedAt, "2025-01-01T00:00:00.000Z");
      EXPECT_EQ(e.lists, (std::vector<std::string>{"Production", "Web team"}));
      EXPECT_EQ(e.tags, (std::vector<std::string>{"team:web"}));
    }
    if (e.id == "17") {
      EXPECT_EQ(e.tags, (std::vector<std::string>{"team:web", "env:prod"}));
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.File("monitors")),
                          std::filesystem::directory_iterator()),
            250);
}

TEST_F(PullTest, ASecondPullWritesOnlyWhatChanged) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "aaa-bbb-00" + std::to_string(i);
    const std::string title = "Board " + std::to_string(i);
    dd_.PutDashboard(id, title, DashboardBody(id, title, 1), "2025-01-01");
  }
  for (long long id = 1; id <= 5; ++id) dd_.PutMonitor(id, MonitorBody(id, "M", 1));
  ASSERT_TRUE(Run(Options{}).ok());
  const int fetchedBefore = dd_.Served("/api/v1/dashboard/aaa-bbb-001");

  dd_.PutDashboard("aaa-bbb-002", "Board 2", DashboardBody("aaa-bbb-002", "Board 2", 2), "2025-01-02");
  // The same modified_at but other bytes: found by content.
  dd_.PutMonitor(3, MonitorBody(3, "M", 2));
  std::string out;
  StatusOr<Summary> s = Run(Options{}, &out);
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(out, "pulled 0 new, 2 changed, 8 unchanged, 0 failed\n");
  // Unchanged by modified_at: not fetched again.
  EXPECT_EQ(dd_.Served("/api/v1/dashboard/aaa-bbb-001"), fetchedBefore);
  EXPECT_EQ(File("dashboards/board-2--aaa-bbb-002.json"), DashboardBody("aaa-bbb-002", "Board 2", 2));
  EXPECT_EQ(File("monitors/m--3.json"), MonitorBody(3, "M", 2));

  // A file edited by hand is put back even though modified_at agrees.
  dir_.Write("dashboards/board-1--aaa-bbb-001.json", "edited");
  ASSERT_TRUE(Run(Options{}, &out).ok());
  EXPECT_EQ(out, "pulled 0 new, 1 changed, 9 unchanged, 0 failed\n");
  EXPECT_EQ(File("dashboards/board-1--aaa-bbb-001.json"), DashboardBody("aaa-bbb-001", "Board 1", 1));
}

TEST_F(PullTest, NothingIsRemovedUnlessPruned) {
  dd_.PutDashboard("aaa-bbb-001", "One", DashboardBody("aaa-bbb-001", "One", 1), "1");
  dd_.PutDashboard("aaa-bbb-002", "Two", DashboardBody("aaa-bbb-002", "Two", 1), "1");
  ASSERT_TRUE(Run(Options{}).ok());
  dd_.RemoveDashboard("aaa-bbb-002");
  ASSERT_TRUE(Run(Options{}).ok());
  EXPECT_TRUE(testing::Exists(dir_.File("dashboards/two--aaa-bbb-002.json")));
  EXPECT_EQ(LoadManifest(dir_.File("manifest.json"))->entries.size(), 2u);

  // Monitors failing to list do not let a prune take anything.
  Options o;
  o.prune = true;
  std::string out;
  ASSERT_TRUE(Run(o, &out).ok());
  EXPECT_FALSE(testing::Exists(dir_.File("dashboards/two--aaa-bbb-002.json")));
  EXPECT_TRUE(testing::Exists(dir_.File("dashboards/one--aaa-bbb-001.json")));
  EXPECT_NE(out.find("removed dashboards/two--aaa-bbb-002.json"), std::string::npos) << out;
  EXPECT_EQ(LoadManifest(dir_.File("manifest.json"))->entries.size(), 1u);
}

TEST_F(PullTest, AFailureIsReportedAndTheRestGoesOn) {
  dd_.PutDashboard("aaa-bbb-001", "One", DashboardBody("aaa-bbb-001", "One", 1), "1");
  dd_.PutDashboard("aaa-bbb-002", "Slow", DashboardBody("aaa-bbb-002", "Slow", 1), "1");
  dd_.PutMonitor(1, MonitorBody(1, "M", 1));
  dd_.ForbidMonitors();
  // Slower than the time-out on every try.
  dd_.SlowPath("/api/v1/dashboard/aaa-bbb-002", 1500ms);
  std::string out, err;
  // Room enough for the other answers on a loaded machine.
  StatusOr<Summary> s = Run(Options{}, &out, &err, 500ms);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(out, "pulled 1 new, 0 changed, 0 unchanged, 2 failed\n");
  EXPECT_NE(err.find("lacks the monitors_read permission"), std::string::npos) << err;
  EXPECT_NE(err.find("dashboard aaa-bbb-002 (Slow): GET /api/v1/dashboard/aaa-bbb-002: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("timed out"), std::string::npos) << err;
  EXPECT_TRUE(testing::Exists(dir_.File("dashboards/one--aaa-bbb-001.json")));
  EXPECT_EQ(err.find(kAPIKey), std::string::npos);
}

TEST_F(PullTest, OneKindAndFilters) {
  dd_.PutDashboard("aaa-bbb-001", "Payments latency", DashboardBody("aaa-bbb-001", "Payments latency", 1, {"team:pay"}), "1");
  dd_.PutDashboard("aaa-bbb-002", "Payments errors", DashboardBody("aaa-bbb-002", "Payments errors", 1), "1");
  dd_.PutDashboard("aaa-bbb-003", "Search", DashboardBody("aaa-bbb-003", "S", 1, {"team:pay"}), "1");
  dd_.PutMonitor(1, MonitorBody(1, "Payments down", 1, "pay"));
  Options o;
  o.monitors = false;
  o.filters = {"PAYMENTS", "tag:team:pay"};
  std::string out;
  ASSERT_TRUE(Run(o, &out).ok());
  EXPECT_EQ(out, "pulled 1 new, 0 changed, 0 unchanged, 0 failed\n");
  EXPECT_EQ(dd_.Served("/api/v1/monitor"), 0);
  // The title filter spares the fetch of "Search".
  EXPECT_EQ(dd_.Served("/api/v1/dashboard/aaa-bbb-003"), 0);
}

TEST(PullPartsTest, FileNames) {
  EXPECT_EQ(FileName("Web / Latency (p99)", "abc-def-ghi"), "web-latency-p99--abc-def-ghi.json");
  EXPECT_EQ(FileName("", "123"), "untitled--123.json");
  EXPECT_EQ(FileName("x", "../../etc"), "x--______etc.json");
  EXPECT_EQ(FileName(std::string(100, 'a'), "1"), std::string(60, 'a') + "--1.json");
}

TEST(PullPartsTest, ArrayElementsKeepTheirBytes) {
  const std::string text = " [ {\"a\": \"x,]}\\\"\" , \"b\":[1, {}]} ,\n7,\"s\" ,[] ]\n";
  StatusOr<std::vector<std::string_view>> e = ArrayElements(text);
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(*e, (std::vector<std::string_view>{"{\"a\": \"x,]}\\\"\" , \"b\":[1, {}]}", "7", "\"s\"", "[]"}));
  EXPECT_TRUE(ArrayElements("[]")->empty());
  EXPECT_FALSE(ArrayElements("{\"a\":1}").ok());
  EXPECT_FALSE(ArrayElements("[1,").ok());
}

TEST(PullPartsTest, Filters) {
  const std::vector<std::string> tags = {"team:web", "env:prod"};
  EXPECT_TRUE(Matches({}, "Anything", {}));
  EXPECT_TRUE(Matches({"latency"}, "Web Latency", tags));
  EXPECT_FALSE(Matches({"errors"}, "Web Latency", tags));
  EXPECT_TRUE(Matches({"tag:TEAM:web", "web"}, "Web Latency", tags));
  EXPECT_FALSE(Matches({"tag:team:db"}, "Web Latency", tags));
  EXPECT_FALSE(Matches({"tag:team"}, "Web Latency", tags));
}

TEST(PullPartsTest, FoldersFromTheManifest) {
  TempDir d;
  Manifest m;
  m.entries.push_back({"dashboard", "a", "A", "", {"Prod", "Web"}, {}, "dashboards/a--a.json", ""});
  m.entries.push_back({"dashboard", "b", "B", "", {}, {}, "dashboards/b--b.json", ""});
  m.entries.push_back({"monitor", "1", "M", "", {}, {"env:x", "team:payments"}, "monitors/m--1.json", ""});
  const std::string path = d.Write("manifest.json", WriteManifest(m));
  StatusOr<Folders> f = Folders::Load(path);
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->DashboardFolder("/x/a--a.json"), "Prod");
  EXPECT_EQ(f->DashboardFolder("out/a--a_grafana.json"), "Prod");
  EXPECT_EQ(f->DashboardFolder("b--b.json"), "");
  EXPECT_EQ(f->DashboardFolder("zzz.json"), "");
  EXPECT_EQ(f->MonitorFolder("m--1_grafana.yaml"), "payments");
  EXPECT_FALSE(Folders::Load(d.Write("bad.json", "{\"x\":1}")).ok());
}

}  // namespace
}  // namespace dashlift::pull
