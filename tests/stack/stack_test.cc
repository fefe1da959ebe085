// The corpus dashboards and monitors of the integrations the test stack runs
// (scripts/stack/), converted with no mapping file and checked against the
// real Prometheus that scrapes them: audit and audit-alerts through a fake
// Grafana, and the Prometheus rule files loaded into that Prometheus.
//
// Runs under scripts/stack/e2e.sh, which starts the stack, loads it and
// points DASHLIFT_STACK_ENV at its stack.env; without it the test skips.
// DASHLIFT_STACK_MIN_DATA (a percentage) asserts the share of translated
// targets that return data; unset, the share is only printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "support/fake_grafana.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUser = "admin";
constexpr const char* kPass = "stack-secret";
const std::string kOK = "\u2713", kNoData = "\u25CB", kErr = "\u2717";

// Integration, then the corpus file-name prefixes of its exports.
struct integration {
  std::string name;
  std::vector<std::string> prefixes;
};
const std::vector<integration> kIntegrations = {
    {"system/node", {"disk__", "system__"}}, {"redis", {"redisdb__"}},
    {"mysql", {"mysql__"}},                  {"postgres", {"postgres__"}},
    {"nginx", {"nginx__"}},                  {"haproxy", {"haproxy__"}},
    {"rabbitmq", {"rabbitmq__"}},            {"etcd", {"etcd__"}},
    {"apache", {"apache__"}},                {"bind", {"bind9__"}},
};

// Rules whose condition the load makes true (scripts/stack/load.sh): the
// monitor file and a part of the rule's name.
const std::vector<std::pair<std::string, std::string>> kMustFire = {
    {"rabbitmq__message_ready.json", "ready"},               // queue dashlift-ready keeps its messages
    {"haproxy__haproxy_frontend_2xx_response_low.json", ""},  // one client of three gets 404s
    {"haproxy__haproxy_backend_2xx_response_low.json", ""},   // nginx answers those 404s
};
// Those of them the converter leaves a TODO today, with the reason: once
// translated, they must fire (and this entry goes).
const std::map<std::string, std::string> kMustFireUntranslated = {
    {"rabbitmq__message_ready.json", "its query has no space aggregator (a parse TODO)"},
};

// Why a dashboard target that translated has no data on this stack, where
// the cause is the stack's, not the translation's: a pattern of the query
// and the cause. A target with no data and none of these fails the test.
const std::vector<std::pair<std::string, std::string>> kNoDataCauses = {
    {R"((container|kube_pod)_[a-z_]+\{)", "Kubernetes series (cAdvisor, kube-state-metrics): no Kubernetes here"},
    {R"(\{[^}]*(namespace|service)=)", "filters on a Kubernetes tag (kube_namespace, kube_service): no Kubernetes here"},
    {R"(redis_memory_max_bytes.*!= 0)",
     "redis runs without maxmemory (0, no limit): Datadog shows no value where it divides by 0"},
    {R"(mysql_global_status_innodb_os_log_fsyncs)",
     "MariaDB 10.11 has no Innodb_os_log_fsyncs status (MySQL has; Datadog reads the same status)"},
    {R"(nginxplus_[a-z_]+)", "the NGINX Plus API: the stack runs nginx open source (stub_status)"},
    {R"(etcd_network_peer_[a-z_]+)", "peer traffic: the stack's etcd is a single member, with no peers"},
};
// Dashboards of software the stack cannot run, left out of the tally (their
// targets would count as no data): the file and why.
const std::map<std::string, std::string> kNotOnStack = {
    {"nginx__plus_overview.json", "NGINX Plus only (commercial); the stack runs nginx open source"},
};
// The same for a monitor's rule, by a pattern of its title.
const std::vector<std::pair<std::string, std::string>> kAlertNoDataCauses = {
    {R"(\[MySQL\] Replication)", "replication not running: the stack's MariaDB has no replica"},
    {R"(\[Redis\] High memory consumption)",
     "redis runs without maxmemory (0, no limit): Datadog shows no value where it divides by 0"},
};

// Monitors whose condition also holds on the stack, by its nature: any other
// rule that fires is a wrong translation (its condition is false here).
const std::set<std::string> kTrueOnStack = {
    "rabbitmq__consumers_at_zero.json",  // the load's queues have no consumer
};

std::map<std::string, std::string> ReadEnv(const std::string& path) {
  std::map<std::string, std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// GET or POST against the stack's Prometheus (PROM_URL ends in /prometheus).
struct prometheus {
  std::string host;
  int port = 0;
  std::string prefix;

  explicit prometheus(const std::string& url) {
    static const RE2 re(R"(http://([^:/]+):(\d+)(/.*)?)");
    std::string p;
    EXPECT_TRUE(RE2::FullMatch(url, re, &host, &port, &p)) << url;
    prefix = p;
  }
  json Get(const std::string& path, const httplib::Params& params = {}) const {
    httplib::Client c(host, port);
    c.set_read_timeout(20);
    auto res = c.Get((prefix + path).c_str(), params, httplib::Headers{});
    if (!res || res->status != 200) return json();
    return json::parse(res->body, nullptr, false);
  }
  bool Reload() const {
    httplib::Client c(host, port);
    auto res = c.Post((prefix + "/-/reload").c_str());
    return res && res->status == 200;
  }
  // The result vector of an instant query; null when it failed.
  json Instant(const std::string& expr) const {
    const json r = Get("/api/v1/query", {{"query", expr}});
    if (!r.is_object() || r.value("status", "") != "success") return json();
    return r["data"]["result"];
  }
};

bool StartsWithAny(const std::string& name, const std::vector<std::string>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return name.rfind(p, 0) == 0; });
}

std::vector<fs::path> CorpusFiles(const std::string& sub, const integration& in) {
  std::vector<fs::path> out;
  for (const fs::path& p : AcceptedCorpusFiles(sub)) {
    if (StartsWithAny(p.filename().string(), in.prefixes)) out.push_back(p);
  }
  return out;
}

bool IsTodo(const std::string& expr) {
  return expr.empty() || expr.rfind("#", 0) == 0 || expr.find("TODO") != std::string::npos;
}

// The non-TODO expressions of a dashboard in the order audit runs them.
void CollectExprs(const json& panels, std::vector<std::string>* exprs, int* todos) {
  if (!panels.is_array()) return;
  for (const json& p : panels) {
    if (p.contains("panels")) CollectExprs(p["panels"], exprs, todos);
    if (!p.contains("targets") || !p["targets"].is_array()) continue;
    for (const json& t : p["targets"]) {
      const std::string e = t.value("expr", "");
      if (IsTodo(e)) {
        ++*todos;
      } else {
        exprs->push_back(e);
      }
    }
  }
}

// The marks of audit's report lines ("  ✓  ..."), in order.
std::vector<std::string> Marks(const std::string& out) {
  std::vector<std::string> marks;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const std::string& m : {kOK, kNoData, kErr}) {
      if (line.rfind("  " + m + "  ", 0) == 0) marks.push_back(m);
    }
  }
  return marks;
}

// The metric names a PromQL expression reads: its identifiers outside
// strings, label lists, ranges and grouping clauses that are not functions or
// keywords.
std::set<std::string> MetricNames(std::string expr) {
  static const RE2 strings(R"re("(?:[^"\\]|\\.)*")re");
  static const RE2 braces(R"(\{[^{}]*\}|\[[^\[\]]*\])");
  static const RE2 clauses(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^()]*\))");
  static const RE2 ident(R"((\$?[a-zA-Z_:][a-zA-Z0-9_:]*)(\s*\()?)");
  static const std::set<std::string> keywords = {"bool", "offset", "or", "and", "unless", "by",
                                                 "without", "on", "ignoring"};
  RE2::GlobalReplace(&expr, strings, "\"\"");
  RE2::GlobalReplace(&expr, braces, " ");
  RE2::GlobalReplace(&expr, clauses, " ");
  static const RE2 numbers(R"(\boffset\s+\S+|\b[0-9][0-9a-zA-Z_.]*)");
  RE2::GlobalReplace(&expr, numbers, " ");
  std::set<std::string> names;
  re2::StringPiece in(expr);
  std::string name, call;
  while (RE2::FindAndConsume(&in, ident, &name, &call)) {
    if (call.empty() && !keywords.count(name) && name[0] != '$' && name.rfind("dashlift:", 0) != 0) {
      names.insert(name);
    }
  }
  return names;
}

// Why a query that parsed found nothing: the metric names it reads that
// Prometheus has no series of, or else its labels and values.
std::string NoDataReason(const prometheus& prom, const std::string& expr) {
  const std::set<std::string> names = MetricNames(expr);
  std::string missing;
  for (const std::string& n : names) {
    const json r = prom.Instant("count({__name__=\"" + n + "\"})");
    if (r.is_array() && r.empty()) missing += (missing.empty() ? "" : ", ") + n;
  }
  if (!missing.empty()) return "no series of " + missing;
  if (names.empty()) return "no metric name found";
  return "series exist; its labels, values or arithmetic select none";
}

// The stack's cause of a target without data (kNoDataCauses); empty when
// none is known.
std::string NoDataCause(const std::string& expr) {
  for (const auto& [pattern, cause] : kNoDataCauses) {
    if (RE2::PartialMatch(expr, RE2(pattern))) return cause;
  }
  return "";
}

struct tally {
  int targets = 0, translated = 0, ok = 0, noData = 0, errors = 0;
  std::vector<std::string> noDataReasons, errorLines;
  void Add(const tally& o) {
    targets += o.targets;
    translated += o.translated;
    ok += o.ok;
    noData += o.noData;
    errors += o.errors;
  }
};

std::string Row(const std::string& name, const tally& t) {
  char buf[160];
  const double pct = t.translated == 0 ? 0 : 100.0 * t.ok / t.translated;
  std::snprintf(buf, sizeof buf, "%-13s %8d %10d %6d %8d %7d %7.1f%%\n", name.c_str(), t.targets,
                t.translated, t.ok, t.noData, t.errors, pct);
  return buf;
}

class StackE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("DASHLIFT_STACK_ENV");
    if (env == nullptr || *env == '\0') {
      GTEST_SKIP() << "needs the test stack: run by scripts/stack/e2e.sh (make test)";
    }
    if (!Exists(CorpusDir())) GTEST_SKIP() << "corpus absent at " << CorpusDir();
    env_ = ReadEnv(env);
    ASSERT_FALSE(env_["PROM_URL"].empty()) << "no PROM_URL in " << env;
  }
  std::map<std::string, std::string> env_;
};

TEST_F(StackE2E, CorpusAgainstTheRealStack) {
  const prometheus prom(env_["PROM_URL"]);
  const std::string mimir = env_["PROM_URL"];
  TempDir tmp;
  FakeGrafana grafana(kUser, kPass);
  const std::vector<std::string> conn = {"--grafana", grafana.url(), "--mimir", mimir,
                                         "--user",    kUser,         "--pass",  kPass};
  const fs::path rulesDir = fs::path(env_["STACK_DIR"]) / "rules";

  std::map<std::string, tally> dashTally, alertTally;
  std::map<std::string, std::string> ruleFileOf;  // prometheus rule name -> monitor file
  std::string report;

  for (const integration& in : kIntegrations) {
    tally& d = dashTally[in.name];
    // Dashboards: convert each, serve it, audit it alone.
    for (const fs::path& f : CorpusFiles("dashboards", in)) {
      if (const auto skip = kNotOnStack.find(f.filename().string()); skip != kNotOnStack.end()) {
        report += "not on this stack, not counted: " + skip->first + " (" + skip->second + ")\n";
        continue;
      }
      const std::string out = (fs::path(tmp.path()) / f.filename()).string();
      const RunResult c = RunDashlift({"convert", f.string(), "-o", out});
      ASSERT_EQ(c.exit_code, 0) << f << ": " << c.err;
      const json board = json::parse(Slurp(out), nullptr, false);
      ASSERT_TRUE(board.is_object()) << out;
      const std::string uid = board.value("uid", f.stem().string());
      std::vector<std::string> exprs;
      int todos = 0;
      CollectExprs(board["panels"], &exprs, &todos);
      d.targets += static_cast<int>(exprs.size()) + todos;
      d.translated += static_cast<int>(exprs.size());
      grafana.AddDashboard(uid, board.value("title", uid), {}, board.dump());
      std::vector<std::string> args = {"audit", "--dashboard", uid};
      args.insert(args.end(), conn.begin(), conn.end());
      const RunResult a = RunDashlift(args);
      ASSERT_EQ(a.exit_code, 0) << f << ": " << a.err;
      const std::vector<std::string> marks = Marks(a.out);
      EXPECT_EQ(marks.size(), exprs.size()) << f << "\n" << a.out;
      for (size_t i = 0; i < marks.size(); ++i) {
        const std::string expr = i < exprs.size() ? exprs[i] : "?";
        if (marks[i] == kOK) ++d.ok;
        if (marks[i] == kNoData) {
          ++d.noData;
          const std::string cause = NoDataCause(expr);
          d.noDataReasons.push_back(f.filename().string() + ": " +
                                    (cause.empty() ? "UNEXPLAINED" : cause) + "; " +
                                    NoDataReason(prom, expr) + "\n      " + expr);
          EXPECT_NE(cause, "") << f << ": no data, and no cause of the stack's explains it ("
                               << NoDataReason(prom, expr) << "): " << expr;
        }
        if (marks[i] == kErr) {
          ++d.errors;
          d.errorLines.push_back(f.filename().string() + ": " + expr);
        }
      }
    }

    // Monitors: Grafana rules for audit-alerts, Prometheus rule files for the
    // stack's Prometheus.
    tally& r = alertTally[in.name];
    json rules = json::array();
    for (const fs::path& f : CorpusFiles("monitors", in)) {
      const std::string apiOut = (fs::path(tmp.path()) / f.filename()).string();
      RunResult c = RunDashlift({"convert-alerts", f.string(), "-o", apiOut});
      ASSERT_EQ(c.exit_code, 0) << f << ": " << c.err;
      const json converted = json::parse(Slurp(apiOut), nullptr, false);
      ASSERT_TRUE(converted.is_array()) << apiOut;
      for (const json& rule : converted) {
        ++r.targets;
        std::string expr;
        for (const json& q : rule.value("data", json::array())) {
          if (q.value("refId", "") == "A" && q["model"].is_object()) expr = q["model"].value("expr", "");
        }
        const bool todo = rule.contains("annotations") && rule["annotations"].contains("todo");
        if (!todo && !IsTodo(expr)) ++r.translated;
        rules.push_back(rule);
      }
      const fs::path promDir = fs::path(tmp.path()) / ("prom-" + f.stem().string());
      fs::create_directories(promDir);
      const fs::path copy = promDir / f.filename();
      fs::copy_file(f, copy);
      RunOptions inDir;
      inDir.cwd = promDir.string();
      c = RunDashlift({"convert-alerts", copy.filename().string(), "--format", "prometheus"}, inDir);
      ASSERT_EQ(c.exit_code, 0) << f << ": " << c.err;
      for (const fs::directory_entry& e : fs::directory_iterator(promDir)) {
        if (e.path().extension() != ".yaml") continue;
        // Evaluated every 5 s and without a for: wait, so a rule fires within
        // the test; the conditions are as converted.
        std::string text = Slurp(e.path().string());
        RE2::GlobalReplace(&text, R"re((?m)^(\s+)interval: "[^"]*")re", R"(\1interval: "5s")");
        RE2::GlobalReplace(&text, R"re((?m)^(\s+)for: "[^"]*")re", R"(\1for: "0s")");
        const fs::path dest = rulesDir / (e.path().stem().string() + ".yml");
        std::ofstream(dest) << text;
        static const RE2 reAlert(R"re((?m)^\s+- alert: "((?:[^"\\]|\\.)*)")re");
        re2::StringPiece s(text);
        std::string name;
        while (RE2::FindAndConsume(&s, reAlert, &name)) ruleFileOf[name] = f.filename().string();
      }
    }
    if (!rules.empty()) {
      grafana.SetRules(rules.dump());
      std::vector<std::string> args = {"audit-alerts"};
      args.insert(args.end(), conn.begin(), conn.end());
      const RunResult a = RunDashlift(args);
      ASSERT_EQ(a.exit_code, 0) << in.name << ": " << a.err;
      for (const std::string& m : Marks(a.out)) {
        if (m == kOK) ++r.ok;
        if (m == kNoData) ++r.noData;
        if (m == kErr) ++r.errors;
      }
      std::istringstream lines(a.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("  " + kNoData + "  ", 0) == 0) {
          std::string cause;
          for (const auto& [pattern, why] : kAlertNoDataCauses) {
            if (RE2::PartialMatch(line, RE2(pattern))) cause = why;
          }
          r.noDataReasons.push_back(line.substr(2) + " (" + (cause.empty() ? "UNEXPLAINED" : cause) + ")");
          EXPECT_NE(cause, "") << in.name << ": a rule without data, and no cause of the stack's explains it: "
                               << line;
        }
        if (line.rfind("  " + kErr + "  ", 0) == 0) r.errorLines.push_back(line.substr(2));
      }
    }
  }

  // The rule files in Prometheus: loaded, then evaluated at least once, and
  // given until a deadline for the rules the load makes true to fire (their
  // rates need a few evaluations to cross the threshold).
  ASSERT_TRUE(prom.Reload()) << "POST /-/reload refused";
  json groups;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto fireDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto mustFireActive = [&](const json& gs) {
    std::set<std::string> on;
    for (const json& g : gs) {
      for (const json& rule : g["rules"]) {
        if (rule.value("type", "") == "alerting" && rule.value("state", "") != "inactive") {
          on.insert(ruleFileOf[rule.value("name", "")]);
        }
      }
    }
    for (const auto& [file, part] : kMustFire) {
      const bool translated =
          std::any_of(ruleFileOf.begin(), ruleFileOf.end(), [&](const auto& nf) {
            return nf.second == file && nf.first.find(part) != std::string::npos;
          });
      if (translated && !on.count(file)) return false;
    }
    return true;
  };
  size_t ruleCount = 0;
  for (;;) {
    const json r = prom.Get("/api/v1/rules");
    groups = r.is_object() ? r["data"]["groups"] : json::array();
    bool evaluated = true;
    ruleCount = 0;
    for (const json& g : groups) {
      for (const json& rule : g["rules"]) {
        ++ruleCount;
        if (rule.value("lastEvaluation", "").rfind("0001-", 0) == 0) evaluated = false;
      }
    }
    if (evaluated &&
        (mustFireActive(groups) || std::chrono::steady_clock::now() > fireDeadline)) {
      break;
    }
    if (!evaluated) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rules not evaluated within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  int ruleErrors = 0, active = 0, alerting = 0;
  std::string ruleLines;
  std::set<std::string> activeFiles;
  for (const json& g : groups) {
    for (const json& rule : g["rules"]) {
      if (rule.value("health", "") == "err") {
        ++ruleErrors;
        ruleLines += "  rule error: " + rule.value("name", "") + ": " + rule.value("lastError", "") + "\n";
      }
      if (rule.value("type", "") != "alerting") continue;
      ++alerting;
      const std::string state = rule.value("state", "");
      const json now = prom.Instant(rule.value("query", ""));
      const bool conditionTrue = now.is_array() && !now.empty();
      if (state != "inactive") {
        ++active;
        activeFiles.insert(ruleFileOf[rule.value("name", "")]);
        const std::string file = ruleFileOf[rule.value("name", "")];
        ruleLines += "  " + state + ": " + rule.value("name", "") + " (" + file + ")\n";
        const bool expected = kTrueOnStack.count(file) > 0 ||
                              std::any_of(kMustFire.begin(), kMustFire.end(),
                                          [&](const auto& m) { return m.first == file; });
        EXPECT_TRUE(expected) << rule.value("name", "") << " (" << file
                              << ") fires, but its monitor's condition is false on the stack";
        // A rule fires only while its condition holds.
        EXPECT_TRUE(conditionTrue) << rule.value("name", "") << " is " << state
                                   << " but its condition is false: " << rule.value("query", "");
      }
    }
  }
  EXPECT_EQ(ruleErrors, 0) << ruleLines;

  // The table.
  report += "\nDashboards (audit)\n";
  report += "integration    targets translated     ok  no data  errors    data\n";
  tally dashTotal, alertTotal;
  for (const integration& in : kIntegrations) {
    report += Row(in.name, dashTally[in.name]);
    dashTotal.Add(dashTally[in.name]);
  }
  report += Row("total", dashTotal);
  report += "\nMonitors (audit-alerts)\n";
  report += "integration    targets translated     ok  no data  errors    data\n";
  for (const integration& in : kIntegrations) {
    report += Row(in.name, alertTally[in.name]);
    alertTotal.Add(alertTally[in.name]);
  }
  report += Row("total", alertTotal);
  report += "\nRules in Prometheus: " + std::to_string(ruleCount) + " (" + std::to_string(alerting) +
            " alerting), " + std::to_string(active) + " active, " + std::to_string(ruleErrors) +
            " with errors\n" + ruleLines;
  report += "\nNo data, with the reason:\n";
  for (const integration& in : kIntegrations) {
    for (const std::string& s : dashTally[in.name].noDataReasons) report += "  [" + in.name + "] " + s + "\n";
    for (const std::string& s : alertTally[in.name].noDataReasons) report += "  [" + in.name + "] " + s + "\n";
  }
  std::string errors;
  for (const integration& in : kIntegrations) {
    for (const std::string& s : dashTally[in.name].errorLines) errors += "  [" + in.name + "] " + s + "\n";
    for (const std::string& s : alertTally[in.name].errorLines) errors += "  [" + in.name + "] " + s + "\n";
  }
  if (!errors.empty()) report += "\nErrors:\n" + errors;
  std::printf("%s\n", report.c_str());
  if (const char* out = std::getenv("DASHLIFT_STACK_REPORT")) std::ofstream(out) << report;

  EXPECT_EQ(dashTotal.errors, 0) << errors;
  EXPECT_EQ(alertTotal.errors, 0) << errors;
  EXPECT_GT(dashTotal.translated, 0);

  // The rules the load makes true fire, once they are translated at all.
  const char* minData = std::getenv("DASHLIFT_STACK_MIN_DATA");
  for (const auto& [file, part] : kMustFire) {
    bool translated = false;
    for (const auto& [name, f] : ruleFileOf) {
      if (f == file && name.find(part) != std::string::npos) translated = true;
    }
    const auto untranslated = kMustFireUntranslated.find(file);
    if (!translated) {
      std::printf("not translated, so not checked to fire: %s\n", file.c_str());
      if (minData != nullptr && untranslated == kMustFireUntranslated.end()) {
        ADD_FAILURE() << file << " has no translated rule";
      }
      continue;
    }
    EXPECT_EQ(untranslated, kMustFireUntranslated.end())
        << file << " is translated now: take it out of kMustFireUntranslated";
    EXPECT_TRUE(activeFiles.count(file)) << file << ": its rule does not fire under load\n" << ruleLines;
  }

  if (minData != nullptr && *minData != '\0') {
    const double want = std::atof(minData);
    const double got = dashTotal.translated == 0 ? 0 : 100.0 * dashTotal.ok / dashTotal.translated;
    EXPECT_GE(got, want) << "share of translated dashboard targets with data";
  }
}

}  // namespace
}  // namespace dashlift::testing
