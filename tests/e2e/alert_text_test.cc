// Alert rule texts and no-data states through the real binary, read back in
// every output format the way their readers read them: Datadog's message
// templates become template text that Grafana (or a Prometheus ruler)
// renders, and the no-data state follows notify_no_data.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char kMemory[] = R"({
  "name": "Memory on {{node.name}}",
  "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.memory.usage_pct{*} by {node} > 0.9",
  "message": "{{#is_alert}}Memory of {{host.name}} at {{value}} over {{threshold}}{{/is_alert}}\n{{#is_warning}}Nearly: {{value}} over {{warn_threshold}}{{/is_warning}}\n{{#is_recovery}}Recovered{{/is_recovery}}\n@slack-ops",
  "tags": ["integration:kubernetes"],
  "options": {"thresholds": {"critical": 0.9, "warning": 0.8}, "notify_no_data": true}
})";

struct Rule {
  std::string title, summary, description;
};

// The texts of the critical and the warning rule, as every format reads.
void ExpectTexts(const Rule& critical, const Rule& warning, const std::string& value,
                 const std::string& where) {
  EXPECT_EQ(critical.title, "Memory on [node]") << where;
  EXPECT_EQ(critical.summary, "Memory on {{ $labels.node }}") << where;
  EXPECT_EQ(critical.description, "Memory of {{ $labels.node }} at " + value + " over 0.9")
      << where;
  EXPECT_EQ(warning.title, "Memory on [node] (warning)") << where;
  EXPECT_EQ(warning.summary, "Memory on {{ $labels.node }} (warning)") << where;
  EXPECT_EQ(warning.description, "Nearly: " + value + " over 0.8") << where;
}

TEST(AlertTextE2E, TemplatesRenderInEveryFormat) {
  TempDir dir;
  const std::string in = dir.Write("mem.json", kMemory);

  ASSERT_EQ(RunDashlift({"convert-alerts", in}).exit_code, 0);
  const json api = json::parse(Slurp(dir.File("mem_grafana.json")));
  ASSERT_EQ(api.size(), 2u);
  auto fromJSON = [](const json& r) {
    return Rule{r["title"], r["annotations"]["summary"], r["annotations"]["description"]};
  };
  ExpectTexts(fromJSON(api[0]), fromJSON(api[1]), "{{ $values.B.Value }}", "api");

  ASSERT_EQ(RunDashlift({"convert-alerts", in, "--format", "provisioning"}).exit_code, 0);
  const YAML::Node prov = YAML::LoadFile(dir.File("mem_grafana.yaml"))["groups"][0]["rules"];
  ASSERT_EQ(prov.size(), 2u);
  auto fromYAML = [](const YAML::Node& r, const char* title) {
    return Rule{r[title].as<std::string>(), r["annotations"]["summary"].as<std::string>(),
                r["annotations"]["description"].as<std::string>()};
  };
  ExpectTexts(fromYAML(prov[0], "title"), fromYAML(prov[1], "title"), "{{ $values.B.Value }}",
              "provisioning");

  ASSERT_EQ(RunDashlift({"convert-alerts", in, "--format", "prometheus"}).exit_code, 0);
  const std::string promFile = dir.File("mem_prometheus.yaml");
  std::vector<YAML::Node> alerts;
  for (const YAML::Node& r : YAML::LoadFile(promFile)["groups"][0]["rules"]) {
    if (r["alert"]) alerts.push_back(r);
  }
  ASSERT_EQ(alerts.size(), 2u);
  ExpectTexts(fromYAML(alerts[0], "alert"), fromYAML(alerts[1], "alert"), "{{ $value }}",
              "prometheus");

  if (!Exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed";
  const RunResult check = testing::Run("/usr/bin/promtool", {"check", "rules", promFile});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

// A tag key beyond ASCII, a name already bracketing a variable, a variable
// with no counterpart and a message longer than a description once rendered.
const char kTraffic[] = R"({
  "name": "[{{kube_cluster_name.name}}] Traffic of {{host.host}} for {{\u00e9quipe.name}}",
  "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.pods.running{\u00e9quipe:core} by {kube_cluster_name,\u00e9quipe} > 10",
  "message": "Device ID: {{host.host}} sends more than usual.\nTeam {{\u00e9quipe.name}} in {{kube_cluster_name.name}} and {{kube_namespace.name}}: \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 r\u00e9seau satur\u00e9, v\u00e9rifiez les quotas de l'\u00e9quipe et les limites du namespace {{kube_namespace.name}} avant {{last_triggered_at}}.",
  "tags": ["\u00e9quipe:core", "__meta:x"],
  "options": {"thresholds": {"critical": 10}}
})";

TEST(AlertTextE2E, LabelsBracketsKeptVariablesAndTheCut) {
  TempDir dir;
  const std::string in = dir.Write("traffic.json", kTraffic);
  ASSERT_EQ(RunDashlift({"convert-alerts", in}).exit_code, 0);
  const json api = json::parse(Slurp(dir.File("traffic_grafana.json")));
  ASSERT_EQ(api.size(), 1u);
  const json& rule = api[0];
  EXPECT_EQ(rule["title"], "[cluster] Traffic of {{host.host}} for [_quipe]");
  EXPECT_EQ(rule["annotations"]["summary"],
            "[{{ $labels.cluster }}] Traffic of {{\"{{\"}}host.host}} for {{ $labels._quipe }}");
  EXPECT_EQ(rule["data"][0]["model"]["expr"],
            R"(avg(kubelet_running_pods{_quipe="core"}) by (cluster, _quipe))");
  EXPECT_EQ(rule["labels"], json({{"_quipe", "core"}, {"_meta", "x"}, {"severity", "critical"}}));

  // Cut once rendered: the limit holds with the mark, on a character
  // boundary, after the last template action that fits whole.
  const std::string description = rule["annotations"]["description"];
  EXPECT_LE(description.size(), 200u) << description;
  EXPECT_TRUE(description.ends_with("...")) << description;
  const std::string kept = description.substr(0, description.size() - 3);
  EXPECT_TRUE(kept.starts_with(
      "Device ID: {{\"{{\"}}host.host}} sends more than usual.\nTeam {{ $labels._quipe }} in "
      "{{ $labels.cluster }} and {{ $labels.namespace }}: "))
      << description;
  EXPECT_TRUE(json::accept(json(kept).dump())) << description;  // valid UTF-8
  EXPECT_EQ(kept.find("{{", kept.rfind("}}") == std::string::npos ? 0 : kept.rfind("}}")),
            std::string::npos)
      << description;

  // A Prometheus ruler parses the templates, and renders them as expected.
  ASSERT_EQ(RunDashlift({"convert-alerts", in, "--format", "prometheus", "--with-tests"}).exit_code, 0);
  const YAML::Node prom = YAML::LoadFile(dir.File("traffic_prometheus.yaml"));
  std::string summary;
  for (const YAML::Node& r : prom["groups"][0]["rules"]) {
    if (r["alert"]) summary = r["annotations"]["summary"].as<std::string>();
  }
  EXPECT_EQ(summary,
            "[{{ $labels.cluster }}] Traffic of {{\"{{\"}}host.host}} for {{ $labels._quipe }}");
  if (!Exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool not installed";
  const RunResult check =
      testing::Run("/usr/bin/promtool", {"check", "rules", dir.File("traffic_prometheus.yaml")});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  const RunResult test = testing::Run("/usr/bin/promtool", {"test", "rules", "traffic_prometheus_test.yaml"},
                                      {.cwd = dir.path()});
  EXPECT_EQ(test.exit_code, 0) << test.out << test.err;
  const std::string tests = Slurp(dir.File("traffic_prometheus_test.yaml"));
  EXPECT_NE(tests.find("Traffic of {{host.host}} for "), std::string::npos) << tests;
}

TEST(AlertTextE2E, NoDataStateFollowsNotifyNoDataWithoutOnMissingData) {
  const struct {
    std::string options;
    std::string want;
  } cases[] = {
      {R"("notify_no_data": true)", "NoData"},
      {R"("notify_no_data": false)", "OK"},
      {R"("notify_audit": true)", "OK"},
      {R"("on_missing_data": "default", "notify_no_data": true)", "NoData"},
      {R"("on_missing_data": "show_no_data", "notify_no_data": false)", "NoData"},
      {R"("on_missing_data": "resolve", "notify_no_data": true)", "OK"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string in = dir.Write(
        "m.json", R"({"name": "m", "type": "query alert",
          "query": "avg(last_5m):avg:kubernetes.memory.usage{*} > 1",
          "options": {"thresholds": {"critical": 1}, )" +
                      c.options + "}}");
    const RunResult r = RunDashlift({"convert-alerts", in, "-o", dir.File("out.json")});
    ASSERT_EQ(r.exit_code, 0) << c.options << r.err;
    const json rules = json::parse(Slurp(dir.File("out.json")));
    ASSERT_EQ(rules.size(), 1u) << c.options;
    EXPECT_EQ(rules[0]["noDataState"], c.want) << c.options;
  }
}

}  // namespace
}  // namespace dashlift::testing
