#include "alerts/monitor_output.h"

#include <cstdlib>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "alerts/monitor_convert.h"
#include "alerts/monitor_fixture.h"
#include "support/process.h"

namespace dashlift::alerts {
namespace {

using testing::Slurp;
using testing::SourceDir;

using fixtures::HighMemory;

// The file written for rules, compared with a hand-checked golden file.
// DASHLIFT_UPDATE_GOLDEN=1 rewrites the golden files instead.
void ExpectGolden(const std::vector<AlertRule>& rules, const std::string& name) {
  std::vector<grafana::AlertRule> out;
  for (const AlertRule& r : rules) {
    out.push_back(BuildGrafanaAlertRule(r, "kubernetes", "", "mimir", "loki"));
  }
  auto text = grafana::WriteAlertRules(out);
  ASSERT_TRUE(text.ok()) << text.status().message();
  const std::string path = SourceDir() + "/tests/alerts/testdata/" + name;
  if (std::getenv("DASHLIFT_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << *text;
  }
  EXPECT_EQ(*text, Slurp(path)) << path;
}

// The "todo" annotation: a query's TODO keeps its mark, the rule's own
// reasons are written as they are.
TEST(AlertOutputTest, TodoNotes) {
  using translate::Reason;
  using translate::Todo;
  struct Case {
    Todo todo;
    const char* want;
  } cases[] = {
      {{Reason::kNoMapping, "m", {}}, "TODO: no mapping for 'm'"},
      {{Reason::kUnsupportedFunction, "anomalies", {}},
       "TODO: anomalies() has no PromQL equivalent \u2014 use Grafana ML or threshold alerting"},
      {{Reason::kInexact, "avg(last_5m) of a count", {}}, "TODO: avg(last_5m) of a count"},
      {{Reason::kMissingQuery, "", {}}, "missing"},
      {{Reason::kInvalidQuery, "invalid PromQL: x at 0", {}}, "invalid PromQL: x at 0"},
      {{Reason::kLog, "log alert with field sum \u2014 convert manually", {}},
       "log alert with field sum \u2014 convert manually"},
      {{Reason::kMonitorQuery, "a\"b", {}}, R"(cannot parse monitor query: "a\"b")"},
      {{Reason::kMonitorType, "composite", {}},
       R"(monitor type "composite" has no Prometheus/Loki equivalent)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TodoNote(c.todo), c.want) << c.want;
}

TEST(AlertOutputTest, MetricRuleGolden) {
  MonitorResult res = ConvertMonitor(HighMemory(), "kubernetes", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 2u);
  ExpectGolden({res.Rules[0]}, "alert_metric.json");
}

TEST(AlertOutputTest, LogRuleGolden) {
  datadog::Monitor m;
  m.Name = "API errors > 10 & rising";
  m.Type = "log alert";
  m.Query = R"(logs("service:api status:error").index("*").rollup("count").last("15m") > 10)";
  m.Message = "Errors on api";
  m.Tags = {"service:api"};
  MonitorResult res = ConvertMonitor(m, "kubernetes", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 1u);
  ExpectGolden(res.Rules, "alert_log.json");
}

TEST(AlertOutputTest, PlaceholderRuleGolden) {
  datadog::Monitor m = HighMemory();
  m.Type = "service check";
  MonitorResult res = ConvertMonitor(m, "kubernetes", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 1u);
  ExpectGolden(res.Rules, "alert_placeholder.json");
}

TEST(AlertOutputTest, EmptyListIsAnEmptyArray) {
  auto text = grafana::WriteAlertRules({});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[]");
}

TEST(AlertOutputTest, TODOMetricRuleKeepsItsAnnotationsButNotItsExpression) {
  datadog::Monitor m = HighMemory();
  m.Query = "avg(last_15m):avg:myapp.request.latency{env:prod} > 0.5";
  MonitorResult res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  grafana::AlertRule r = BuildGrafanaAlertRule(res.Rules[1], "g", "f", "M", "L");
  // The message's only block is for the critical rule.
  EXPECT_EQ(r.Annotations, (StringMap{{"summary", "High memory on {{ $labels.node }} (warning)"},
                                      {"description", ""},
                                      {"todo", "TODO: no mapping for 'myapp.request.latency'"}}));
  EXPECT_EQ(r.Labels.at("severity"), "warning");
  ASSERT_EQ(r.Data.size(), 3u);
  EXPECT_EQ(r.Data[0].Model["expr"], "vector(0)");
  EXPECT_EQ(r.Data[0].RelativeTimeRange.From, 300);
  EXPECT_EQ(r.Data[1].Model["reducer"], "last");
  EXPECT_EQ(r.Data[2].Model["conditions"][0]["evaluator"]["params"][0].get<double>(),
            std::numeric_limits<double>::max() / 2);
  EXPECT_EQ(r.For, "15m");
  auto text = grafana::WriteAlertRules({r});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("# TODO"), std::string::npos);  // the reason stays, the expression goes
  EXPECT_NE(text->find("8.988465674311579e+307"), std::string::npos);
}

TEST(AlertOutputTest, LogTODOBecomesAPrometheusPlaceholder) {
  AlertRule r;
  r.Name = "sum";
  r.Expr = "# TODO: sum rollup";
  r.Backend = translate::Backend::kLoki;
  r.Todo = translate::Todo{translate::Reason::kLog, "why", {}};
  r.Reducer = "sum";
  r.Operator = "lt";
  r.TimeRangeFrom = 3600;
  grafana::AlertRule g = BuildGrafanaAlertRule(r, "g", "folder", "M", "L");
  EXPECT_EQ(g.Data[0].DatasourceUID, "M");
  EXPECT_EQ(g.Data[0].Model["datasource"]["type"], "prometheus");
  EXPECT_EQ(g.Data[0].Model["datasource"]["uid"], "M");
  EXPECT_TRUE(g.Data[0].Model.contains("instant"));
  EXPECT_EQ(g.Data[0].RelativeTimeRange.From, 300);
  EXPECT_EQ(g.Data[1].Model["reducer"], "last");
  EXPECT_EQ(g.Data[2].Model["conditions"][0]["evaluator"]["type"], "gt");
  EXPECT_EQ(g.Annotations, (StringMap{{"todo", "why"}}));
  EXPECT_EQ(g.FolderUID, "folder");
  EXPECT_EQ(g.NoDataState, "NoData");
}

TEST(AlertOutputTest, RepairedRuleIsBuiltLikeATranslatedOne) {
  datadog::Monitor m = HighMemory();
  m.Query = "avg(last_15m):avg:myapp.request.latency{env:prod} > 0.5";
  AlertRule r = ConvertMonitor(m, "g", translate::BuiltinCatalog()).Rules[0];
  r.Expr = "avg(myapp_latency)";
  r.Todo.reset();  // what the AI step does
  grafana::AlertRule g = BuildGrafanaAlertRule(r, "g", "", "M", "L");
  EXPECT_EQ(g.Data[0].Model["expr"], "avg(myapp_latency)");
  EXPECT_EQ(g.Data[0].RelativeTimeRange.From, 900);
  EXPECT_EQ(g.Data[1].Model["reducer"], "mean");
  EXPECT_EQ(g.Data[2].Model["conditions"][0]["evaluator"]["params"][0].get<double>(), 1000);
  EXPECT_EQ(g.Annotations.count("todo"), 0u);
}

TEST(AlertOutputTest, NonFiniteThresholdFailsToSerialise) {
  AlertRule r;
  r.Name = "huge";
  r.Threshold = std::numeric_limits<double>::infinity();
  auto text = grafana::WriteAlertRules({BuildGrafanaAlertRule(r, "g", "", "M", "L")});
  EXPECT_FALSE(text.ok());
}

}  // namespace
}  // namespace dashlift::alerts
