// Prometheus rule groups, promtool tests and alerting provisioning, judged
// by their readers: yaml-cpp for the text, promtool for the rules and for
// whether each generated test proves the threshold it was built from.
#include "deploy/rules.h"

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "deploy/provisioning.h"
#include "support/process.h"

namespace dashlift::deploy {
namespace {

using testing::RunResult;
using testing::TempDir;

// promtool's full path from PATH; empty when it is not installed.
std::string PromtoolPath() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/promtool";
    if (!dirs.empty() && testing::Exists(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

bool HavePromtool() { return !PromtoolPath().empty(); }

alerts::AlertRule Rule(const std::string& reducer, const std::string& op, double threshold,
                          int64_t window, const std::string& forDuration) {
  alerts::AlertRule r;
  r.Name = "r " + reducer + " " + op + " " + std::to_string(threshold) + " " +
           std::to_string(window) + " " + forDuration;
  r.Expr = "sum(rate(http_requests_total{code=~\"5..\"}[5m])) by (service)";
  r.Reducer = reducer;
  r.Operator = op;
  r.Threshold = threshold;
  r.TimeRangeFrom = window;
  r.ForDuration = forDuration;
  r.Severity = "critical";
  r.Labels = {{"severity", "critical"}, {"team", "a: b"}, {"empty", ""}};
  r.Annotations = {{"summary", "Errors on {{service.name}} \"quoted\""},
                   {"description", "line one\nline two: {{#is_alert}}x{{/is_alert}}"}};
  r.Backend = translate::Backend::kPrometheus;
  return r;
}

std::vector<PrometheusAlert> Table() {
  std::vector<PrometheusAlert> alerts;
  int i = 0;
  for (const char* reducer : {"last", "mean", "max", "min", "sum"}) {
    for (const char* op : {"gt", "gte", "lt", "lte"}) {
      for (double thr : {0.0, 1000.0, -3.5}) {
        for (auto [window, forDur] : {std::pair<int64_t, const char*>{300, "5m"},
                                      {60, "0s"}, {30, "90s"}}) {
          alerts.push_back(BuildPrometheusAlert(Rule(reducer, op, thr, window, forDur),
                                                "dl-t" + std::to_string(i++), false));
        }
      }
    }
  }
  return alerts;
}

RunResult Promtool(const std::vector<std::string>& args) {
  return testing::Run(PromtoolPath(), args);
}

TEST(PrometheusRules, EveryReducerComparatorAndWindowIsProvedByPromtool) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool not installed";
  TempDir dir;
  // One rules file per case: promtool evaluates every rule of a test's
  // files at every step, so a shared file would grow quadratically.
  std::vector<std::string> checks = {"check", "rules"}, tests = {"test", "rules"};
  int i = 0;
  for (const PrometheusAlert& a : Table()) {
    const std::string n = std::to_string(i++);
    checks.push_back(dir.Write("r" + n + ".yaml", PrometheusRulesYAML("g", "1m", {a})));
    tests.push_back(dir.Write("t" + n + ".yaml", PromtoolTestYAML("r" + n + ".yaml", "1m", {a})));
  }
  RunResult check = Promtool(checks);
  EXPECT_EQ(check.exit_code, 0) << check.out.substr(0, 4000) << check.err.substr(0, 4000);
  RunResult test = Promtool(tests);
  EXPECT_EQ(test.exit_code, 0) << test.out.substr(0, 4000) << test.err.substr(0, 4000);
}

// The tests are not true whatever the rules say: each wrong rule is caught.
TEST(PrometheusRules, GeneratedTestsCatchAWrongComparatorThresholdOrFor) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool not installed";
  const alerts::AlertRule base = Rule("last", "gt", 10, 300, "5m");
  const PrometheusAlert good = BuildPrometheusAlert(base, "dl-x", false);
  struct Mutant {
    const char* name;
    std::string from, to;
  } mutants[] = {
      {"gt written as >=", "> 10", ">= 10"},
      {"gt written as <", "> 10", "< 10"},
      {"threshold off", "> 10", "> 100"},
  };
  {
    TempDir dir;
    dir.Write("r.yaml", PrometheusRulesYAML("g", "1m", {good}));
    dir.Write("r_test.yaml", PromtoolTestYAML("r.yaml", "1m", {good}));
    RunResult test = Promtool({"test", "rules", dir.File("r_test.yaml")});
    ASSERT_EQ(test.exit_code, 0) << test.out << test.err;
  }
  for (const Mutant& m : mutants) {
    TempDir dir;
    PrometheusAlert bad = good;
    bad.expr.replace(bad.expr.find(m.from), m.from.size(), m.to);
    dir.Write("r.yaml", PrometheusRulesYAML("g", "1m", {bad}));
    dir.Write("r_test.yaml", PromtoolTestYAML("r.yaml", "1m", {good}));
    RunResult test = Promtool({"test", "rules", dir.File("r_test.yaml")});
    EXPECT_EQ(test.exit_code, 1) << m.name << test.err;
  }
  TempDir dir;
  PrometheusAlert noFor = good;
  noFor.forDuration = "0s";
  dir.Write("r.yaml", PrometheusRulesYAML("g", "1m", {noFor}));
  dir.Write("r_test.yaml", PromtoolTestYAML("r.yaml", "1m", {good}));
  EXPECT_EQ(Promtool({"test", "rules", dir.File("r_test.yaml")}).exit_code, 1)
      << "a rule that fires before its for";
}

TEST(PrometheusRules, TextSurvivesYAMLAndTemplates) {
  const PrometheusAlert a = BuildPrometheusAlert(Rule("mean", "gt", 1, 300, "5m"), "dl-ab-cd", false);
  EXPECT_EQ(a.record, "dashlift:dl_ab_cd:query");
  EXPECT_EQ(a.expr, "avg_over_time(dashlift:dl_ab_cd:query[5m]) > 1");
  EXPECT_EQ(a.labels.count("empty"), 0u);
  const YAML::Node doc = YAML::Load(PrometheusRulesYAML("a: \"g\"\n", "1m", {a}));
  const YAML::Node group = doc["groups"][0];
  EXPECT_EQ(group["name"].as<std::string>(), "a: \"g\"\n");
  EXPECT_EQ(group["rules"][0]["record"].as<std::string>(), a.record);
  EXPECT_EQ(group["rules"][0]["expr"].as<std::string>(), a.recordExpr);
  const YAML::Node alert = group["rules"][1];
  EXPECT_EQ(alert["alert"].as<std::string>(), a.alert);
  EXPECT_EQ(alert["labels"]["team"].as<std::string>(), "a: b");
  // Datadog's braces reach Prometheus's template engine as literal text.
  EXPECT_EQ(alert["annotations"]["summary"].as<std::string>(),
            "Errors on {{\"{{\"}}service.name}} \"quoted\"");

  const PrometheusAlert loki =
      BuildPrometheusAlert(Rule("sum", "gte", 10, 300, "5m"), "dl-l", true);
  EXPECT_EQ(loki.record, "");
  EXPECT_EQ(loki.expr, a.recordExpr + " >= 10");
}

TEST(AlertingProvisioning, DocumentedFieldsAndTypes) {
  grafana::AlertRule r;
  r.UID = "dl-1";
  r.Title = "yes";  // a word YAML would read as a boolean if unquoted
  r.RuleGroup = "g";
  r.Condition = "C";
  grafana::AlertQueryBlock b;
  b.RefID = "A";
  b.DatasourceUID = "mimir";
  b.RelativeTimeRange = {300, 0};
  b.Model = {{"expr", "up == 1"}, {"intervalMs", 1000}, {"threshold", 0.5}, {"instant", false}};
  r.Data.push_back(b);
  r.For = "5m";
  r.Labels = {{"on", "off"}};
  r.Annotations = {{"description", "two\nlines: \"q\""}};
  r.NoDataState = "NoData";
  r.ExecErrState = "Error";
  StatusOr<std::string> text = AlertingProvisioningYAML({{"grp: 1", "Folder \"x\"", "1m", {r}}});
  ASSERT_TRUE(text.ok());
  const YAML::Node doc = YAML::Load(*text);
  EXPECT_EQ(doc["apiVersion"].as<int>(), 1);
  const YAML::Node g = doc["groups"][0];
  EXPECT_EQ(g["orgId"].as<int>(), 1);
  EXPECT_EQ(g["name"].as<std::string>(), "grp: 1");
  EXPECT_EQ(g["folder"].as<std::string>(), "Folder \"x\"");
  EXPECT_EQ(g["interval"].as<std::string>(), "1m");
  const YAML::Node rule = g["rules"][0];
  EXPECT_EQ(rule["uid"].as<std::string>(), "dl-1");
  EXPECT_EQ(rule["title"].as<std::string>(), "yes");
  EXPECT_EQ(rule["condition"].as<std::string>(), "C");
  EXPECT_EQ(rule["for"].as<std::string>(), "5m");
  EXPECT_EQ(rule["noDataState"].as<std::string>(), "NoData");
  EXPECT_EQ(rule["execErrState"].as<std::string>(), "Error");
  EXPECT_FALSE(rule["isPaused"].as<bool>());
  EXPECT_FALSE(rule["ruleGroup"]) << "the group holds it";
  EXPECT_FALSE(rule["folderUID"]) << "the group holds it";
  EXPECT_EQ(rule["labels"]["on"].as<std::string>(), "off");
  EXPECT_EQ(rule["annotations"]["description"].as<std::string>(), "two\nlines: \"q\"");
  const YAML::Node data = rule["data"][0];
  EXPECT_EQ(data["refId"].as<std::string>(), "A");
  EXPECT_EQ(data["datasourceUid"].as<std::string>(), "mimir");
  EXPECT_EQ(data["relativeTimeRange"]["from"].as<int>(), 300);
  EXPECT_EQ(data["model"]["expr"].as<std::string>(), "up == 1");
  EXPECT_EQ(data["model"]["intervalMs"].as<int>(), 1000);
  EXPECT_DOUBLE_EQ(data["model"]["threshold"].as<double>(), 0.5);
  EXPECT_FALSE(data["model"]["instant"].as<bool>());

  grafana::AlertRule inf = r;
  inf.Data[0].Model["threshold"] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(AlertingProvisioningYAML({{"g", "f", "1m", {inf}}}).ok());
}

TEST(DurationSeconds, PrometheusDurations) {
  EXPECT_EQ(DurationSeconds("90s"), 90);
  EXPECT_EQ(DurationSeconds("5m"), 300);
  EXPECT_EQ(DurationSeconds("1h30m"), 5400);
  EXPECT_EQ(DurationSeconds("2d"), 172800);
  EXPECT_EQ(DurationSeconds("5"), 0);
  EXPECT_EQ(DurationSeconds("m"), 0);
  EXPECT_EQ(DurationSeconds("5x"), 0);
}

}  // namespace
}  // namespace dashlift::deploy
