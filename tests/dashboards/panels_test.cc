/*
 * Builds Grafana panels from Datadog widget definitions and checks their type, options, targets
 * and data source. Most tests call one panel builder directly with a fixed id and position, using
 * the built-in catalog; the last goes through convertWidget to show that the dispatch picks the
 * matching builder. A panel's back end follows from its targets, and the data source JSON appears
 * only when the panel is written out, so some tests look at both stages.
 */
#include "dashboards/panels.h"

#include <gtest/gtest.h>

#include "dashboards/widgets.h"

namespace dashlift::dashboards {
namespace {

using json::Object;

// The classic form of a request, with the query text in Q and no named queries.
datadog::Request Q(std::string q, std::string displayType = "") {
  datadog::Request r;
  r.Q = std::move(q);
  r.DisplayType = std::move(displayType);
  return r;
}

// The form with named queries, called query1, query2 and so on in list order. The names must
// differ, because a later query with the same name takes the place of the earlier one.
datadog::Request Queries(std::vector<std::pair<std::string, std::string>> dsAndQuery) {
  datadog::Request r;
  int i = 1;
  for (auto& [ds, query] : dsAndQuery) {
    datadog::Query q;
    q.DataSource = ds;
    q.Name = "query" + std::to_string(i++);
    q.Query = query;
    r.Queries.push_back(std::move(q));
  }
  return r;
}

datadog::WidgetDefinition Def(std::string type, std::vector<datadog::Request> reqs) {
  datadog::WidgetDefinition d;
  d.Type = std::move(type);
  d.Title = "T";
  d.Requests = std::move(reqs);
  return d;
}

const grafana::GridPos kPos{2, 4, 8, 8};
// The built-in catalog translates this to avg(container_memory_working_set_bytes), which the tests
// below expect in full.
constexpr char kMem[] = "avg:kubernetes.memory.usage{*}";

// The requests' display types are reduced to one style for the whole panel. An area is a line with
// fill opacity 10; area together with bars draws bars and keeps the fill of 10. With no requests
// the style is a plain line.
TEST(PanelsTest, TimeseriesDrawStyleAndLegend) {
  struct Case {
    std::vector<std::string> displayTypes;
    bool showLegend;
    std::string drawStyle;
    int fillOpacity;
    std::string legendMode;
  } cases[] = {
      {{"area", "bars"}, true, "bars", 10, "list"},
      {{"line", "line"}, false, "line", 0, "hidden"},
      {{"area"}, false, "line", 10, "hidden"},
      {{}, false, "line", 0, "hidden"},
  };
  for (const Case& c : cases) {
    std::vector<datadog::Request> reqs;
    for (const std::string& t : c.displayTypes) reqs.push_back(Q(kMem, t));
    datadog::WidgetDefinition def = Def("timeseries", reqs);
    def.ShowLegend = c.showLegend;
    const grafana::Panel p = timeseriesPanel(def, 7, kPos, translate::BuiltinCatalog());
    EXPECT_EQ(p.Type, "timeseries");
    EXPECT_EQ(p.ID, 7);
    EXPECT_EQ(p.Title, "T");
    EXPECT_EQ(p.FieldConfig.Defaults.Custom["drawStyle"], c.drawStyle);
    EXPECT_EQ(p.FieldConfig.Defaults.Custom["fillOpacity"], c.fillOpacity);
    EXPECT_EQ(p.Options["legend"]["displayMode"], c.legendMode);
    EXPECT_EQ(p.Targets.size(), c.displayTypes.size());
    // A graph over time needs range queries, so no target may be instant.
    for (const grafana::Target& t : p.Targets) EXPECT_FALSE(t.Instant);
  }
}

// An events query goes to Loki and a metric query to Prometheus. The panel takes the back end its
// targets share, becomes mixed when they differ, and falls back to Prometheus when there are none.
TEST(PanelsTest, DataSourceChoice) {
  // Only Loki targets: the panel queries Loki.
  grafana::Panel p = timeseriesPanel(Def("timeseries", {Queries({{"events", "x"}})}), 1, kPos, translate::BuiltinCatalog());
  // The panel takes its targets' back end; only the writer makes the JSON.
  ASSERT_EQ(p.Targets.size(), 1u);
  EXPECT_EQ(p.Targets[0].Backend, translate::Backend::kLoki);
  EXPECT_EQ(p.Backend, translate::Backend::kLoki);
  EXPECT_EQ(grafana::ToJSON(p)["datasource"], grafana::lokiDS());
  EXPECT_EQ(grafana::ToJSON(p)["targets"][0]["datasource"], grafana::lokiDS());
  // Loki and Prometheus targets: Grafana's mixed data source, each target
  // with its own.
  p = timeseriesPanel(Def("timeseries", {Queries({{"events", "x"}}), Q(kMem)}), 1, kPos, translate::BuiltinCatalog());
  // Mixed describes the panel only. Each target must keep its own back end, as Grafana's mixed
  // data source reads it from there.
  EXPECT_EQ(p.Backend, translate::Backend::kMixed);
  ASSERT_EQ(p.Targets.size(), 2u);
  EXPECT_EQ(p.Targets[0].Backend, translate::Backend::kLoki);
  EXPECT_EQ(p.Targets[1].Backend, translate::Backend::kPrometheus);
  EXPECT_EQ(grafana::ToJSON(p)["datasource"], grafana::mixedDS());
  EXPECT_EQ(grafana::ToJSON(p)["targets"][0]["datasource"], grafana::lokiDS());
  EXPECT_EQ(grafana::ToJSON(p)["targets"][1]["datasource"], grafana::promDS());
  // No requests: no targets, the metrics data source.
  p = heatmapPanel(Def("heatmap", {}), 1, kPos, translate::BuiltinCatalog());
  EXPECT_TRUE(p.Targets.empty());
  EXPECT_EQ(p.Backend, translate::Backend::kPrometheus);
  // An empty target list is left out of the JSON, not written as an empty array.
  EXPECT_FALSE(grafana::ToJSON(p).contains("targets"));
}

// Covers the panel before any display step: a percent sign sets the unit, while "ms" leaves it at
// "short".
TEST(PanelsTest, QueryValueUnitAndDecimals) {
  datadog::WidgetDefinition def = Def("query_value", {Q(kMem)});
  def.CustomUnit = "%";
  def.Precision = 2;
  grafana::Panel p = queryValuePanel(def, 1, kPos, translate::BuiltinCatalog());
  EXPECT_EQ(p.Type, "stat");
  EXPECT_EQ(p.FieldConfig.Defaults.Unit, "percent");
  EXPECT_EQ(p.FieldConfig.Defaults.Decimals, 2);
  EXPECT_EQ(p.Options, statOptions());
  ASSERT_EQ(p.Targets.size(), 1u);
  // The panel shows a single number, so one value is asked for instead of a range.
  EXPECT_TRUE(p.Targets[0].Instant);

  def.CustomUnit = "ms";
  def.Precision = 0;
  p = queryValuePanel(def, 1, kPos, translate::BuiltinCatalog());
  EXPECT_EQ(p.FieldConfig.Defaults.Unit, "short");
  // A precision of 0 leaves the key out of the JSON; it is not written as 0.
  EXPECT_FALSE(grafana::ToJSON(p)["fieldConfig"]["defaults"].contains("decimals"));
}

// Filled by position; the two last fields are the custom colours, left empty so that custom
// palettes fall back to a fixed colour.
datadog::ConditionalFormat C(std::string cmp, double v, std::string palette) {
  return {std::move(cmp), v, std::move(palette), "", ""};
}

// Unlike formatThresholds, this does not work out which rule wins. Each > or >= rule with a value
// of at least 0 becomes a step, sorted by value; other comparators and negative values drop out.
// The base is green when there is any rule, even if the only ones are red "below" rules, and text
// when there is none. The sort must be stable: red at 5, green at 5, red at 1 gives red@1, red@5,
// green@5.
TEST(PanelsTest, CondToThresholds) {
  using Steps = std::vector<std::pair<std::string, std::optional<double>>>;
  struct Case {
    std::string name;
    std::vector<datadog::ConditionalFormat> conds;
    Steps want;
  } cases[] = {
      {"sorted by value",
       {C(">", 90, "white_on_red"), C("<", 10, "white_on_green"), C(">=", 50, "white_on_yellow")},
       {{"green", std::nullopt}, {"yellow", 50}, {"red", 90}}},
      {"only below rules", {C("<", 10, "white_on_red"), C("<=", 5, "white_on_red")},
       {{"green", std::nullopt}}},
      {"none", {}, {{"text", std::nullopt}}},
      {"unknown palette", {C(">", 1, "custom_bg")}, {{"green", std::nullopt}, {"text", 1}}},
      {"negative and odd comparators",
       {C(">", -1, "white_on_red"), C("=", 3, "white_on_red"), C(">=", 0, "custom_text")},
       {{"green", std::nullopt}, {"blue", 0}}},
      {"equal values keep request order",
       {C(">", 5, "white_on_red"), C(">", 5, "green_on_white"), C(">", 1, "red_on_white")},
       {{"green", std::nullopt}, {"red", 1}, {"red", 5}, {"green", 5}}},
  };
  for (const Case& c : cases) {
    const grafana::Thresholds got = condToThresholds(c.conds);
    EXPECT_EQ(got.Mode, "absolute") << c.name;
    // Plain pairs can be compared in one go, and the optional keeps a base step without a value
    // apart from a step at 0.
    Steps steps;
    for (const grafana::ThresholdStep& s : got.Steps) steps.emplace_back(s.Color, s.Value);
    EXPECT_EQ(steps, c.want) << c.name;
  }
}

// One request is classic and one has named queries, as both paths must set the table format.
TEST(PanelsTest, QueryTableTargetsAreInstantTables) {
  datadog::Request formulaReq = Queries({{"metrics", kMem}});
  const grafana::Panel p = queryTablePanel(Def("query_table", {Q(kMem), formulaReq}), 1, kPos, translate::BuiltinCatalog());
  EXPECT_EQ(p.Type, "table");
  ASSERT_EQ(p.Targets.size(), 2u);
  for (const grafana::Target& t : p.Targets) {
    EXPECT_EQ(t.Format, "table");
    EXPECT_TRUE(t.Instant);
  }
  ASSERT_EQ(p.Transformations.size(), 1u);
  // Each target returns its own table; merge joins them into one.
  EXPECT_EQ(p.Transformations[0]["id"], "merge");

  // Change tables keep the targets' own format and have no transformations.
  const grafana::Panel c = changePanel(Def("change", {Q(kMem)}), 1, kPos, translate::BuiltinCatalog());
  EXPECT_EQ(c.Targets.at(0).Format, "");
  EXPECT_TRUE(c.Transformations.empty());
  ASSERT_TRUE(c.FieldConfig.Defaults.Thresholds.has_value());
  // The change table has its two steps although the widget has no rules.
  EXPECT_EQ(c.FieldConfig.Defaults.Thresholds->Steps.size(), 2u);
}

TEST(PanelsTest, Sunburst) {
  const grafana::Panel p = sunburstPanel(
      Def("sunburst", {Queries({{"logs", "a"}, {"logs", "b"}}), Q(kMem),
                       Queries({{"logs", "a"}, {"metrics", kMem}})}),
      1, kPos, translate::BuiltinCatalog());
  EXPECT_EQ(p.Type, "piechart");
  EXPECT_EQ(p.Backend, translate::Backend::kPrometheus);
  // One for the two logs queries, one for the classic request, whose source shows as "?" since it
  // has no named query, and two for the request that mixes logs and metrics: 1 + 1 + 2.
  ASSERT_EQ(p.Targets.size(), 4u);
  EXPECT_EQ(p.Targets[0].Expr,
            R"(# TODO: sunburst uses data_source="logs" — needs a logs: section in the mapping file)");
  EXPECT_EQ(p.Targets[1].Expr,
            R"(# TODO: sunburst uses data_source="?" — no Prometheus equivalent)");
  // A metrics request takes the usual path: the logs query becomes a TODO
  // target, the metrics query its translation.
  EXPECT_EQ(p.Targets[2].Expr, R"(# TODO: data_source="logs" needs a logs: section in the mapping file)");
  EXPECT_EQ(p.Targets[3].Expr, "avg(container_memory_working_set_bytes)");
  for (const grafana::Target& t : p.Targets) {
    EXPECT_TRUE(t.Instant);
    EXPECT_EQ(t.Backend, translate::Backend::kPrometheus);
  }
}

// The same single metric query goes into each widget type, so a difference in the result comes
// from the dispatch and not from the input.
TEST(PanelsTest, DispatchReachesTheDataPanels) {
  struct Case {
    std::string type, panelType;
  } cases[] = {
      {"timeseries", "timeseries"}, {"query_value", "stat"},   {"toplist", "bargauge"},
      {"query_table", "table"},     {"change", "table"},       {"heatmap", "heatmap"},
      {"distribution", "histogram"}, {"sunburst", "piechart"},
  };
  for (const Case& c : cases) {
    datadog::Widget w;
    w.Definition = Def(c.type, {Queries({{"metrics", kMem}})});
    int64_t next = 0;
    const std::vector<grafana::Panel> panels = convertWidget(w, [&] { return ++next; }, 0, 0, translate::BuiltinCatalog());
    // Must stop the test here, because the lines below index the first panel.
    ASSERT_EQ(panels.size(), 1u) << c.type;
    EXPECT_EQ(panels[0].Type, c.panelType) << c.type;
    ASSERT_EQ(panels[0].Targets.size(), 1u) << c.type;
    EXPECT_EQ(panels[0].Targets[0].Expr, "avg(container_memory_working_set_bytes)") << c.type;
  }
}

}  // namespace
}  // namespace dashlift::dashboards
