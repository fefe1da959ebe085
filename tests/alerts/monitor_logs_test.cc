#include "alerts/monitor_logs.h"

#include <cmath>

#include <gtest/gtest.h>

#include "alerts/monitor_output.h"

namespace dashlift::alerts {
namespace {

constexpr const char* kFormula = "formula-based log alert — convert manually";

// The "todo" annotation a rule's outcome is written as; "" for none.
std::string Note(const std::optional<translate::Todo>& t) { return t ? TodoNote(*t) : ""; }

TEST(ParseLogQueryTest, WorkedExamples) {
  const struct {
    const char* query;
    const char* expr;
    const char* window;
    const char* op;
    double threshold;
    const char* todo;
  } cases[] = {
      {R"(logs("service:api status:error").index("*").rollup("count").last("5m") > 10)",
       R"(sum(count_over_time({service="api", status="error"}[5m])))", "5m", ">", 10, ""},
      {R"~(logs("service:web -env:dev @user.id:42 (host:a OR host:b)").index("main").rollup("count").last("15m") >= 100)~",
       R"(sum(count_over_time({service="web", env!="dev"}[15m])))", "15m", ">=", 100, ""},
      {R"(logs("timeout").index("*").rollup("count").last("1h") > 0)",
       R"(sum(count_over_time({job="unknown"}[1h])))", "1h", ">", 0, ""},
      {R"(logs("service:api").index("*").rollup("avg", "@duration").last("5m") > 2)",
       R"(sum(count_over_time({service="api"}[5m])))", "5m", ">", 2, ""},
      {R"(logs("service:payments").index("*").rollup("sum", "@amount").last("1h") > 5000)",
       R"(# TODO: sum rollup on field — convert manually\nsum(count_over_time({service="payments"}[1h])))",
       "1h", ">", 5000, "log alert with field sum — convert manually"},
      {R"(formula("query1 / query2").last("5m") > 0.5)",
       "# TODO: formula-based log alert — convert manually", "5m", ">", 0.5, kFormula},
      {R"(logs("service:api"))", R"(sum(count_over_time({service="api"}[5m])))", "5m", ">", 0,
       ""},
      {R"(logs("service:api").last("5m") < 1.2.3)", R"(sum(count_over_time({service="api"}[5m])))",
       "5m", "<", 0, ""},
      // A quote inside the search, or an empty search, is taken as a formula.
      {R"(logs("service:\"x\"").last("5m") > 1)", "# TODO: formula-based log alert — convert manually",
       "5m", ">", 1, kFormula},
      {R"(logs("").last("5m") > 1)", "# TODO: formula-based log alert — convert manually", "5m",
       ">", 1, kFormula},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    LogQuery q = parseLogQuery(c.query);
    EXPECT_EQ(q.lokiExpr, c.expr);
    EXPECT_EQ(q.window, c.window);
    EXPECT_EQ(q.op, c.op);
    EXPECT_EQ(q.threshold, c.threshold);
    EXPECT_EQ(q.todo, c.todo);
  }
  EXPECT_TRUE(std::isinf(
      parseLogQuery(R"(logs("a:b").last("5m") > 1)" + std::string(400, '0')).threshold));
}

TEST(DatadogSearchToLokiTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"service:* host:web-.* env:prod *", R"({env="prod"})"},
      {"NOT service:api", R"({service="api"})"},
      {"service:api* -@http.status:500", R"({service="api*"})"},
      {"msg:a\\b", R"({msg="a\\b"})"},
      {"url:http://x", R"({url="http://x"})"},
      // Keys are labels by the tag-key rule; values stay inside their quotes.
      {"kube-ns:x}y team/a.b:\"q\"", R"({kube_ns="x}y", team_a_b="\"q\""})"},
      {"", R"({job="unknown"})"},
      {"-", R"({job="unknown"})"},
  };
  for (const auto& [in, want] : cases) {
    const LokiSelector s = datadogSearchToLoki(in);
    EXPECT_EQ(s.selector, want) << in;
    EXPECT_EQ(s.todo, "") << in;
  }
  // A key that is not a tag key would end the selector early.
  const std::pair<const char*, const char*> bad[] = {
      {"a}:b service:web", R"(log search key "a}" is not a tag key)"},
      {"(a:1 OR b:2) c:3 (d:4 AND e:5)", R"(log search key "(d" is not a tag key)"},
      {"x\"=1,y:2", R"(log search key "x\"=1,y" is not a tag key)"},
  };
  for (const auto& [in, todo] : bad) EXPECT_EQ(datadogSearchToLoki(in).todo, todo) << in;
  const LogQuery q = parseLogQuery(R"(logs("a}:b").last("5m") > 1)");
  EXPECT_EQ(q.lokiExpr, R"(# TODO: log search key "a}" is not a tag key)");
  EXPECT_EQ(q.todo, R"(log search key "a}" is not a tag key)");
}

TEST(ConvertLogMonitorTest, OneCriticalRuleFromTheQuery) {
  datadog::Monitor m;
  m.Name = "API errors > 10 & rising";
  m.Type = "log alert";
  m.Query = R"(logs("service:api status:error").index("*").rollup("count").last("1w") >= 10)";
  m.Message = "{{#is_alert}}Errors{{/is_alert}}\n@pagerduty";
  m.Tags = {"team:api", "severity:low"};
  m.Options.Thresholds.Critical = 99;  // not read for log monitors
  m.Options.Thresholds.Warning = 5;

  auto rules = convertLogMonitor(m, "NoData", {{"team", "api"}, {"severity", "low"}});
  ASSERT_EQ(rules.size(), 1u);
  const AlertRule& r = rules[0];
  EXPECT_EQ(r.Name, m.Name);
  EXPECT_EQ(r.Expr, R"(sum(count_over_time({service="api", status="error"}[1w])))");
  EXPECT_EQ(r.TimeRangeFrom, 604800);
  EXPECT_EQ(r.ForDuration, "7d");
  EXPECT_EQ(r.Reducer, "sum");
  EXPECT_EQ(r.Operator, "gte");
  EXPECT_EQ(r.Threshold, 10);
  EXPECT_EQ(r.Severity, "critical");
  EXPECT_EQ(r.Labels, (StringMap{{"team", "api"}, {"severity", "critical"}}));
  EXPECT_EQ(r.Annotations, (StringMap{{"summary", m.Name}, {"description", "Errors"}}));
  EXPECT_EQ(r.NoDataState, "OK");
  EXPECT_FALSE(r.Todo.has_value());
  EXPECT_EQ(r.Backend, translate::Backend::kLoki);

  // Missing logs are only ever reported when the monitor alerts on them.
  EXPECT_EQ(convertLogMonitor(m, "Alerting", {})[0].NoDataState, "Alerting");
  EXPECT_EQ(convertLogMonitor(m, "OK", {})[0].NoDataState, "OK");

  // Windows read as last_<window>; unknown ones fall back to 5 minutes.
  const struct {
    const char* window;
    int64_t seconds;
    const char* duration;
  } windows[] = {{"15m", 900, "15m"}, {"1h", 3600, "1h"}, {"2w", 300, "5m"}, {"1d", 86400, "1d"}};
  for (const auto& w : windows) {
    m.Query = std::string(R"(logs("a:b").last(")") + w.window + R"x(") > 1)x";
    const AlertRule lr = convertLogMonitor(m, "NoData", {})[0];
    EXPECT_EQ(lr.TimeRangeFrom, w.seconds) << w.window;
    EXPECT_EQ(lr.ForDuration, w.duration) << w.window;
    EXPECT_NE(lr.Expr.find(std::string("[") + w.window + "]"), std::string::npos) << lr.Expr;
  }
}

TEST(ConvertLogMonitorTest, TODOReasons) {
  datadog::Monitor m;
  m.Name = "n";
  m.Type = "log alert";
  m.Query = R"(formula("query1 / query2").last("5m") > 0.5)";
  MonitorResult res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 1u);
  EXPECT_TRUE(res.Rules[0].Todo.has_value());
  EXPECT_EQ(Note(res.Rules[0].Todo), kFormula);
  EXPECT_EQ(Note(res.TODO), kFormula);
  EXPECT_EQ(res.Rules[0].Backend, translate::Backend::kLoki);
}

// With a logs: section the query's search, rollup, measure and facets go
// through the dashboard log translation over the monitor's window.
TEST(ConvertLogMonitorMappedTest, SearchRollupAndFacets) {
  const translate::LogsConfig cfg = translate::DefaultLogsConfig();
  const struct {
    const char* query;
    const char* expr;  // or the TODO reason
    const char* op;
    double threshold;
  } cases[] = {
      {R"~(logs("service:api status:error").index("*").rollup("count").last("5m") > 10)~",
       R"~(sum(count_over_time({service_name="api"} | status="error" [5m])))~", "gt", 10},
      {R"~(logs("service:web \"time out\"").rollup("count").by("host").last("15m") >= 3)~",
       R"~(sum by (host) (count_over_time({service_name="web"} |~ "(?i)time out" [15m])))~", "gte", 3},
      {R"~(logs("*").index("*").rollup("avg", "@a.duration").by("@a.code").last("5m") > 1000000000)~",
       R"~(avg_over_time({service_name=~".+"} | unwrap a_duration | __error__="" [5m]) by (a_code))~",
       "gt", 1000000000},
      {R"~(logs("source:nginx").rollup("cardinality", "@client.ip").last("1h") < 2)~",
       R"~(count(sum by (client_ip) (count_over_time({source="nginx"} | client_ip!="" [1h]))))~",
       "lt", 2},
      {R"~(logs("env:prod").rollup("pc99", "@d").by("service,@route").last("10m") <= 0.5)~",
       R"~(quantile_over_time(0.99, {env="prod"} | unwrap d | __error__="" [10m]) by (service_name, route))~",
       "lte", 0.5},
      // What LogQL cannot say keeps a TODO naming it.
      {R"~(logs("a:b OR timeout").rollup("count").last("5m") > 1)~",
       R"~(log search "a:b OR timeout": an OR between free text and a field)~", "gt", 1},
      {R"~(logs("a:b").rollup("count").last("5 minutes") > 1)~",
       R"~(log alert window "5 minutes" is not a LogQL duration)~", "gt", 1},
      {R"~(logs("a:b").rollup("stddev", "@d").last("5m") > 1)~",
       R"~(log aggregation "stddev" has no LogQL equivalent)~", "gt", 1},
  };
  for (const auto& c : cases) {
    datadog::Monitor m;
    m.Name = "n";
    m.Type = "log alert";
    m.Query = c.query;
    const std::vector<AlertRule> rules = convertLogMonitorMapped(m, "NoData", {}, cfg);
    ASSERT_EQ(rules.size(), 1u) << c.query;
    const AlertRule& r = rules[0];
    if (r.Todo) {
      EXPECT_EQ(Note(r.Todo), c.expr) << c.query;
      EXPECT_EQ(r.Expr, "# TODO: " + std::string(c.expr)) << c.query;
    } else {
      EXPECT_EQ(r.Expr, c.expr) << c.query;
    }
    EXPECT_EQ(r.Reducer, "last") << c.query;
    EXPECT_EQ(r.Operator, c.op) << c.query;
    EXPECT_EQ(r.Threshold, c.threshold) << c.query;
    EXPECT_EQ(r.Backend, translate::Backend::kLoki);
  }
}

TEST(ConvertLogMonitorMappedTest, OtherShapesKeepTodaysRule) {
  translate::Catalog catalog = translate::BuiltinCatalog();
  catalog.logs = translate::DefaultLogsConfig();
  datadog::Monitor m;
  m.Name = "n";
  m.Type = "log alert";
  for (const char* q : {R"~(formula("derivative(query)").last("15m") > 500000)~",
                        R"~(logs("a:b").rollup("count").shift("5m").last("5m") > 1)~",
                        R"~(logs("a:b").rollup("count").last("5m"))~", R"~(logs("a:b)~"}) {
    m.Query = q;
    const MonitorResult mapped = ConvertMonitor(m, "g", catalog);
    const MonitorResult plain = ConvertMonitor(m, "g", translate::BuiltinCatalog());
    ASSERT_EQ(mapped.Rules.size(), 1u) << q;
    EXPECT_EQ(mapped.Rules[0].Expr, plain.Rules[0].Expr) << q;
    EXPECT_EQ(mapped.Rules[0].Reducer, "sum") << q;
  }
}

}  // namespace
}  // namespace dashlift::alerts
