#include "alerts/monitor.h"
#include "alerts/monitor_output.h"
#include "alerts/monitor_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace dashlift::alerts {
namespace {

// The "todo" annotation a rule's outcome is written as; "" for none.
std::string Note(const std::optional<translate::Todo>& t) { return t ? TodoNote(*t) : ""; }

TEST(ConvertMonitorQueryTest, WorkedExamples) {
  struct Case {
    const char* query;
    const char* outerAgg;
    const char* window;
    const char* op;
    double threshold;
    const char* promExpr;
    const char* todo;
  } cases[] = {
      {"avg(last_5m):avg:kubernetes.memory.usage{cluster:prod} by {node} > 1000", "avg",
       "last_5m", ">", 1000, R"(avg(container_memory_working_set_bytes{cluster="prod"}) by (node))",
       ""},
      {"change(avg(last_5m),last_5m):avg:kubernetes_state.container.restarts{*} > 3", "avg",
       "last_5m", ">", 3, "avg(increase(kube_pod_container_status_restarts_total[5m]))", ""},
      {"pct_change(avg(last_5m),last_5m):avg:kubernetes_state.container.restarts{*} > 50", "avg",
       "last_5m", ">", 50, "avg(increase(kube_pod_container_status_restarts_total[5m]))", ""},
      {"default_zero(sum(last_10m):sum:kubernetes.containers.restarts{cluster:prod}) > 0", "sum",
       "last_10m", ">", 0, R"(sum(kube_pod_container_status_restarts_total{cluster="prod"}))", ""},
      {"avg(last_15m):avg:myapp.request.latency{env:prod} > 0.5", "avg", "last_15m", ">", 0.5,
       "# TODO: no mapping for 'myapp.request.latency'",
       "TODO: no mapping for 'myapp.request.latency'"},
      {"max(current_1h):max:kubernetes.memory.usage{*} >= 1", "max", "current_1h", ">=", 1,
       "max(container_memory_working_set_bytes)", ""},
      // as_count() counts over the monitor's own window.
      {"sum(last_15m):sum:kubernetes.containers.restarts{*}.as_count() > 3", "sum", "last_15m", ">",
       3, "sum(increase(kube_pod_container_status_restarts_total[15m]))", ""},
      {"sum(current_1d):sum:kubernetes.containers.restarts{*}.as_count() > 3", "sum", "current_1d",
       ">", 3, "sum(increase(kube_pod_container_status_restarts_total[1d]))", ""},
      // A change form nested inside the outer form.
      {"change(avg(last_1h),last_1h):avg:kubernetes_state.container.restarts{*} < 2", "avg",
       "last_1h", "<", 2, "avg(increase(kube_pod_container_status_restarts_total[1h]))", ""},
      {"pct_change(avg(last_5m),last_5m):avg:kubernetes_state.container.restarts{*} <= 5", "avg",
       "last_5m", "<=", 5, "avg(increase(kube_pod_container_status_restarts_total[5m]))", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    MonitorQuery q = ConvertMonitorQuery(c.query, translate::BuiltinCatalog());
    EXPECT_EQ(q.outerAgg, c.outerAgg);
    EXPECT_EQ(q.window, c.window);
    EXPECT_EQ(q.op, c.op);
    EXPECT_EQ(q.threshold, c.threshold);
    EXPECT_EQ(q.promExpr, c.promExpr);
    EXPECT_EQ(Note(q.todo), c.todo);
  }
}

TEST(ConvertMonitorQueryTest, UnparsableQueriesKeepTheirComparison) {
  MonitorQuery q = ConvertMonitorQuery("sum:myapp.requests{service:web}.as_count() > 100", translate::BuiltinCatalog());
  EXPECT_EQ(q.outerAgg, "");
  EXPECT_EQ(q.window, "");
  EXPECT_EQ(q.promExpr, "");
  EXPECT_EQ(q.op, ">");
  EXPECT_EQ(q.threshold, 100);
  EXPECT_EQ(Note(q.todo), R"x(cannot parse monitor query: "sum:myapp.requests{service:web}.as_count()")x");

  // Quotes and control characters in the reason are escaped.
  EXPECT_EQ(Note(ConvertMonitorQuery("a\"b\t", translate::BuiltinCatalog()).todo), R"x(cannot parse monitor query: "a\"b\t")x");
  EXPECT_EQ(Note(ConvertMonitorQuery("", translate::BuiltinCatalog()).todo), R"(cannot parse monitor query: "")");
}

TEST(ConvertMonitorQueryTest, ThresholdForms) {
  struct Case {
    const char* query;
    const char* op;
    double threshold;
  } cases[] = {
      {"avg(last_5m):avg:kubernetes.memory.usage{*} > 80", ">", 80},
      {"avg(last_5m):avg:kubernetes.memory.usage{*}>=80", ">=", 80},
      {"avg(last_5m):avg:kubernetes.memory.usage{*} <  7.5  ", "<", 7.5},
      {"avg(last_5m):avg:kubernetes.memory.usage{*} > 1.2.3", ">", 0},  // not a number
      {"avg(last_5m):avg:kubernetes.memory.usage{*} > .", ">", 0},
      {"avg(last_5m):avg:kubernetes.memory.usage{*} < -5", ">", 0},      // signs not recognised
      {"avg(last_5m):avg:kubernetes.memory.usage{*} > 1e6", ">", 0},     // nor exponents
      {"avg(last_5m):avg:kubernetes.memory.usage{*}", ">", 0},           // no comparison
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    MonitorQuery q = ConvertMonitorQuery(c.query, translate::BuiltinCatalog());
    EXPECT_EQ(q.op, c.op);
    EXPECT_EQ(q.threshold, c.threshold);
  }
  // A number too large for a double reads as infinity.
  std::string huge = "avg(last_5m):avg:kubernetes.memory.usage{*} > 1" + std::string(400, '0');
  EXPECT_TRUE(std::isinf(ConvertMonitorQuery(huge, translate::BuiltinCatalog()).threshold));
  // An unrecognised comparison stays in the inner query.
  EXPECT_NE(ConvertMonitorQuery("avg(last_5m):avg:kubernetes.memory.usage{*} < -5", translate::BuiltinCatalog()).promExpr.find(
                "-5"),
            std::string::npos);
}

TEST(ConvertMonitorQueryTest, DefaultZeroOnlyAtTheStart) {
  // Further inside, default_zero is left to the metric translator.
  MonitorQuery q = ConvertMonitorQuery(
      "sum(last_10m):default_zero(sum:kubernetes.containers.restarts{cluster:prod}) > 0", translate::BuiltinCatalog());
  EXPECT_EQ(q.outerAgg, "sum");
  EXPECT_EQ(q.promExpr, R"((sum(kube_pod_container_status_restarts_total{cluster="prod"})) or vector(0))");
}

TEST(WindowTest, SecondsAndDurations) {
  struct Case {
    const char* window;
    int64_t seconds;
    const char* duration;
  } cases[] = {
      {"last_1m", 60, "1m"},      {"last_5m", 300, "5m"},       {"last_90m", 5400, "1h"},
      {"last_24h", 86400, "1d"},  {"last_36h", 129600, "1d"},   {"last_1w", 604800, "7d"},
      {"last_7d", 604800, "7d"},  {"last_45m", 2700, "45m"},    {"last_0m", 0, "0s"},
      {"current_5m", 300, "5m"},  {"current_1d", 86400, "1d"},  {"last_2w", 300, "5m"},
      {"last_30s", 300, "5m"},    {"", 300, "5m"},              {"5m", 300, "5m"},
      {"last_12h", 43200, "12h"}, {"last_3d", 259200, "3d"},
      // Counts that overflow 64 bits count as unrecognised.
      {"last_99999999999999999999m", 300, "5m"},
      {"last_9223372036854775807d", 300, "5m"},
      {"last_153722867280912931m", 300, "5m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    EXPECT_EQ(WindowToSeconds(c.window), c.seconds);
    EXPECT_EQ(WindowToDuration(c.window), c.duration);
  }
  // The largest that fits.
  EXPECT_EQ(WindowToSeconds("last_153722867280912930m"), int64_t{153722867280912930} * 60);
}

TEST(MappingTest, ReducersEvaluatorsNoDataStates) {
  const std::pair<const char*, const char*> reducers[] = {
      {"avg", "mean"}, {"AVG", "mean"}, {"sum", "sum"},       {"max", "max"},
      {"min", "min"},  {"count", "count"}, {"percentile", "last"}, {"", "last"},
  };
  for (const auto& [in, want] : reducers) EXPECT_EQ(DDAggToReducer(in), want) << in;

  const std::pair<const char*, const char*> evaluators[] = {
      {">", "gt"}, {">=", "gte"}, {"<", "lt"}, {"<=", "lte"}, {"==", "gt"}, {"", "gt"},
  };
  for (const auto& [in, want] : evaluators) EXPECT_EQ(OpToEvaluator(in), want) << in;

  // on_missing_data, notify_no_data -> no-data state.
  const struct {
    const char* opt;
    bool notify;
    const char* want;
  } states[] = {
      {"ok", true, "OK"},
      {"alert", false, "Alerting"},
      {"resolve", true, "OK"},
      {"OK", false, "NoData"},
      {"show_no_data", false, "NoData"},
      {"show_and_notify_no_data", false, "NoData"},
      {"", false, "OK"},
      {"", true, "NoData"},
      {"default", false, "OK"},
      {"default", true, "NoData"},
  };
  for (const auto& c : states) {
    EXPECT_EQ(NoDataStateFromOption(c.opt, c.notify), c.want) << c.opt << " " << c.notify;
  }
}

TEST(ToResourceNameTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"CPU > 90% on prod", "cpu_90_on_prod"},
      {"123 errors", "m_123_errors"},
      {"!!!", "monitors"},
      {"", "monitors"},
      {"High memory on {{node.name}}", "high_memory_on_node_name"},
      {"caf\xc3\xa9 latency", "caf_latency"},
      {"__a__b__", "a_b"},
      {"\xe2\x84\xaa" "afka", "kafka"},  // the Kelvin sign lower-cases to k
      {"\xc4\xb0stanbul", "istanbul"},   // so does İ to i, with nothing after it
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToResourceName(in), want) << in;
}

TEST(MonitorTextTest, UnicodeWhiteSpaceAndThresholdNumbers) {
  // U+3000 and U+00A0 are white space; a lone continuation byte is not.
  EXPECT_EQ(TrimSpace("\xe3\x80\x80 a b\xc2\xa0\t"), "a b");
  EXPECT_EQ(TrimSpace("a\x80"), "a\x80");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Fields(" a\xe3\x80\x80" "b  c\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Fields("   ").empty());

  const std::pair<const char*, double> numbers[] = {
      {"80", 80}, {"0.5", 0.5}, {"5.", 5}, {".5", 0.5}, {".", 0}, {"1.2.3", 0},
      {"", 0},    {"-5", 0},    {"1e6", 0}, {"inf", 0}, {"0x10", 0},
  };
  for (const auto& [in, want] : numbers) EXPECT_EQ(ParseThreshold(in), want) << in;
  EXPECT_TRUE(std::isinf(ParseThreshold("1" + std::string(400, '0'))));
  EXPECT_EQ(ParseThreshold("0." + std::string(400, '0') + "1"), 0);
}

}  // namespace
}  // namespace dashlift::alerts
