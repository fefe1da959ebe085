#include "alerts/monitor_convert.h"

#include <gtest/gtest.h>

#include "alerts/monitor_fixture.h"
#include "alerts/monitor_output.h"

namespace dashlift::alerts {
namespace {

// The "todo" annotation a rule's outcome is written as; "" for none.
std::string Note(const std::optional<translate::Todo>& t) { return t ? TodoNote(*t) : ""; }

using fixtures::HighMemory;

// The unmodified fixture has both thresholds set and gives two rules, critical first. Most tests
// below change a copy of it, so an edit to the fixture reaches them as well.
TEST(ConvertMonitorTest, TwoThresholdMetricMonitor) {
  MonitorResult res = ConvertMonitor(HighMemory(), "kubernetes", translate::BuiltinCatalog());
  EXPECT_EQ(res.ResourceName, "high_memory_on_node_name");
  EXPECT_EQ(res.GroupName, "kubernetes");
  EXPECT_EQ(res.Integration, "kubernetes");
  EXPECT_FALSE(res.TODO.has_value());
  ASSERT_EQ(res.Rules.size(), 2u);

  const std::string expr = R"(avg(container_memory_working_set_bytes{cluster="prod"}) by (node))";
  // Titles are not templates in Grafana; the summary is. Each rule keeps
  // the message blocks of its own severity.
  const struct {
    const char* name;
    const char* summary;
    const char* description;
    double threshold;
    const char* severity;
  } want[] = {
      {"High memory on [node]", "High memory on {{ $labels.node }}", "Memory high", 1000,
       "critical"},
      {"High memory on [node] (warning)", "High memory on {{ $labels.node }} (warning)", "", 800,
       "warning"},
  };
  // The rules are compared by position, so their order is part of what is checked. The size
  // assertion above keeps Rules[1] in range.
  for (size_t i = 0; i < 2; ++i) {
    const AlertRule& r = res.Rules[i];
    SCOPED_TRACE(r.Name);
    EXPECT_EQ(r.Name, want[i].name);
    EXPECT_EQ(r.Expr, expr);
    EXPECT_EQ(r.TimeRangeFrom, 300);
    EXPECT_EQ(r.ForDuration, "5m");
    EXPECT_EQ(r.Reducer, "mean");
    EXPECT_EQ(r.Operator, "gt");
    EXPECT_EQ(r.Threshold, want[i].threshold);
    EXPECT_EQ(r.Severity, want[i].severity);
    // Whole maps are compared, so an unexpected extra label fails as well. The severity label is
    // the one that differs between the two rules.
    EXPECT_EQ(r.Labels, (StringMap{{"env", "prod"},
                                   {"integration", "kubernetes"},
                                   {"severity", want[i].severity},
                                   {"team", "infra"}}));
    // The warning rule keeps a "description" entry with an empty value; the key is not left out
    // when no text remains for that severity.
    EXPECT_EQ(r.Annotations,
              (StringMap{{"summary", want[i].summary}, {"description", want[i].description}}));
    EXPECT_EQ(r.NoDataState, "NoData");
    EXPECT_FALSE(r.Todo.has_value());
    EXPECT_EQ(r.Backend, translate::Backend::kPrometheus);
  }
}

// Grafana reduces the rule's points over the window: an expression that
// already counts over the window is read at its last point, not summed.
TEST(ConvertMonitorTest, ACountOverTheWindowIsReadAtItsLastPoint) {
  // Each point of increase(...[15m]) already covers the 15 minutes before it, so neighbouring
  // points overlap and a sum would count one restart many times. A gauge has no such window inside
  // it, so there sum(last_5m) stays "sum" and avg becomes "mean". A rate is averaged like a gauge.
  const struct {
    const char* query;
    const char* expr;
    const char* reducer;
  } cases[] = {
      {"sum(last_15m):sum:kubernetes.containers.restarts{*}.as_count() > 1",
       "sum(increase(kube_pod_container_status_restarts_total[15m]))", "last"},
      {"sum(last_5m):sum:kubernetes.pods.running{*} > 1", "sum(kubelet_running_pods)", "sum"},
      {"avg(last_5m):sum:kubernetes.pods.running{*} > 1", "sum(kubelet_running_pods)", "mean"},
      {"avg(last_5m):sum:kubernetes.containers.restarts{*}.as_rate() > 1",
       "sum(rate(kube_pod_container_status_restarts_total[5m]))", "mean"},
  };
  for (const auto& c : cases) {
    datadog::Monitor m = HighMemory();
    m.Query = c.query;
    // Clearing the fixture's thresholds leaves the critical one as the only one set, so Rules[0]
    // is the critical rule.
    m.Options.Thresholds = {};
    m.Options.Thresholds.Critical = 1;
    const MonitorResult res = ConvertMonitor(m, "k", translate::BuiltinCatalog());
    ASSERT_FALSE(res.Rules.empty()) << c.query;
    EXPECT_EQ(res.Rules[0].Expr, c.expr) << c.query;
    EXPECT_EQ(res.Rules[0].Reducer, c.reducer) << c.query;
  }
}

// avg, min or max over the window of a count read Datadog's per-interval
// counts; the window's total would be several times larger.
TEST(ConvertMonitorTest, OnlyASumOverTheWindowOfACountTranslates) {
  for (const char* agg : {"avg", "max", "min"}) {
    datadog::Monitor m = HighMemory();
    m.Query = std::string(agg) + "(last_5m):sum:kubernetes.containers.restarts{*}.as_count() > 1";
    m.Options.Thresholds = {};
    m.Options.Thresholds.Critical = 1;
    const MonitorResult res = ConvertMonitor(m, "k", translate::BuiltinCatalog());
    ASSERT_FALSE(res.Rules.empty()) << agg;
    // The rule is kept and carries a note naming the aggregation, so the alert is not lost without
    // a trace.
    EXPECT_TRUE(res.Rules[0].Todo.has_value()) << agg;
    EXPECT_EQ(Note(res.Rules[0].Todo), "TODO: " + std::string(agg) +
                                           "(last_5m) of a count: Datadog reads a count per interval of its "
                                           "own choosing, which a rule cannot match");
  }
}

// Each threshold that is set gives one rule. The steps share m and build on each other: first the
// warning alone, then neither, then critical again, so they cannot be reordered.
TEST(ConvertMonitorTest, ThresholdsDecideTheRules) {
  datadog::Monitor m = HighMemory();
  m.Options.Thresholds.Critical.reset();
  MonitorResult warnOnly = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  ASSERT_EQ(warnOnly.Rules.size(), 1u);
  EXPECT_EQ(warnOnly.Rules[0].Name, "High memory on [node] (warning)");
  EXPECT_EQ(warnOnly.Rules[0].Severity, "warning");

  m.Options.Thresholds.Warning.reset();
  MonitorResult none = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  EXPECT_TRUE(none.Rules.empty());
  EXPECT_FALSE(none.TODO.has_value());

  // The number in the query is not used; the options' 0 is.
  m.Options.Thresholds.Critical = 0;
  // Critical is an optional, so a set 0 has to be told apart from an unset value: testing the
  // number for truth would drop this rule.
  MonitorResult zero = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  ASSERT_EQ(zero.Rules.size(), 1u);
  EXPECT_EQ(zero.Rules[0].Threshold, 0);
}

// The arithmetic after default_zero is part of the alert's query (it was
// once lost with the wrapper), and a grouped query gets no unlabelled zero
// series that would be an alert of its own.
TEST(ConvertMonitorTest, DefaultZeroKeepsItsArithmetic) {
  datadog::Monitor m = HighMemory();
  m.Query = "avg(last_5m):default_zero(avg:kubernetes.pods.running{*} by {kube_namespace}) + 1 <= 1";
  m.Options.Thresholds.Critical = 1;
  m.Options.Thresholds.Warning.reset();
  MonitorResult res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 1u);
  // The wrapper goes, by {kube_namespace} becomes by (namespace), and "+ 1" stays. The comparison
  // is not part of the expression: "<=" turns into the operator "lte", and the 1 is the critical
  // option set above.
  EXPECT_EQ(res.Rules[0].Expr, "avg(kubelet_running_pods) by (namespace) + 1");
  EXPECT_EQ(res.Rules[0].Operator, "lte");
  EXPECT_EQ(res.Rules[0].Threshold, 1);
}

// Two ways to fail are covered: a query that parses but names an unmapped metric, and one that
// does not parse at all. Both still give a rule for each threshold.
TEST(ConvertMonitorTest, UntranslatableQueryGivesTwoTODORules) {
  datadog::Monitor m = HighMemory();
  m.Query = "avg(last_15m):avg:myapp.request.latency{env:prod} > 0.5";
  MonitorResult res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 2u);
  for (const AlertRule& r : res.Rules) {
    EXPECT_TRUE(r.Todo.has_value());
    EXPECT_EQ(Note(r.Todo), "TODO: no mapping for 'myapp.request.latency'");
    EXPECT_EQ(r.Expr, "# TODO: no mapping for 'myapp.request.latency'");
    // The window is read even though the metric has no mapping: last_15m is 15 * 60 = 900 seconds.
    EXPECT_EQ(r.TimeRangeFrom, 900);
  }
  EXPECT_EQ(Note(res.TODO), "TODO: no mapping for 'myapp.request.latency'");

  // Unparsable: empty expression, defaults from an empty window.
  m.Query = "sum:myapp.requests{service:web}.as_count() > 100";
  res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 2u);
  EXPECT_EQ(res.Rules[0].Expr, "");
  EXPECT_EQ(res.Rules[0].ForDuration, "5m");
  EXPECT_EQ(res.Rules[0].TimeRangeFrom, 300);
  EXPECT_EQ(res.Rules[0].Reducer, "last");
  EXPECT_TRUE(res.Rules[0].Todo.has_value());
}

TEST(ConvertMonitorTest, UnsupportedTypesGiveOnePlaceholder) {
  // The type is matched exactly, so "Metric Alert" in capitals and an empty type are refused like
  // the others.
  for (const char* type : {"service check", "composite", "event alert", "Metric Alert", ""}) {
    datadog::Monitor m = HighMemory();
    m.Type = type;
    MonitorResult res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
    // The fixture's two thresholds do not matter here: there is one rule, with no "(warning)"
    // suffix, no severity and no severity label.
    ASSERT_EQ(res.Rules.size(), 1u) << type;
    const AlertRule& r = res.Rules[0];
    EXPECT_TRUE(r.Todo.has_value());
    EXPECT_EQ(Note(r.Todo),
              "monitor type \"" + std::string(type) + "\" has no Prometheus/Loki equivalent");
    EXPECT_EQ(res.TODO, r.Todo);
    EXPECT_EQ(r.Name, "High memory on [node]");
    EXPECT_EQ(r.Labels, (StringMap{{"env", "prod"}, {"integration", "kubernetes"}, {"team", "infra"}}));
    EXPECT_TRUE(r.Annotations.empty());
    EXPECT_EQ(r.Severity, "");
    EXPECT_EQ(r.Expr, "");
    // With no query translated, the rule belongs to no backend, and the field stays unset.
    EXPECT_FALSE(r.Backend.has_value());
    EXPECT_EQ(r.NoDataState, "NoData");
  }
}

TEST(ConvertMonitorTest, UnwrapsAndMapsMissingData) {
  datadog::Monitor inner = HighMemory();
  inner.Options.OnMissingData = "alert";
  datadog::Monitor outer;
  outer.Name = "outer";
  // The monitor to convert sits inside Definition. The rules take the inner name and options, and
  // "outer" does not appear in them.
  outer.Definition = std::make_shared<datadog::Monitor>(inner);
  MonitorResult res = ConvertMonitor(outer, "g", translate::BuiltinCatalog());
  ASSERT_EQ(res.Rules.size(), 2u);
  EXPECT_EQ(res.Rules[0].Name, "High memory on [node]");
  EXPECT_EQ(res.Rules[0].NoDataState, "Alerting");

  // The option is case-sensitive: "alert" gives "Alerting" above, but "Alert" is not recognised
  // and falls back to "NoData".
  for (const auto& [opt, state] : std::vector<std::pair<std::string, std::string>>{
           {"resolve", "OK"}, {"ok", "OK"}, {"Alert", "NoData"}}) {
    datadog::Monitor m = HighMemory();
    m.Options.OnMissingData = opt;
    EXPECT_EQ(ConvertMonitor(m, "g", translate::BuiltinCatalog()).Rules[0].NoDataState, state) << opt;
  }
}

// A "severity:page" tag would become a severity label like any other tag, but the rule's own
// severity has to replace it, or both rules would carry "page".
TEST(ConvertMonitorTest, RuleSeverityBeatsATagsSeverity) {
  datadog::Monitor m = HighMemory();
  m.Tags.push_back("severity:page");
  MonitorResult res = ConvertMonitor(m, "g", translate::BuiltinCatalog());
  EXPECT_EQ(res.Rules[0].Labels.at("severity"), "critical");
  EXPECT_EQ(res.Rules[1].Labels.at("severity"), "warning");
}

TEST(LabelsFromTagsTest, Table) {
  // A tag is split at its first colon, so "note:a:b" gives the value "a:b". Tags with no colon, an
  // empty name or a leading digit give no label, and for a repeated name the last tag wins.
  const struct {
    std::vector<std::string> tags;
    StringMap labels;
  } cases[] = {
      {{"kube-namespace:payments"}, {{"kube_namespace", "payments"}}},
      {{"team.name:core"}, {{"team_name", "core"}}},
      {{"1team:x"}, {}},
      {{":x"}, {}},
      {{"standalone"}, {}},
      {{"env:prod", "env:staging"}, {{"env", "staging"}}},
      {{"note:a:b"}, {{"note", "a:b"}}},
      {{"empty:"}, {{"empty", ""}}},
      {{"caf\xc3\xa9:x"}, {{"caf_", "x"}}},  // one "_" per character, not per byte
      {{"a--b:x"}, {{"a__b", "x"}}},         // runs are not merged
      {{"_x:1"}, {{"_x", "1"}}},
      {{"\u00e9quipe:core"}, {{"_quipe", "core"}}},  // not "__quipe": "__" is reserved
      {{"__meta:1"}, {{"_meta", "1"}}},
      {{"integration:kubernetes"}, {{"integration", "kubernetes"}}},
  };
  // The failure message reads tags[0], so a case needs at least one tag.
  for (const auto& c : cases) EXPECT_EQ(LabelsFromTags(c.tags), c.labels) << c.tags[0];
}

TEST(GroupFromTagsOrFileTest, Table) {
  // The first integration tag wins over the path. Otherwise the directory and a lowercase ".json"
  // are dropped, and the text before the first "__" is used with "_" turned into spaces:
  // "payments_team__high_mem.json" gives "payments team". Without a "__", or with one at the very
  // start, the name is kept as it is, underscores included.
  const struct {
    std::vector<std::string> tags;
    const char* path;
    const char* group;
  } cases[] = {
      {{"team:x", "integration:kubernetes", "integration:other"}, "a__b.json", "kubernetes"},
      {{"integration:"}, "payments__x.json", ""},  // an empty integration still wins
      {{}, "exports/payments_team__high_mem.json", "payments team"},
      {{}, "high_mem.json", "high_mem"},
      {{}, "__x.json", "__x"},
      {{}, "alerts.JSON", "alerts.JSON"},
      {{}, "dir__name/alerts.yaml", "alerts.yaml"},
      {{}, "a/b/c__d__e.json", "c"},
      {{"Integration:k8s"}, "high.json", "high"},  // the prefix is case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GroupFromTagsOrFile(c.tags, c.path), c.group) << c.path;
  }
}

// An empty integration tag and no such tag both return "", so this result alone cannot tell them
// apart. GroupFromTagsOrFile does treat them differently: the first gives an empty group, the
// second falls back to the file name.
TEST(IntegrationFromTagsTest, FirstIntegrationTag) {
  EXPECT_EQ(integrationFromTags({"a:b", "integration:redis", "integration:x"}), "redis");
  EXPECT_EQ(integrationFromTags({"a:b"}), "");
  EXPECT_EQ(integrationFromTags({"integration:"}), "");
}

}  // namespace
}  // namespace dashlift::alerts
