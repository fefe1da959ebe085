/*
 * Checks how a Datadog widget's units, markers and conditional formats become Grafana units,
 * thresholds and colours. The first tests call the helpers directly: units from names or free
 * text, threshold lines from markers, threshold steps from rules. The later ones build a panel
 * first, through PanelFor or timeseriesPanel, and then mostly run applyDisplay over it, so they
 * check the change made to a finished panel. Thresholds are compared as the one-line text that
 * Steps writes.
 */
#include "dashboards/display.h"

#include <gtest/gtest.h>

#include "dashboards/panels.h"
#include "dashboards/widgets.h"
#include "translate/catalog.h"

namespace dashlift::dashboards {
namespace {

// The fields go in by position: type, name, per-name, label. A per-name makes the unit a rate, as
// in byte per second.
datadog::Unit Canonical(std::string name, std::string per = "") {
  return datadog::Unit{"canonical_unit", std::move(name), std::move(per), ""};
}

// Name and per-name stay empty, so the label alone decides the result.
datadog::Unit Label(std::string label) { return datadog::Unit{"custom_unit_label", "", "", label}; }

datadog::Formula WithUnit(datadog::Unit u) {
  datadog::Formula f;
  f.Formula = "query1";
  f.NumberFormat.Unit = std::move(u);
  return f;
}

// An empty result means that no unit is set. The per-name takes part in the choice: byte alone
// gives bytes, while byte per second gives binBps. The type counts too: millisecond under the type
// "mystery" gives nothing.
TEST(DisplayTest, UnitTable) {
  struct Case {
    datadog::Unit unit;
    std::string want;
  } cases[] = {
      {Canonical("millisecond"), "ms"},
      {Canonical("microsecond"), "\u00b5s"},
      {Canonical("nanosecond"), "ns"},
      {Canonical("second"), "s"},
      {Canonical("byte"), "bytes"},
      {Canonical("byte_in_binary_bytes_family"), "bytes"},
      {Canonical("byte_in_decimal_bytes_family"), "decbytes"},
      {Canonical("mebibyte"), "mbytes"},
      {Canonical("gigabyte"), "decgbytes"},
      {Canonical("percent"), "percent"},
      {Canonical("fraction"), "percentunit"},
      {Canonical("request", "second"), "reqps"},
      {Canonical("operation", "second"), "ops"},
      {Canonical("byte", "second"), "binBps"},
      {Canonical("bit", "second"), "bps"},
      {Canonical("dollar"), "currencyUSD"},
      // Counts Grafana has no unit for, a rate of one, and no name at all.
      {Canonical("request"), ""},
      {Canonical("command", "second"), ""},
      {Canonical(""), ""},
      {datadog::Unit{"mystery", "millisecond", "", ""}, ""},
      // Labels are free text: known ones map, others become a counted suffix.
      {Label("ops/s"), "ops"},
      {Label(" ms "), "ms"},
      {Label("%"), "percent"},
      {Label("vectors/s"), "count:vectors/s"},
      {Label("   "), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grafanaUnit(c.unit), c.want)
        << c.unit.Type << " " << c.unit.Name << "/" << c.unit.PerName << " " << c.unit.Label;
  }
}

// Outer spaces are dropped even where the text ends up as a suffix: "   $/week" gives
// "count:$/week". The micro row goes in with the Greek letter U+03BC and must come out with the
// micro sign U+00B5; the two look alike but compare as different strings.
TEST(DisplayTest, CustomUnitTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"%", "percent"},    {"ms", "ms"},          {" seconds", "s"},
      {"sec", "s"},        {"Hrs", "h"},          {"\u03bcs", "\u00b5s"},  // Greek mu
      {" Mbps", "Mbits"},  {"$/mo", "count:$/mo"}, {"   $/week", "count:$/week"},
      {"pods", "count:pods"}, {"", ""},
  };
  // The quotes in the message make leading spaces visible when a case fails.
  for (const Case& c : cases) EXPECT_EQ(customUnit(c.text), c.want) << "'" << c.text << "'";
}

// The order tested is a custom unit with text in it first, then the unit that the formulas of all
// requests agree on, then none.
TEST(DisplayTest, WidgetUnitPrefersCustomUnitAndNeedsAgreement) {
  datadog::WidgetDefinition def;
  def.Requests.resize(2);
  // An empty name here and a formula with no unit at all in the next request both abstain, so the
  // two milliseconds decide.
  def.Requests[0].Formulas = {WithUnit(Canonical("millisecond")), WithUnit(Canonical(""))};
  def.Requests[1].Formulas = {WithUnit(Canonical("millisecond")), datadog::Formula{}};
  EXPECT_EQ(widgetUnit(def), "ms");  // formulas without a unit do not disagree

  def.CustomUnit = "%";
  EXPECT_EQ(widgetUnit(def), "percent");
  // A custom unit of blanks counts as not set, so the formulas are asked again.
  def.CustomUnit = " ";
  EXPECT_EQ(widgetUnit(def), "ms");

  // Milliseconds in both requests against one byte: there is no majority vote, a single different
  // unit clears the result.
  def.Requests[1].Formulas.push_back(WithUnit(Canonical("byte")));
  EXPECT_EQ(widgetUnit(def), "");
  // This replaces the byte formula. A request count has a name but no Grafana unit, and unlike the
  // empty name above it does count as disagreement.
  def.Requests[1].Formulas.back() = WithUnit(Canonical("request"));  // no Grafana unit
  EXPECT_EQ(widgetUnit(def), "");
}

// Writes the steps in their stored order as colour@value, joined by spaces. The base step has no
// value and shows as null, so a green base with red from 90 reads "green@null red@90". Order is
// part of what the tests compare.
std::string Steps(const grafana::Thresholds& t) {
  std::string out;
  for (const grafana::ThresholdStep& s : t.Steps) {
    if (!out.empty()) out += " ";
    out += s.Color + "@" + (s.Value ? json::FormatFloat(*s.Value) : "null");
  }
  return out;
}

// Steps come out sorted by value whatever the order of the markers: 90 then 80 gives yellow@80
// red@90. A range such as 0 < y < 50 gives a step at each end. An unknown severity takes the
// colour text, and a dashed marker after a bold one still gives the style "line".
TEST(DisplayTest, MarkersBecomeThresholdLines) {
  struct Case {
    std::vector<datadog::Marker> markers;
    std::string steps;  // "" for none
    std::string style;
  } cases[] = {
      {{{"y = 90", "error dashed"}, {"y = 80", "warning dashed"}},
       "green@null yellow@80 red@90", "dashed"},
      {{{"0 < y < 50", "ok"}}, "green@null green@0 green@50", "line"},
      {{{"y > 100", "error bold"}, {"y < -1.5", "info dashed"}}, "green@null blue@-1.5 red@100",
       "line"},
      // The first marker on a value keeps it; unreadable markers are skipped.
      {{{"y = 1", "error"}, {"y=1", "ok"}, {"x = 3", "error"}, {"y = abc", "error"}, {"", ""}},
       "green@null red@1", "line"},
      {{{"y = 5", "mystery dashed"}}, "green@null text@5", "dashed"},
      {{{"y", "error"}, {"z > 1", "ok"}}, "", ""},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<MarkerLines> got = markerLines(c.markers);
    if (c.steps.empty()) {
      // The message is evaluated only when the check fails, and then got holds a value to
      // dereference.
      EXPECT_FALSE(got.has_value()) << Steps(got->Thresholds);
      continue;
    }
    // An assertion rather than an expectation, because the checks below dereference got.
    ASSERT_TRUE(got.has_value()) << c.steps;
    EXPECT_EQ(got->Thresholds.Mode, "absolute");
    EXPECT_EQ(Steps(got->Thresholds), c.steps);
    EXPECT_EQ(got->Style, c.style) << c.steps;
  }
}

// The custom colours stay empty; a test that needs them sets them on the result.
datadog::ConditionalFormat F(std::string cmp, double v, std::string palette) {
  datadog::ConditionalFormat c;
  c.Comparator = std::move(cmp);
  c.Value = v;
  c.Palette = std::move(palette);
  return c;
}

// Each range between two cuts takes the colour of the first rule that holds there, and neighbours
// of one colour merge. With > 0 red, >= 1 yellow, < 1 green, values up to 0 are green, and from
// there on red wins on both sides of 1, so the cut at 1 disappears. In the band case 50 to 80
// fails the first two rules and gets yellow from the third.
TEST(DisplayTest, ConditionalFormatsFirstMatchingRuleWins) {
  struct Case {
    const char* name;
    std::vector<datadog::ConditionalFormat> conds;
    std::string steps;  // "" for none
  } cases[] = {
      {"descending rules",
       {F(">", 90, "white_on_red"), F(">", 70, "white_on_yellow"), F("<=", 70, "white_on_green")},
       "green@null yellow@70 red@90"},
      {"a lower rule first",
       {F(">=", 80, "green_on_white"), F("<", 65, "red_on_white"), F(">=", 65, "yellow_on_white")},
       "red@null yellow@65 green@80"},
      {"a rule later ones never reach",
       {F(">", 0, "white_on_red"), F(">=", 1, "white_on_yellow"), F("<", 1, "white_on_green")},
       "green@null red@0"},
      {"values no rule meets",
       {F(">", 80, "black_on_light_red"), F("<", 20, "black_on_light_green")},
       "light-green@null none@20 light-red@80"},
      {"a band",
       {F(">", 80, "white_on_green"), F("<=", 50, "black_on_light_red"),
        F(">", 50, "white_on_yellow"), F("<", 80, "white_on_yellow")},
       "light-red@null yellow@50 green@80"},
      {"equality and odd values add no cut",
       {F("=", 0, "white_on_green"), F(">", 5, "white_on_red"),
        F(">", std::numeric_limits<double>::infinity(), "white_on_yellow")},
       "none@null red@5"},
      {"only equality", {F("=", 0, "white_on_green")}, ""},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    // The second argument is the colour for ranges that no rule meets, such as 20 to 80 when the
    // rules are > 80 and < 20.
    std::optional<grafana::Thresholds> got = formatThresholds(c.conds, "none");
    if (c.steps.empty()) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(Steps(*got), c.steps) << c.name;
  }
}

// A custom palette uses the rule's own colour when there is one. Without it, custom_bg falls back
// to text and custom_text to blue.
TEST(DisplayTest, CustomPaletteColours) {
  datadog::ConditionalFormat bg = F(">", 1, "custom_bg");
  bg.CustomBgColor = "#1d9f3b";
  datadog::ConditionalFormat plainBg = F(">", 2, "custom_bg");
  datadog::ConditionalFormat fg = F(">", 3, "custom_text");
  fg.CustomFgColor = "#ff0000";
  datadog::ConditionalFormat plainFg = F(">", 4, "custom_text");
  // The highest limit has to come first. With > 1 at the front, that rule would match everything
  // above 1 and hide the other three.
  std::optional<grafana::Thresholds> got = formatThresholds({plainFg, fg, plainBg, bg}, "none");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Steps(*got), "none@null #1d9f3b@1 text@2 #ff0000@3 blue@4");
}

const grafana::GridPos kPos{0, 0, 8, 8};

// The one request must exist, since tests put their formulas and rules on Requests[0].
datadog::WidgetDefinition Widget(std::string type) {
  datadog::WidgetDefinition d;
  d.Type = std::move(type);
  d.Title = "T";
  datadog::Request r;
  r.Q = "avg:kubernetes.memory.usage{*}";
  d.Requests.push_back(r);
  return d;
}

// The widget's panel as the dispatch builds it, display off.
grafana::Panel PanelFor(const datadog::WidgetDefinition& def,
                        const translate::Catalog& catalog = translate::BuiltinCatalog()) {
  datadog::Widget w;
  w.Definition = def;
  // The callback hands out panel ids from 1 and refers to this local, which outlives the call.
  int64_t next = 0;
  std::vector<grafana::Panel> panels =
      convertWidget(w, [&next] { return ++next; }, 0, 0, catalog);
  // front() needs a non-empty result, so this helper suits only widget types that convertWidget
  // turns into a panel.
  return panels.front();
}

TEST(DisplayTest, OnlyACatalogWithDisplayOnChangesThePanel) {
  datadog::WidgetDefinition def = Widget("query_value");
  def.CustomUnit = "ms";
  EXPECT_EQ(PanelFor(def).FieldConfig.Defaults.Unit, "short");
  // A copy, so that switching display on here leaves the built-in catalog as it is for the other
  // tests.
  translate::Catalog on = translate::BuiltinCatalog();
  on.display = true;
  EXPECT_EQ(PanelFor(def, on).FieldConfig.Defaults.Unit, "ms");
}

TEST(DisplayTest, TimeseriesMarkersAndLogAxis) {
  datadog::WidgetDefinition def = Widget("timeseries");
  def.Markers = {{"y = 90", "error dashed"}};
  def.YScale = "log";
  def.Requests[0].Formulas = {WithUnit(Canonical("fraction"))};
  grafana::Panel p = timeseriesPanel(def, 1, kPos, translate::BuiltinCatalog());
  // Changes the panel in place, so it has to run after the builder has filled in the defaults.
  applyDisplay(def, &p);
  const grafana::FieldDefaults& d = p.FieldConfig.Defaults;
  EXPECT_EQ(d.Unit, "percentunit");
  ASSERT_TRUE(d.Thresholds.has_value());
  EXPECT_EQ(Steps(*d.Thresholds), "green@null red@90");
  EXPECT_EQ(d.Custom.at("thresholdsStyle"), (json::Object{{"mode", "dashed"}}));
  EXPECT_EQ(d.Custom.at("scaleDistribution"), (json::Object{{"type", "log"}, {"log", 10}}));
  EXPECT_EQ(d.Custom.at("drawStyle"), "line");  // the rest of the block stays

  // Grafana has no square-root or power axis: those stay as they were.
  for (const char* scale : {"sqrt", "pow", "linear", ""}) {
    datadog::WidgetDefinition other = Widget("timeseries");
    other.YScale = scale;
    grafana::Panel q = timeseriesPanel(other, 1, kPos, translate::BuiltinCatalog());
    // Taken before applyDisplay; comparing the two as JSON covers whatever the writer puts out,
    // not just the axis.
    const grafana::Panel before = q;
    applyDisplay(other, &q);
    EXPECT_EQ(grafana::ToJSON(q), grafana::ToJSON(before)) << scale;
  }
}

// The palettes decide whether the background or the text is coloured. In the mixed third row one
// white-on-colour palette is enough to make the whole stat use the background.
TEST(DisplayTest, ConditionalFormatsColourStatBarGaugeAndTable) {
  struct Case {
    std::string type;
    std::string high, low;  // palettes above and up to 90
    std::string colorMode;  // stat: options.colorMode; table: cellOptions.type
  } cases[] = {
      {"query_value", "white_on_red", "white_on_green", "background"},
      {"query_value", "red_on_white", "green_on_white", "value"},
      {"query_value", "red_on_white", "white_on_green", "background"},
      {"toplist", "white_on_red", "white_on_green", ""},
      {"query_table", "white_on_red", "white_on_green", "color-background"},
      {"query_table", "red_on_white", "green_on_white", "color-text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.high + " " + c.low);
    datadog::WidgetDefinition def = Widget(c.type);
    // The two rules meet at 90 and leave no gap, so the steps are a green base and red from 90 in
    // every case.
    def.Requests[0].ConditionalFormats = {F(">", 90, c.high), F("<=", 90, c.low)};
    grafana::Panel p = PanelFor(def);
    applyDisplay(def, &p);
    const grafana::FieldDefaults& d = p.FieldConfig.Defaults;
    ASSERT_TRUE(d.Thresholds.has_value());
    EXPECT_EQ(Steps(*d.Thresholds), "green@null red@90");
    // With this mode the colour follows the threshold steps; the steps alone would not select it.
    EXPECT_EQ(d.Color, (json::Object{{"mode", "thresholds"}}));
    if (p.Type == "stat") {
      EXPECT_EQ(p.Options.at("colorMode"), c.colorMode);
    }
    if (p.Type == "table") {
      EXPECT_EQ(d.Custom.at("cellOptions").at("type"), c.colorMode);
    }
  }
}

// Rules on formulas belong to single columns, while these thresholds apply to the whole panel.
// They are taken over when the columns carry the same rules, and left alone when the rules differ.
TEST(DisplayTest, TableColumnsWithTheirOwnRulesKeepTheFixedThresholds) {
  datadog::WidgetDefinition def = Widget("query_table");
  datadog::Formula a = WithUnit(Canonical("byte"));
  a.ConditionalFormats = {F(">", 10, "white_on_red")};
  datadog::Formula b = WithUnit(Canonical("byte"));
  b.ConditionalFormats = {F(">", 20, "white_on_red")};
  def.Requests[0].Formulas = {a, a};
  grafana::Panel same = PanelFor(def);
  applyDisplay(def, &same);
  // Values up to 10 meet no rule; in a table that range is transparent.
  EXPECT_EQ(Steps(*same.FieldConfig.Defaults.Thresholds), "transparent@null red@10");
  EXPECT_EQ(same.FieldConfig.Defaults.Unit, "bytes");

  def.Requests[0].Formulas = {a, b};
  grafana::Panel differ = PanelFor(def);
  const grafana::Panel before = differ;
  applyDisplay(def, &differ);
  EXPECT_EQ(differ.FieldConfig.Defaults.Thresholds->Steps.size(),
            before.FieldConfig.Defaults.Thresholds->Steps.size());
  EXPECT_EQ(Steps(*differ.FieldConfig.Defaults.Thresholds),
            Steps(*before.FieldConfig.Defaults.Thresholds));
  // The unit is decided apart from the thresholds: both columns are in bytes, so it is set even
  // though their rules differ.
  EXPECT_EQ(differ.FieldConfig.Defaults.Unit, "bytes");
}

}  // namespace
}  // namespace dashlift::dashboards
