/*
 * Tests the reading of Datadog dashboard JSON into the model. Input that has to be accepted goes
 * through MustParse, input that has to fail straight to ParseDashboard, and OneWidget wraps a
 * definition so that a table can vary one value. Wrong kinds in the main fields are rejected with
 * the dotted path of keys in the message, while unknown keys are skipped and odd display fields
 * are left empty. Layout numbers are rounded to 32-bit integers by ReadFlexInt. The older shapes,
 * with tile_def or graphs, end up in the same model as the current one.
 */
#include "datadog/dashboard.h"

#include <gtest/gtest.h>

#include "base/stack.h"

namespace dashlift::datadog {
namespace {

// Uses EXPECT because ASSERT can only stand in a function that returns void; after a failure the
// caller goes on with an empty dashboard.
Dashboard MustParse(const std::string& text) {
  StatusOr<Dashboard> d = ParseDashboard(text);
  EXPECT_TRUE(d.ok()) << d.status().message() << "\n" << text;
  return d.ok() ? *d : Dashboard{};
}

// A dashboard with one widget whose definition and layout are given.
std::string OneWidget(const std::string& definition, const std::string& layout = "") {
  // Both arguments are pasted in as raw JSON, so they may hold any kind of value, an array or a
  // number too. An empty layout leaves the key out, which is a different input from a null layout
  // or an empty object.
  std::string w = R"({"widgets":[{"definition":)" + definition;
  if (!layout.empty()) w += R"(,"layout":)" + layout;
  return w + "}]}";
}

TEST(ParseDashboardTest, ReadsTheModel) {
  // The fields checked below all have a value that differs from zero or empty, so one that isn't
  // read can't pass by default.
  Dashboard d = MustParse(R"({
    "title": "Pods", "description": "about pods", "layout_type": "ordered",
    "notify_list": [1, "x"],
    "widgets": [{
      "id": 7,
      "definition": {
        "type": "query_value", "title": "CPU", "precision": 2, "custom_unit": "%",
        "show_legend": true, "content": "c", "text": "t", "url": "/u", "check": "k",
        "requests": [{
          "q": "avg:a{*}", "display_type": "bars", "response_format": "scalar",
          "queries": [{"data_source": "metrics", "name": "query1", "query": "sum:b{*}",
                       "aggregator": "avg"}],
          "formulas": [{"formula": "query1 * 2", "alias": "double"}],
          "conditional_formats": [{"comparator": ">", "value": 90.5, "palette": "white_on_red"}]
        }]
      },
      "layout": {"x": 1, "y": 2, "width": 3, "height": 4}
    }],
    "template_variables": [{"name": "env", "prefix": "environment", "default": "prod"}]
  })");
  EXPECT_EQ(d.Title, "Pods");
  EXPECT_EQ(d.Description, "about pods");
  ASSERT_EQ(d.Widgets.size(), 1u);
  const Widget& w = d.Widgets[0];
  EXPECT_EQ(w.ID, 7);
  EXPECT_EQ(w.Definition.Type, "query_value");
  EXPECT_EQ(w.Definition.Title, "CPU");
  EXPECT_EQ(w.Definition.Precision, 2);
  EXPECT_EQ(w.Definition.CustomUnit, "%");
  EXPECT_TRUE(w.Definition.ShowLegend);
  EXPECT_EQ(w.Definition.Content, "c");
  EXPECT_EQ(w.Definition.Text, "t");
  EXPECT_EQ(w.Definition.URL, "/u");
  EXPECT_EQ(w.Definition.Check, "k");
  EXPECT_EQ(w.Layout.X, 1);
  EXPECT_EQ(w.Layout.Y, 2);
  EXPECT_EQ(w.Layout.Width, 3);
  EXPECT_EQ(w.Layout.Height, 4);
  ASSERT_EQ(w.Definition.Requests.size(), 1u);
  const Request& r = w.Definition.Requests[0];
  EXPECT_EQ(r.Q, "avg:a{*}");
  EXPECT_EQ(r.DisplayType, "bars");
  EXPECT_EQ(r.ResponseFormat, "scalar");
  ASSERT_EQ(r.Queries.size(), 1u);
  EXPECT_EQ(r.Queries[0].DataSource, "metrics");
  EXPECT_EQ(r.Queries[0].Name, "query1");
  EXPECT_EQ(r.Queries[0].Query, "sum:b{*}");
  EXPECT_EQ(r.Queries[0].Aggregator, "avg");
  ASSERT_EQ(r.Formulas.size(), 1u);
  EXPECT_EQ(r.Formulas[0].Formula, "query1 * 2");
  EXPECT_EQ(r.Formulas[0].Alias, "double");
  ASSERT_EQ(r.ConditionalFormats.size(), 1u);
  EXPECT_EQ(r.ConditionalFormats[0].Comparator, ">");
  EXPECT_EQ(r.ConditionalFormats[0].Value, 90.5);
  EXPECT_EQ(r.ConditionalFormats[0].Palette, "white_on_red");
  ASSERT_EQ(d.TemplateVariables.size(), 1u);
  EXPECT_EQ(d.TemplateVariables[0].Name, "env");
  EXPECT_EQ(d.TemplateVariables[0].Prefix, "environment");
  EXPECT_EQ(d.TemplateVariables[0].Default, "prod");
}

TEST(ParseDashboardTest, KeysMatchWithoutRegardToCaseExactPreferred) {
  // Matching ignores case at each depth used here: TITLE at the root, Definition inside a widget
  // and Type inside that.
  Dashboard d = MustParse(R"({"TITLE": "caps", "Widgets": [{"Definition": {"Type": "note"}}]})");
  EXPECT_EQ(d.Title, "caps");
  ASSERT_EQ(d.Widgets.size(), 1u);
  EXPECT_EQ(d.Widgets[0].Definition.Type, "note");
  // The last of repeated keys wins, whatever its case.
  EXPECT_EQ(MustParse(R"({"title": "a", "Title": "b"})").Title, "b");
  // The same two keys in the other order: position decides, and the exact spelling gets no
  // preference.
  EXPECT_EQ(MustParse(R"({"Title": "b", "title": "a"})").Title, "a");
}

TEST(ParseDashboardTest, NullsAndAbsentKeysGiveZeroValues) {
  // A null element still takes a place in the array, as a widget with empty fields, so the second
  // widget stays at index 1. A null list reads as empty.
  Dashboard d = MustParse(R"({"title": null, "widgets": [null, {"id": null,
      "definition": {"type": "note", "title": null, "show_legend": null, "widgets": null,
                     "requests": null}}], "template_variables": null})");
  EXPECT_EQ(d.Title, "");
  ASSERT_EQ(d.Widgets.size(), 2u);
  EXPECT_EQ(d.Widgets[0].Definition.Type, "");
  EXPECT_EQ(d.Widgets[1].ID, 0);
  EXPECT_TRUE(d.Widgets[1].Definition.Requests.empty());
  EXPECT_TRUE(d.TemplateVariables.empty());
  // A widget without a layout key sits at zero.
  const Layout& l = d.Widgets[1].Layout;
  EXPECT_EQ(l.X, 0);
  EXPECT_EQ(l.Y, 0);
  EXPECT_EQ(l.Width, 0);
  EXPECT_EQ(l.Height, 0);
}

TEST(ParseDashboardTest, MalformedDocumentsAreRejectedNamingTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // part of the message
  };
  // An empty want matches any text, so those cases just require a failure with some message. Paths
  // join the keys with dots and leave out array indexes, so the title of a group's member is
  // widgets.definition.widgets.definition.title. Fractions are refused for id and precision,
  // though layout values round them. 2147483648 and -2147483649 are one step outside the 32-bit
  // range.
  const Case cases[] = {
      {"not json", "not json", ""},
      {"empty", "", ""},
      {"trailing garbage", R"({"title":"x"} x)", ""},
      {"root array", "[]", "array"},
      {"root string", R"("x")", "string"},
      {"root null", "null", "null"},
      {"title bool", R"({"title": true})", "title"},
      {"widget title bool", OneWidget(R"({"title": false})"), "widgets.definition.title"},
      {"widgets object", R"({"widgets": {}})", "widgets"},
      {"widget string", R"({"widgets": ["w"]})", "widgets"},
      {"definition array", R"({"widgets": [{"definition": []}]})", "widgets.definition"},
      {"id fraction", R"({"widgets": [{"id": 1.5}]})", "widgets.id"},
      {"id string", R"({"widgets": [{"id": "1"}]})", "widgets.id"},
      {"precision fraction", OneWidget(R"({"precision": 2.5})"), "precision"},
      {"show_legend string", OneWidget(R"({"show_legend": "true"})"), "show_legend"},
      {"layout x string", OneWidget("{}", R"({"x": "2"})"), "widgets.layout.x"},
      {"layout x bool", OneWidget("{}", R"({"x": true})"), "widgets.layout.x"},
      {"layout array", OneWidget("{}", "[1,2]"), "widgets.layout"},
      {"layout beyond 32 bits", OneWidget("{}", R"({"width": 2147483648})"), "width"},
      {"layout below 32 bits", OneWidget("{}", R"({"y": -2147483649})"), "y"},
      {"layout huge", OneWidget("{}", R"({"height": 1e300})"), "height"},
      {"requests string", OneWidget(R"({"requests": "q"})"), "requests"},
      {"requests number", OneWidget(R"({"requests": 1})"), "requests"},
      {"request q number", OneWidget(R"({"requests": [{"q": 1}]})"), "requests.q"},
      {"malformed request in array", OneWidget(R"({"requests": [{"q": "a"}, 7]})"), "requests"},
      {"queries object", OneWidget(R"({"requests": {"queries": {}}})"), "queries"},
      {"query name number", OneWidget(R"({"requests": [{"queries": [{"name": 1}]}]})"),
       "queries.name"},
      {"formula array", OneWidget(R"({"requests": [{"formulas": [{"formula": []}]}]})"),
       "formulas.formula"},
      {"format value string",
       OneWidget(R"({"requests": [{"conditional_formats": [{"value": "9"}]}]})"),
       "conditional_formats.value"},
      {"nested widget title", OneWidget(R"({"type": "group", "widgets": [{"definition": {"title": 1}}]})"),
       "widgets.definition.widgets.definition.title"},
      {"variable name number", R"({"template_variables": [{"name": 3}]})",
       "template_variables.name"},
      {"unknown key still checked for syntax", R"({"other": [1,}]})", ""},
  };
  for (const Case& c : cases) {
    StatusOr<Dashboard> d = ParseDashboard(c.text);
    ASSERT_FALSE(d.ok()) << c.name;
    EXPECT_FALSE(d.status().message().empty()) << c.name;
    EXPECT_NE(d.status().message().find(c.want), std::string::npos)
        << c.name << ": " << d.status().message();
  }
}

TEST(ParseDashboardTest, UnknownKeysAreSkippedWhateverTheirValue) {
  // layout_type is a known key, yet a value of the wrong kind is tolerated as if the key were
  // unknown. The others, style, time and is_column_break, are skipped at their own level without
  // disturbing the x beside them.
  Dashboard d = MustParse(R"({"title": "t", "layout_type": {"deep": [1, {"x": null}]},
      "widgets": [{"definition": {"type": "note", "style": [true], "time": {}},
                   "layout": {"x": 1, "is_column_break": true}}]})");
  EXPECT_EQ(d.Title, "t");
  EXPECT_EQ(d.Widgets[0].Layout.X, 1);
}

TEST(FlexIntTest, RoundsHalvesAwayFromZero) {
  struct Case {
    const char* json;
    FlexInt want;
  };
  // Halves round away from zero, so 2.5 gives 3 and -0.5 gives -1. The range check applies to the
  // rounded value: 2147483647.4 becomes 2147483647 and fits, while 2147483647.5 below becomes
  // 2147483648 and is refused.
  const Case cases[] = {
      {"2.5", 3},   {"-2.5", -3}, {"0.49", 0},         {"4.4", 4},
      {"7", 7},     {"null", 0},  {"1e1", 10},         {"-0.5", -1},
      {"2147483647", 2147483647}, {"-2147483648", -2147483648}, {"2147483647.4", 2147483647},
  };
  for (const Case& c : cases) {
    // Starts at 99 so that null has to write 0 and can't pass by leaving the target alone.
    FlexInt v = 99;
    Status s = ReadFlexInt(json::ParseTree(c.json).value().root(), "x", &v);
    ASSERT_TRUE(s.ok()) << c.json << ": " << s.message();
    EXPECT_EQ(v, c.want) << c.json;
  }
  for (const char* bad : {R"("4")", "true", "[]", "{}", "2147483647.5", "-2147483648.5"}) {
    FlexInt v = 0;
    Status s = ReadFlexInt(json::ParseTree(bad).value().root(), "widgets.layout.x", &v);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_NE(s.message().find("widgets.layout.x"), std::string::npos) << s.message();
  }
}

TEST(FlexIntTest, LayoutEdgeCase) {
  Dashboard d = MustParse(OneWidget("{}", R"({"x": 2.5, "y": 0, "width": 4.4, "height": null})"));
  const Layout& l = d.Widgets[0].Layout;
  EXPECT_EQ(l.X, 3);
  EXPECT_EQ(l.Y, 0);
  EXPECT_EQ(l.Width, 4);
  EXPECT_EQ(l.Height, 0);
  // null resets a value set by an earlier repeated key.
  EXPECT_EQ(MustParse(OneWidget("{}", R"({"x": 5, "x": null})")).Widgets[0].Layout.X, 0);
}

TEST(RequestsTest, ArrayObjectOrNull) {
  struct Case {
    const char* requests;
    size_t count;
    const char* firstQ;
  };
  // A single object counts as a list of one. In the axis form, x and y are unknown keys of that
  // one request, so its q stays empty and the q under x isn't picked up. null gives no request,
  // but a null inside an array gives an empty one.
  const Case cases[] = {
      {R"([{"q": "a"}, {"q": "b"}])", 2, "a"},
      {R"({"q": "only"})", 1, "only"},
      {R"({"x": {"q": "axis"}, "y": {}})", 1, ""},  // keyed by axis: one empty request
      {"[]", 0, nullptr},
      {"null", 0, nullptr},
      {"[null]", 1, ""},
  };
  for (const Case& c : cases) {
    Dashboard d = MustParse(OneWidget(std::string(R"({"requests": )") + c.requests + "}"));
    const Requests& r = d.Widgets[0].Definition.Requests;
    ASSERT_EQ(r.size(), c.count) << c.requests;
    // firstQ is null where the list is empty and there is no r[0] to read.
    if (c.firstQ != nullptr) {
      EXPECT_EQ(r[0].Q, c.firstQ) << c.requests;
    }
  }
}

// A list_stream's query object; any other shape of "query" is left unread.
TEST(RequestsTest, StreamQueryOfListStreams) {
  // The query_string 7 and the null data_source are left empty and don't fail the parse, unlike a
  // number under q, which the table of malformed documents rejects. A string or array under query
  // leaves both fields empty, and the request itself is still counted.
  const struct {
    const char* query;
    const char* dataSource;
    const char* search;
  } cases[] = {
      {R"({"data_source": "logs_stream", "query_string": "source:nginx", "indexes": []})",
       "logs_stream", "source:nginx"},
      {R"({"query_string": 7, "data_source": null})", "", ""},
      {R"("avg:a{*}")", "", ""},
      {"[1]", "", ""},
  };
  for (const auto& c : cases) {
    Dashboard d = MustParse(OneWidget(std::string(R"({"type": "list_stream", "requests": [{"query": )") +
                                      c.query + "}]}"));
    const Requests& r = d.Widgets[0].Definition.Requests;
    ASSERT_EQ(r.size(), 1u) << c.query;
    EXPECT_EQ(r[0].Stream.DataSource, c.dataSource) << c.query;
    EXPECT_EQ(r[0].Stream.QueryString, c.search) << c.query;
  }
}

TEST(ParseDashboardTest, GroupsKeepTheirNesting) {
  // Members stay inside their group in the model; they are flattened into rows and panels when
  // convertWidget runs.
  Dashboard d = MustParse(R"({"widgets": [{"definition": {"type": "group", "title": "A",
      "widgets": [{"definition": {"type": "group", "title": "B",
                   "widgets": [{"definition": {"type": "note", "content": "deep"}}]}}]}}]})");
  const WidgetDefinition& a = d.Widgets[0].Definition;
  ASSERT_EQ(a.Widgets.size(), 1u);
  const WidgetDefinition& b = a.Widgets[0].Definition;
  EXPECT_EQ(b.Title, "B");
  ASSERT_EQ(b.Widgets.size(), 1u);
  EXPECT_EQ(b.Widgets[0].Definition.Content, "deep");
}

TEST(ParseDashboardTest, InvalidUtf8InStringsReadsAsReplacement) {
  // 0xe9 opens a three-byte UTF-8 sequence, but a quote follows, so the lone byte becomes one
  // U+FFFD (ef bf bd). The quote is not swallowed and still ends the string.
  Dashboard d = MustParse("{\"title\": \"caf\xe9\"}");
  EXPECT_EQ(d.Title, "caf\xef\xbf\xbd");
  // Outside a string it is a syntax error.
  EXPECT_FALSE(ParseDashboard("{\"title\": \"x\"\xff}").ok());
}

TEST(ParseDashboardTest, DeepGroupNestingParses) {
  // Each group level costs three JSON levels; this stays under the limit.
  const int levels = 3000;
  // The three levels are the array, the widget object and the definition object. With the root
  // object and the innermost empty array, 3000 groups give 3000 * 3 + 2 = 9002 levels.
  std::string text = R"({"widgets":)";
  for (int i = 0; i < levels; ++i) text += R"([{"definition":{"type":"group","widgets":)";
  text += "[]";
  for (int i = 0; i < levels; ++i) text += "}}]";
  text += "}";
  // The dashboard is created and destroyed inside the lambda, so the parse and the destruction of
  // 3000 nested vectors both run within RunOnLargeStack. Returning d from here would move its
  // destruction outside.
  RunOnLargeStack([&] {
    Dashboard d = MustParse(text);
    int depth = 0;
    for (const std::vector<Widget>* ws = &d.Widgets; !ws->empty();
         ws = &(*ws)[0].Definition.Widgets) {
      ++depth;
    }
    EXPECT_EQ(depth, levels);
    return 0;
  });
}

}  // namespace
}  // namespace dashlift::datadog

namespace dashlift::datadog {
namespace {

TEST(ParseLegacyDashboardTest, ScreenboardWidgetsKeepEverythingAtTheTop) {
  // Widgets without a definition hold their fields at the top, with requests and precision under
  // tile_def. title is a flag here and title_text the title; html becomes Content, legend becomes
  // ShowLegend and a request's type becomes DisplayType. Numbers may be strings: the value "80"
  // reads as 80 and the precision "0" as 0.
  Dashboard d = MustParse(R"({
    "board_title": "Nodes", "description": "old", "template_variables": [{"name": "host"}],
    "widgets": [
      {"type": "timeseries", "title": true, "title_text": "CPU", "legend": true,
       "x": 40, "y": 36.5, "width": 39, "height": 14,
       "tile_def": {"viz": "timeseries", "requests": [
         {"q": "avg:a{*}, avg:b{*}", "type": "area", "style": {"palette": "warm"},
          "conditional_formats": [{"comparator": ">", "value": "80", "palette": "red_on_white"}]}]}},
      {"type": "query_value", "title_text": "Up", "legend": null, "x": 0, "y": 0,
       "width": 10, "height": 5,
       "tile_def": {"precision": "0", "custom_unit": null, "requests": [{"q": "sum:c{*}"}]}},
      {"type": "note", "html": "Resource usage", "title_text": "", "x": 1, "y": 2},
      {"type": "image", "url": "https://x/logo.png"},
      {"type": "check_status", "check": "kubernetes.kubelet.check", "tags": ["$host"]}
    ]})");
  EXPECT_EQ(d.Title, "Nodes");
  ASSERT_EQ(d.Widgets.size(), 5u);
  const Widget& ts = d.Widgets[0];
  EXPECT_EQ(ts.Definition.Type, "timeseries");
  EXPECT_EQ(ts.Definition.Title, "CPU");
  EXPECT_TRUE(ts.Definition.ShowLegend);
  EXPECT_EQ(ts.Layout.X, 40);
  EXPECT_EQ(ts.Layout.Y, 37);
  EXPECT_EQ(ts.Layout.Width, 39);
  EXPECT_EQ(ts.Layout.Height, 14);
  ASSERT_EQ(ts.Definition.Requests.size(), 1u);
  // The comma-separated pair stays one query string; it isn't split at this stage.
  EXPECT_EQ(ts.Definition.Requests[0].Q, "avg:a{*}, avg:b{*}");
  EXPECT_EQ(ts.Definition.Requests[0].DisplayType, "area");
  ASSERT_EQ(ts.Definition.Requests[0].ConditionalFormats.size(), 1u);
  EXPECT_EQ(ts.Definition.Requests[0].ConditionalFormats[0].Value, 80);
  EXPECT_EQ(d.Widgets[1].Definition.Precision, 0);
  EXPECT_EQ(d.Widgets[1].Definition.Requests[0].Q, "sum:c{*}");
  EXPECT_EQ(d.Widgets[2].Definition.Content, "Resource usage");
  EXPECT_EQ(d.Widgets[3].Definition.URL, "https://x/logo.png");
  EXPECT_EQ(d.Widgets[4].Definition.Check, "kubernetes.kubelet.check");
}

TEST(ParseDashboardTest, LayoutTypeFreeForFreeLayoutsAndScreenboards) {
  struct Case {
    const char* doc;
    LayoutType want;
  };
  // An explicit layout_type wins over the guess from the legacy keys: board_title without one
  // gives kFree, but with "ordered" beside it kOrdered. The value 3 falls back to kOrdered and
  // does not fail the parse.
  const Case cases[] = {
      {R"({"layout_type": "free", "widgets": []})", LayoutType::kFree},
      {R"({"layout_type": "ordered", "widgets": []})", LayoutType::kOrdered},
      {R"({"widgets": []})", LayoutType::kOrdered},
      // Legacy screenboards have no layout type; timeboards are ordered.
      {R"({"board_title": "old", "widgets": []})", LayoutType::kFree},
      {R"({"board_title": "old", "layout_type": "ordered"})", LayoutType::kOrdered},
      {R"({"title": "t", "graphs": []})", LayoutType::kOrdered},
      // Never read before: a value of another kind is no reason to refuse.
      {R"({"layout_type": 3, "widgets": []})", LayoutType::kOrdered},
      {R"({"layout_type": null})", LayoutType::kOrdered},
  };
  for (const Case& c : cases) EXPECT_EQ(MustParse(c.doc).LayoutType, c.want) << c.doc;
}

TEST(ParseLegacyDashboardTest, TimeboardGraphsBecomeWidgetsThreeToARow) {
  // The json delimiter is needed because the toplist query holds )" after 'desc', which would end
  // a plain raw string.
  Dashboard d = MustParse(R"json({
    "title": "Board", "graphs": [
      {"title": "a", "definition": {"viz": "timeseries", "requests": [{"q": "avg:a{*}"}]}},
      {"title": "b", "definition": {"viz": "query_value", "precision": 2,
                                    "requests": [{"q": "avg:b{*}", "aggregator": "avg"}]}},
      {"title": "c", "definition": {"viz": "toplist", "requests": [{"q": "top(avg:c{*} by {h}, 10, 'mean', 'desc')"}]}},
      {"title": "d", "definition": {"viz": "heatmap", "requests": {"q": "avg:d{*}"}}}
    ]})json");
  EXPECT_EQ(d.Title, "Board");
  ASSERT_EQ(d.Widgets.size(), 4u);
  EXPECT_EQ(d.Widgets[1].Definition.Type, "query_value");
  EXPECT_EQ(d.Widgets[1].Definition.Title, "b");
  EXPECT_EQ(d.Widgets[1].Definition.Precision, 2);
  EXPECT_EQ(d.Widgets[3].Definition.Requests[0].Q, "avg:d{*}");
  // The graphs carry no positions, so each gets a cell 4 wide and 2 high from its index: X is i %
  // 3 * 4 and Y is i / 3 * 2. The third, i = 2, ends the first row at X 8, and the fourth, i = 3,
  // starts the second at X 0, Y 2.
  const int want[][4] = {{0, 0, 4, 2}, {4, 0, 4, 2}, {8, 0, 4, 2}, {0, 2, 4, 2}};
  for (size_t i = 0; i < 4; ++i) {
    const Layout& l = d.Widgets[i].Layout;
    EXPECT_EQ((std::vector<int>{l.X, l.Y, l.Width, l.Height}),
              (std::vector<int>{want[i][0], want[i][1], want[i][2], want[i][3]}))
        << i;
  }
}

TEST(ParseLegacyDashboardTest, CurrentShapeWinsAndBadLegacyValuesStillReject) {
  // A widget with a definition is read as today, whatever else it carries.
  Dashboard d = MustParse(R"({"title": "t", "board_title": "old",
    "widgets": [{"type": "note", "definition": {"type": "timeseries"}}],
    "graphs": [{"title": "g", "definition": {"viz": "timeseries"}}]})");
  EXPECT_EQ(d.Title, "t");
  ASSERT_EQ(d.Widgets.size(), 1u);
  EXPECT_EQ(d.Widgets[0].Definition.Type, "timeseries");
  // Layout values of the wrong kind reject a legacy file like a current one.
  EXPECT_FALSE(ParseDashboard(R"({"widgets": [{"type": "note", "x": "2"}]})").ok());
  EXPECT_FALSE(ParseDashboard(R"({"widgets": [{"type": "note", "x": 1e12}]})").ok());
  EXPECT_FALSE(ParseDashboard(R"({"graphs": [{"title": 5}]})").ok());
}

TEST(ParseDashboardTest, ReadsDisplayFields) {
  // The first widget has the current shape, the second the legacy one with tile_def, and both have
  // to fill the same fields. A marker's kind is read from display_type in the first and from type
  // in the second.
  Dashboard d = MustParse(R"({"widgets": [
    {"definition": {"type": "timeseries", "yaxis": {"include_zero": false, "scale": "log"},
      "markers": [{"value": "y = 90", "display_type": "error dashed", "label": "max"},
                  {"value": "0 < y < 50"}],
      "requests": [{"queries": [], "formulas": [
        {"formula": "query1", "number_format": {
          "unit": {"type": "canonical_unit", "unit_name": "byte", "per_unit_name": "second"},
          "unit_scale": {"type": "canonical_unit", "unit_name": "megabyte"}}},
        {"formula": "query2", "number_format": {"unit": {"type": "custom_unit_label", "label": "ops/s"}},
         "conditional_formats": [{"comparator": "<", "value": "5", "palette": "custom_bg",
                                  "custom_bg_color": "#123456"}]}]}]}},
    {"type": "timeseries", "tile_def": {"viz": "timeseries", "yaxis": {"scale": "sqrt"},
      "markers": [{"type": "warning dashed", "value": "y = 80"}],
      "requests": [{"q": "a{*}", "conditional_formats": [
        {"comparator": ">", "value": 1, "palette": "custom_text", "custom_fg_color": "#abcdef"}]}]}}
  ]})");
  ASSERT_EQ(d.Widgets.size(), 2u);
  const WidgetDefinition& ts = d.Widgets[0].Definition;
  EXPECT_EQ(ts.YScale, "log");
  ASSERT_EQ(ts.Markers.size(), 2u);
  EXPECT_EQ(ts.Markers[0].Value, "y = 90");
  EXPECT_EQ(ts.Markers[0].DisplayType, "error dashed");
  EXPECT_EQ(ts.Markers[1].Value, "0 < y < 50");
  EXPECT_EQ(ts.Markers[1].DisplayType, "");
  const std::vector<Formula>& f = ts.Requests[0].Formulas;
  ASSERT_EQ(f.size(), 2u);
  // A canonical unit is read by its name, with an optional per-unit name, and a custom one by its
  // label. The scale is kept beside the unit and doesn't replace it: byte and megabyte both
  // survive.
  EXPECT_EQ(f[0].NumberFormat.Unit.Type, "canonical_unit");
  EXPECT_EQ(f[0].NumberFormat.Unit.Name, "byte");
  EXPECT_EQ(f[0].NumberFormat.Unit.PerName, "second");
  EXPECT_EQ(f[0].NumberFormat.UnitScale.Name, "megabyte");
  EXPECT_EQ(f[1].NumberFormat.Unit.Label, "ops/s");
  // Formats under a formula take a numeric string, while the current shape refuses one under a
  // request, as in the case "format value string".
  ASSERT_EQ(f[1].ConditionalFormats.size(), 1u);
  EXPECT_EQ(f[1].ConditionalFormats[0].Comparator, "<");
  EXPECT_EQ(f[1].ConditionalFormats[0].Value, 5);  // a numeric string, as old exports write
  EXPECT_EQ(f[1].ConditionalFormats[0].CustomBgColor, "#123456");

  const WidgetDefinition& legacy = d.Widgets[1].Definition;
  EXPECT_EQ(legacy.YScale, "sqrt");
  ASSERT_EQ(legacy.Markers.size(), 1u);
  EXPECT_EQ(legacy.Markers[0].DisplayType, "warning dashed");
  EXPECT_EQ(legacy.Requests[0].ConditionalFormats[0].CustomFgColor, "#abcdef");
}

// Files with odd display values were accepted before these fields were read:
// they still are, with the odd field left empty.
TEST(ParseDashboardTest, OddDisplayFieldsAreLeftEmpty) {
  // These definitions have to parse, in contrast to a wrong kind in title or requests, which
  // rejects the dashboard. Formula formats given as an object read as an empty list, and a unit
  // given as a plain string leaves the unit's type empty.
  const char* cases[] = {
      R"({"type": "timeseries", "markers": "y = 1", "yaxis": ["log"]})",
      R"({"type": "timeseries", "markers": [5, {"value": 7, "display_type": 1}], "yaxis": {"scale": 2}})",
      R"({"type": "query_value", "requests": [{"formulas": [{"formula": "a",
          "number_format": 3, "conditional_formats": {"comparator": ">"}}]}]})",
      R"({"type": "query_value", "requests": [{"formulas": [{"formula": "a",
          "number_format": {"unit": "ms", "unit_scale": null}}]}]})",
      R"({"type": "query_value", "requests": [{"conditional_formats": [
          {"comparator": ">", "value": 1, "palette": "custom_bg", "custom_bg_color": 12}]}]})",
  };
  for (const char* def : cases) {
    Dashboard d = MustParse(OneWidget(def));
    ASSERT_EQ(d.Widgets.size(), 1u);
    const WidgetDefinition& w = d.Widgets[0].Definition;
    EXPECT_EQ(w.YScale, "") << def;
    // The two strings joined are empty only if both are. The loop accepts either treatment of the
    // entry 5, dropped or kept as an empty marker.
    for (const Marker& m : w.Markers) EXPECT_EQ(m.Value + m.DisplayType, "") << def;
    for (const Request& r : w.Requests) {
      // The format with the odd color may stay in the list; just the color has to be empty.
      for (const ConditionalFormat& c : r.ConditionalFormats) EXPECT_EQ(c.CustomBgColor, "");
      for (const Formula& f : r.Formulas) {
        EXPECT_EQ(f.NumberFormat.Unit.Type, "") << def;
        EXPECT_TRUE(f.ConditionalFormats.empty()) << def;
      }
    }
  }
}

}  // namespace
}  // namespace dashlift::datadog
