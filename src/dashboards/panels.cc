/*
 * Turns one Datadog widget definition into one Grafana panel, with a builder for each panel type.
 * Most builders start from a shared frame that translates the widget's requests into targets and
 * derives the panel's backend from them, then add the options and field defaults of their type.
 * The pie chart assembles its own targets, because some of its requests become placeholders.
 * Conditional formats reach a panel here only as the thresholds of the stat panel. Nothing is kept
 * between calls but constant objects built on first use.
 */
#include "dashboards/panels.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <string_view>

#include "dashboards/targets.h"
#include "dashboards/widgets.h"

namespace dashlift::dashboards {
namespace {

using json::Object;

// Conditional-format palette -> Grafana colour name.
const std::map<std::string, std::string, std::less<>>& condColors() {
  // Allocated once and never freed, so lookups stay valid even while other static objects are
  // being destroyed at exit.
  static const auto* const table = new std::map<std::string, std::string, std::less<>>{
      {"white_on_green", "green"}, {"white_on_yellow", "yellow"}, {"white_on_red", "red"},
      {"red_on_white", "red"},     {"green_on_white", "green"},   {"yellow_on_white", "yellow"},
      {"custom_text", "blue"},
  };
  return *table;
}

// Joins the targets of all requests into one list, in request order. The instant flag applies to
// every request alike, so a panel does not mix the two kinds of query.
std::vector<grafana::Target> allTargets(const datadog::WidgetDefinition& def, bool instant,
                                        const translate::Catalog& catalog, const QueryContext* ctx) {
  std::vector<grafana::Target> out;
  for (const datadog::Request& req : def.Requests) {
    std::vector<grafana::Target> ts = reqToTargets(req, instant, catalog, ctx);
    out.insert(out.end(), std::make_move_iterator(ts.begin()), std::make_move_iterator(ts.end()));
  }
  return out;
}

// The frame shared by the data panels: targets, their data source, title.
grafana::Panel dataPanel(const datadog::WidgetDefinition& def, int64_t id,
                         const grafana::GridPos& pos, const char* type, bool instant,
                         const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = basePanel(id, type, def.Title, pos);
  p.Targets = allTargets(def, instant, catalog, ctx);
  // Has to follow the line above, since the backend is worked out from the finished targets.
  p.Backend = panelBackend(p.Targets);
  return p;
}

// The option objects every panel of a kind shares are built once and
// copied: building one from a list costs several times a copy.
Object colorMode(const char* mode) {
  // Returned by value, so a caller gets its own copy and can change it without touching the shared
  // one. The comparison goes through string_view to compare the text, not the pointers.
  static const Object palette{{"mode", "palette-classic"}};
  static const Object thresholds{{"mode", "thresholds"}};
  if (std::string_view(mode) == "palette-classic") return palette;
  if (std::string_view(mode) == "thresholds") return thresholds;
  return Object{{"mode", mode}};
}

Object legend(const char* displayMode, const char* placement, Object calcs) {
  return Object{{"displayMode", displayMode}, {"placement", placement}, {"calcs", std::move(calcs)}};
}

Object tableOptions() {
  static const Object options{{"showHeader", true},
                              {"footer", Object{{"show", false}, {"reducer", Object::array({"sum"})}}}};
  return options;
}

// A step without a value is the base step: it has no lower bound and colours everything below the
// first step that has one. Grafana expects it first in the list.
grafana::ThresholdStep step(std::string color, std::optional<double> value = std::nullopt) {
  return grafana::ThresholdStep{std::move(color), value};
}

}  // namespace

grafana::Panel timeseriesPanel(const datadog::WidgetDefinition& def, int64_t id,
                               const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "timeseries", false, catalog, ctx);
  // Panel-wide: one "area" request fills the whole panel, one "bars" request
  // draws it all as bars.
  std::string drawStyle = "line";
  // The two settings are independent and one match anywhere is enough: requests shown as "line",
  // "area" and "bars" give bars with a fill opacity of 10. Any other display type leaves the
  // defaults.
  int64_t fillOpacity = 0;
  for (const datadog::Request& req : def.Requests) {
    if (req.DisplayType == "area") fillOpacity = 10;
    if (req.DisplayType == "bars") drawStyle = "bars";
  }
  auto options = [](const char* displayMode) {
    return Object{
        {"legend", legend(displayMode, "bottom", Object::array())},
        {"tooltip", Object{{"mode", "multi"}, {"sort", "none"}}},
    };
  };
  static const Object withLegend = options("list");
  static const Object withoutLegend = options("hidden");
  // drawStyle and fillOpacity are only starting values here; the panel's own copy gets the real
  // ones below.
  static const Object custom{
      {"drawStyle", "line"},      {"fillOpacity", 0},           {"lineInterpolation", "linear"},
      {"lineWidth", 1},           {"pointSize", 5},             {"showPoints", "never"},
      {"spanNulls", false},
  };
  p.Options = def.ShowLegend ? withLegend : withoutLegend;
  p.FieldConfig.Defaults.Color = colorMode("palette-classic");
  p.FieldConfig.Defaults.Custom = custom;
  p.FieldConfig.Defaults.Custom["drawStyle"] = drawStyle;
  p.FieldConfig.Defaults.Custom["fillOpacity"] = fillOpacity;
  p.FieldConfig.Defaults.Unit = "short";
  return p;
}

grafana::Panel queryValuePanel(const datadog::WidgetDefinition& def, int64_t id,
                               const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "stat", true, catalog, ctx);
  // A stat panel has a single set of thresholds, so the formats of all requests are pooled, in
  // request order.
  std::vector<datadog::ConditionalFormat> conds;
  for (const datadog::Request& req : def.Requests) {
    conds.insert(conds.end(), req.ConditionalFormats.begin(), req.ConditionalFormats.end());
  }
  p.Options = statOptions();
  grafana::FieldDefaults& d = p.FieldConfig.Defaults;
  d.Color = colorMode("thresholds");
  d.Decimals = def.Precision;
  d.Thresholds = condToThresholds(std::move(conds));
  // Grafana's "percent" expects values from 0 to 100, so 42 reads as 42%. Only the exact text "%"
  // selects it.
  d.Unit = def.CustomUnit == "%" ? "percent" : "short";
  return p;
}

grafana::Panel toplistPanel(const datadog::WidgetDefinition& def, int64_t id,
                            const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "bargauge", true, catalog, ctx);
  // With "values" true, Grafana draws a bar for each returned row instead of reducing the result
  // to one number.
  static const Object options{
      {"orientation", "horizontal"},
      {"displayMode", "gradient"},
      {"reduceOptions",
       Object{{"calcs", Object::array({"lastNotNull"})}, {"fields", ""}, {"values", true}}},
      {"showUnfilled", true},
  };
  p.Options = options;
  p.FieldConfig.Defaults.Color = colorMode("palette-classic");
  p.FieldConfig.Defaults.Unit = "short";
  return p;
}

grafana::Panel queryTablePanel(const datadog::WidgetDefinition& def, int64_t id,
                               const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "table", true, catalog, ctx);
  // Set on every target whatever the translation chose: the table needs one row per series, not a
  // series over time.
  for (grafana::Target& t : p.Targets) {
    t.Format = "table";
    t.Instant = true;
  }
  // Each target returns a frame of its own; merging puts them into one table, where Grafana would
  // otherwise show one frame at a time.
  p.Transformations = {Object{{"id", "merge"}, {"options", Object::object()}}};
  p.Options = tableOptions();
  grafana::FieldDefaults& d = p.FieldConfig.Defaults;
  d.Color = colorMode("thresholds");
  d.Custom = Object{{"align", "auto"}, {"displayMode", "auto"}};
  // With only a base step, every value gets the same colour.
  d.Thresholds = grafana::Thresholds{"absolute", {step("green")}};
  return p;
}

grafana::Panel changePanel(const datadog::WidgetDefinition& def, int64_t id,
                           const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "table", true, catalog, ctx);
  p.Options = tableOptions();
  grafana::FieldDefaults& d = p.FieldConfig.Defaults;
  d.Color = colorMode("thresholds");
  d.Custom = Object{{"align", "auto"}};
  // Fixed steps, independent of the widget's own formats: 79.9 is green, 80 and above is red.
  d.Thresholds = grafana::Thresholds{"absolute", {step("green"), step("red", 80.0)}};
  return p;
}

grafana::Panel heatmapPanel(const datadog::WidgetDefinition& def, int64_t id,
                            const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "heatmap", false, catalog, ctx);
  // "calculate" false makes Grafana take the series as ready-made buckets rather than bucket raw
  // values itself.
  p.Options = Object{
      {"calculate", false},
      {"cellGap", 2},
      {"color",
       Object{{"mode", "scheme"}, {"scheme", "Oranges"}, {"fill", "dark-orange"}, {"steps", 64}}},
      {"yAxis", Object{{"unit", "short"}, {"decimals", 0}}},
  };
  p.FieldConfig.Defaults.Custom = Object{
      {"scaleDistribution", Object{{"type", "linear"}}},
      {"hideFrom", Object{{"legend", false}, {"tooltip", false}, {"viz", false}}},
  };
  return p;
}

grafana::Panel distributionPanel(const datadog::WidgetDefinition& def, int64_t id,
                                 const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = dataPanel(def, id, pos, "histogram", false, catalog, ctx);
  p.Options = Object{
      {"bucketSize", "auto"},
      {"fillOpacity", 80},
      {"gradientMode", "none"},
      {"legend", legend("list", "bottom", Object::array())},
      {"tooltip", Object{{"mode", "single"}, {"sort", "none"}}},
  };
  p.FieldConfig.Defaults.Color = colorMode("palette-classic");
  p.FieldConfig.Defaults.Unit = "short";
  return p;
}

grafana::Panel sunburstPanel(const datadog::WidgetDefinition& def, int64_t id,
                             const grafana::GridPos& pos, const translate::Catalog& catalog, const QueryContext* ctx) {
  grafana::Panel p = basePanel(id, "piechart", def.Title, pos);
  for (const datadog::Request& req : def.Requests) {
    // One matching query is enough to send the whole request through translation. An empty data
    // source counts as metrics, and logs count only when the context carries a logs setup. A
    // request without queries matches nothing and gets a placeholder.
    const bool metrics = std::any_of(req.Queries.begin(), req.Queries.end(), [&](const auto& q) {
      return q.DataSource == "metrics" || q.DataSource.empty() ||
             (ctx != nullptr && ctx->logs != nullptr && q.DataSource == "logs");
    });
    if (metrics) {
      std::vector<grafana::Target> ts = reqToTargets(req, true, catalog, ctx);
      p.Targets.insert(p.Targets.end(), ts.begin(), ts.end());
      continue;
    }
    // The placeholder names only the first query's data source, or "?" when there is no query.
    const std::string ds = req.Queries.empty() ? "?" : req.Queries.front().DataSource;
    grafana::Target t;
    t.Backend = translate::Backend::kPrometheus;
    t.Todo = translate::Todo{translate::Reason::kWidgetDataSource, ds, {}};
    t.Expr = t.Todo->Text();
    t.LegendFormat = "__auto";
    t.RefID = "A";
    t.Instant = true;
    p.Targets.push_back(std::move(t));
  }
  p.Backend = panelBackend(p.Targets);
  p.Options = Object{
      {"pieType", "pie"},
      {"displayLabels", Object::array({"name", "percent"})},
      {"legend", legend("table", "right", Object::array({"value"}))},
  };
  p.FieldConfig.Defaults.Color = colorMode("palette-classic");
  p.FieldConfig.Defaults.Unit = "short";
  return p;
}

// Takes the list by value because it filters and sorts it. No formats at all give a lone "text"
// base step; a list whose formats are all skipped still gives the "green" base.
grafana::Thresholds condToThresholds(std::vector<datadog::ConditionalFormat> conds) {
  if (conds.empty()) return grafana::Thresholds{"absolute", {step("text")}};
  // A value that is not a finite number adds no step; keeping such formats
  // out of the sort also keeps its ordering strict.
  std::erase_if(conds, [](const datadog::ConditionalFormat& c) { return !std::isfinite(c.Value); });
  // Grafana needs steps in ascending order. The stable sort keeps formats with equal values in
  // their given order.
  std::stable_sort(conds.begin(), conds.end(),
                   [](const auto& a, const auto& b) { return a.Value < b.Value; });
  grafana::Thresholds out{"absolute", {step("green")}};
  for (const datadog::ConditionalFormat& c : conds) {
    // A step colours upwards from its value, so only lower bounds of zero or more become steps.
    // For example, "> 90" white_on_red, "< 70" white_on_green and "> 70" white_on_yellow give a
    // green base, yellow from 70 and red from 90.
    if ((c.Comparator != ">" && c.Comparator != ">=") || !(c.Value >= 0)) continue;
    // Stays in use for a palette the table does not know, so the step is kept, in the plain text
    // colour.
    std::string color = "text";
    if (auto it = condColors().find(c.Palette); it != condColors().end() && !it->second.empty()) {
      color = it->second;
    }
    out.Steps.push_back(step(std::move(color), c.Value));
  }
  return out;
}

}  // namespace dashlift::dashboards
