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
