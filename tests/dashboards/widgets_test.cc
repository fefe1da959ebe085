/*
 * Tests the conversion of a Datadog widget into Grafana panels. convertWidget returns a flat list:
 * one panel for a plain widget, or a row followed by the panels of its members for a group. Panel
 * IDs come from the caller's counter, so one counter shared by several calls numbers a whole
 * dashboard. Positions scale from the Datadog grid by 2 across and 4 down and are shifted by the
 * origin passed in. The other tests check what the widget types turn into, down to placeholders
 * for unknown ones, and how targets decide a panel's back end.
 */
#include "dashboards/widgets.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace dashlift::dashboards {
namespace {

datadog::Widget W(const std::string& type, const std::string& title = "") {
  datadog::Widget w;
  w.Definition.Type = type;
  w.Definition.Title = title;
  return w;
}

datadog::Widget At(datadog::Widget w, int x, int y, int width, int height) {
  w.Layout = {x, y, width, height};
  return w;
}

// Runs convertWidget with a fresh counter.
std::vector<grafana::Panel> Panels(const datadog::Widget& w, int64_t gx = 0, int64_t gy = 0) {
  // The counter is incremented before it is returned, so the first panel gets ID 1.
  int64_t next = 0;
  return convertWidget(w, [&next] { return ++next; }, gx, gy, translate::BuiltinCatalog());
}

std::string Content(const grafana::Panel& p) { return p.Options["content"].get<std::string>(); }

void ExpectPos(const grafana::GridPos& p, int64_t x, int64_t y, int64_t w, int64_t h) {
  EXPECT_EQ(p.X, x);
  EXPECT_EQ(p.Y, y);
  EXPECT_EQ(p.W, w);
  EXPECT_EQ(p.H, h);
}

TEST(GridPosTest, Table) {
  struct Case {
    datadog::Layout layout;
    int64_t gx, gy;
    grafana::GridPos want;
  };
  // X and width are multiplied by 2, Y and height by 4, then the origin is added to the position:
  // {2, 1, 3, 1} with origin (2, 21) gives X 2 + 4 = 6 and Y 21 + 4 = 25. In the last row
  // 2147483647 * 4 = 8589934588 needs 64-bit arithmetic; 32-bit values would overflow.
  const Case cases[] = {
      {{3, 2, 4, 2}, 0, 0, {6, 8, 8, 8}},
      {{3, 2, 4, 0}, 0, 0, {6, 8, 8, 4}},    // height 0: minimum 4
      {{0, 0, 0, 0}, 0, 0, {0, 0, 0, 4}},    // no layout: width 0
      {{1, 1, 1, -3}, 0, 0, {2, 4, 2, 4}},   // negative height: minimum 4
      {{2, 1, 3, 1}, 2, 21, {6, 25, 6, 4}},  // inside a group
      // Extreme values stay exact.
      {{2147483647, -2147483648, 2147483647, 2147483647}, 0, 0,
       {4294967294, -8589934592, 4294967294, 8589934588}},
  };
  for (const Case& c : cases) {
    grafana::GridPos p = gridPos(c.layout, c.gx, c.gy);
    ExpectPos(p, c.want.X, c.want.Y, c.want.W, c.want.H);
  }
}

TEST(ConvertWidgetTest, GroupPlacesMembersRelativeToItself) {
  // The group at (1, 5) maps to X 2, Y 20. Its row takes one unit of height, so members start from
  // origin (2, 21), and the member at (2, 1) lands on X 6, Y 25.
  datadog::Widget member = At(W("note"), 2, 1, 3, 1);
  datadog::Widget group = At(W("group", "Pods"), 1, 5, 12, 3);
  group.Definition.Widgets = {member};
  const auto panels = Panels(group);
  ASSERT_EQ(panels.size(), 2u);
  const grafana::Panel& row = panels[0];
  EXPECT_EQ(row.Type, "row");
  EXPECT_EQ(row.Title, "Pods");
  // The row ignores the group's own X and width: it starts at 0 and spans all 24 columns.
  ExpectPos(row.GridPos, 0, 20, 24, 1);
  ExpectPos(panels[1].GridPos, 6, 25, 6, 4);

  // The row has no options, data source or targets, and absent overrides.
  const json::Value v = grafana::ToJSON(row);
  EXPECT_TRUE(v["options"].is_null());
  EXPECT_TRUE(v["fieldConfig"]["overrides"].is_null());
  EXPECT_EQ(json::Write(v["fieldConfig"]["defaults"]).value(), "{}");
  EXPECT_FALSE(v.contains("datasource"));
  EXPECT_FALSE(v.contains("targets"));
  // Members follow the row as siblings in the same list, not nested inside it, and the row carries
  // no collapsed key.
  EXPECT_FALSE(v.contains("collapsed"));
  // Other panels have an empty list of overrides.
  EXPECT_EQ(json::Write(grafana::ToJSON(panels[1])["fieldConfig"]["overrides"]).value(), "[]");
}

TEST(ConvertWidgetTest, NestedGroupsFlattenWithDepthFirstIds) {
  datadog::Widget b = W("group", "B");
  b.Definition.Widgets = {W("note", "in B")};
  datadog::Widget a = W("group", "A");
  a.Definition.Widgets = {W("note", "in A"), b};

  // The same counter serves both calls; a fresh one for the second would give the last note ID 1
  // again instead of 5.
  int64_t next = 0;
  auto nextID = [&next] { return ++next; };
  std::vector<grafana::Panel> panels = convertWidget(a, nextID, 0, 0, translate::BuiltinCatalog());
  for (auto& p : convertWidget(W("note", "top"), nextID, 0, 0, translate::BuiltinCatalog())) panels.push_back(p);

  const std::vector<std::pair<std::string, std::string>> want = {
      {"row", "A"}, {"text", "in A"}, {"row", "B"}, {"text", "in B"}, {"text", "top"}};
  ASSERT_EQ(panels.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(panels[i].ID, static_cast<int64_t>(i + 1));
    EXPECT_EQ(panels[i].Type, want[i].first);
    EXPECT_EQ(panels[i].Title, want[i].second);
  }
  // A group without members still gives its row.
  EXPECT_EQ(Panels(W("group", "empty")).size(), 1u);
}

TEST(ConvertWidgetTest, DeepGroupNestingDoesNotExhaustTheStack) {
  datadog::Widget root = W("group");
  datadog::Widget* cur = &root;
  // Each vector gets a single element, so the pointer taken with back() stays valid while the loop
  // goes one level deeper.
  for (int i = 0; i < 3400; ++i) {
    cur->Definition.Widgets.push_back(At(W("group"), 0, 1, 0, 0));
    cur = &cur->Definition.Widgets.back();
  }
  const auto panels = Panels(root);
  ASSERT_EQ(panels.size(), 3401u);
  // Each level adds 5: 4 for the layout offset of 1, and 1 for the height of the parent's row. The
  // root is at 0, so the innermost row is at 3400 * 5 = 17000.
  EXPECT_EQ(panels.back().GridPos.Y, 3400 * 5);
}

TEST(ConvertWidgetTest, NoteKeepsOnlyTheTextOfDatadogLinks) {
  struct Case {
    std::string content;
    std::string want;
  };
  // A link is reduced to its text for https addresses on the two Datadog .com hosts used here;
  // plain http or the .eu domain leaves it whole. The fifth case needs both matches replaced and
  // the space between them kept.
  const Case cases[] = {
      {"See [Logs](https://app.datadoghq.com/logs?q=a) and [Docs](https://example.com/d).",
       "See Logs and [Docs](https://example.com/d)."},
      {"[Home](https://www.datadoghq.com/)", "Home"},
      {"[Plain](http://app.datadoghq.com/x)", "[Plain](http://app.datadoghq.com/x)"},
      {"[Other](https://app.datadoghq.eu/x)", "[Other](https://app.datadoghq.eu/x)"},
      {"[a](https://app.datadoghq.com/1) [b](https://app.datadoghq.com/2)", "a b"},
      {"no links", "no links"},
  };
  for (const Case& c : cases) {
    datadog::Widget w = W("note", "About");
    w.Definition.Content = c.content;
    const auto panels = Panels(w);
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].Type, "text");
    EXPECT_EQ(panels[0].Title, "About");
    EXPECT_EQ(Content(panels[0]), c.want);
    EXPECT_EQ(panels[0].Options["mode"], "markdown");
    // A text panel queries nothing, so its back end stays unset and does not take the Prometheus
    // default that panelBackend gives for no targets.
    EXPECT_TRUE(panels[0].Targets.empty());
    EXPECT_FALSE(panels[0].Backend.has_value());
  }
}

TEST(ConvertWidgetTest, FreeTextBecomesAHeading) {
  datadog::Widget w = W("free_text", "ignored");
  w.Definition.Text = "Cluster health";
  const grafana::Panel p = Panels(w)[0];
  EXPECT_EQ(p.Type, "text");
  EXPECT_EQ(p.Title, "");
  EXPECT_EQ(Content(p), "# Cluster health");
}

TEST(ConvertWidgetTest, ImageAddresses) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::string todo = "\n\n> TODO: replace with accessible image URL";
  const Case cases[] = {
      {"/static/images/screenboard/integrations/kubernetes.jpg",
       "![image](https://raw.githubusercontent.com/cncf/artwork/main/projects/kubernetes/"
       "horizontal/color/kubernetes-horizontal-color.png)"},
      {"/static/images/screenboard/integrations/redis.jpg",
       "![image](https://redis.io/wp-content/uploads/2024/04/Logotype.png)"},
      {"/static/images/custom/logo.png", "![image](/static/images/custom/logo.png)" + todo},
      {"https://example.com/a.png", "![image](https://example.com/a.png)"},
      {"", "![image]()"},
  };
  for (const Case& c : cases) {
    datadog::Widget w = W("image", "ignored");
    w.Definition.URL = c.url;
    const grafana::Panel p = Panels(w)[0];
    EXPECT_EQ(p.Type, "text");
    EXPECT_EQ(p.Title, "");
    EXPECT_EQ(Content(p), c.want) << c.url;
  }
}

TEST(ConvertWidgetTest, EventStreamShowsKubernetesEvents) {
  datadog::Widget w = W("list_stream");
  datadog::Request r;
  // Neither this query nor the stream's own search reaches the target: the expression is the fixed
  // selector for the kubernetes-events job.
  r.Q = "ignored";
  r.Stream = {"event_stream", "sources:kubernetes"};
  w.Definition.Requests = {r};
  const grafana::Panel p = Panels(w)[0];
  EXPECT_EQ(p.Type, "logs");
  EXPECT_EQ(p.Title, "Kubernetes Events");
  EXPECT_EQ(p.Backend, translate::Backend::kLoki);
  ASSERT_EQ(p.Targets.size(), 1u);
  EXPECT_EQ(p.Targets[0].Expr, R"({job=~"kubernetes-events"})");
  EXPECT_EQ(p.Targets[0].LegendFormat, "");
  EXPECT_EQ(p.Targets[0].RefID, "A");
  EXPECT_FALSE(p.Targets[0].Instant);
  EXPECT_EQ(p.Targets[0].Backend, translate::Backend::kLoki);
  EXPECT_EQ(json::Write(json::ToOrdered(p.Options)).value(),
            "{\n  \"dedupStrategy\": \"none\",\n  \"enableLogDetails\": true,\n"
            "  \"showTime\": true,\n  \"sortOrder\": \"Descending\",\n"
            "  \"wrapLogMessage\": false\n}");
  // Kubernetes Events is the fallback for an empty title; a stream without requests is still
  // converted.
  EXPECT_EQ(Panels(W("list_stream", "Errors"))[0].Title, "Errors");
}

// A stream of logs is never shown as the Kubernetes events stream: it is a
// LogQL log query through the logs: section, or a TODO that names it.
TEST(ConvertWidgetTest, LogStreamNeedsTheLogsSection) {
  const translate::LogsConfig logs = translate::DefaultLogsConfig();
  QueryContext withLogs;
  withLogs.logs = &logs;
  const struct {
    const char* dataSource;
    const char* search;
    const QueryContext* ctx;
    const char* want;
    bool todo;
  } cases[] = {
      {"logs_stream", "source:nginx status:error", nullptr,
       R"(# TODO: log stream "source:nginx status:error" needs a logs: section in the mapping file to become LogQL)",
       true},
      {"logs_pattern_stream", "service:web", nullptr,
       R"(# TODO: log stream "service:web" needs a logs: section in the mapping file to become LogQL)", true},
      {"logs_stream", "source:nginx service:web", &withLogs, R"({source="nginx", service_name="web"})", false},
      {"logs_pattern_stream", "service:web", &withLogs,
       R"(# TODO: data_source="logs_pattern_stream" has no LogQL equivalent)", true},
  };
  for (const auto& c : cases) {
    datadog::Widget w = W("list_stream");
    datadog::Request r;
    r.Stream = {c.dataSource, c.search};
    w.Definition.Requests = {r};
    int64_t next = 0;
    // Calls convertWidget directly because Panels has no parameter for the context. A null context
    // counts as having no logs: section.
    const grafana::Panel p =
        convertWidget(w, [&next] { return ++next; }, 0, 0, translate::BuiltinCatalog(), c.ctx)[0];
    EXPECT_EQ(p.Type, "logs");
    EXPECT_EQ(p.Title, "Logs");
    ASSERT_EQ(p.Targets.size(), 1u);
    EXPECT_EQ(p.Targets[0].Expr, c.want) << c.dataSource << " " << c.search;
    EXPECT_EQ(p.Targets[0].Todo.has_value(), c.todo) << c.want;
    EXPECT_EQ(p.Targets[0].Backend, translate::Backend::kLoki);
  }
}

TEST(ConvertWidgetTest, CheckStatus) {
  struct Case {
    std::string check;
    std::string expr;
  };
  const Case cases[] = {
      {"kubernetes.kubelet.check", R"(count(up{job=~"kubelet"} == 1))"},
      {"kubernetes.kubelet.check.ping",
       R"(count(probe_success{job=~"blackbox",instance=~".*kubelet.*"} == 1))"},
      {"postgres.can_connect", R"(# TODO: check "postgres.can_connect")"},
  };
  for (const Case& c : cases) {
    datadog::Widget w = W("check_status", "Kubelet");
    w.Definition.Check = c.check;
    const grafana::Panel p = Panels(w)[0];
    EXPECT_EQ(p.Type, "stat");
    EXPECT_EQ(p.Title, "Kubelet");
    EXPECT_EQ(p.Backend, translate::Backend::kPrometheus);
    EXPECT_EQ(p.Options, statOptions());
    ASSERT_EQ(p.Targets.size(), 1u);
    EXPECT_EQ(p.Targets[0].Expr, c.expr);
    EXPECT_EQ(p.Targets[0].LegendFormat, "__auto");
    EXPECT_TRUE(p.Targets[0].Instant);
    // With absolute steps a count of 1 or more is green and anything below it red.
    EXPECT_EQ(json::Write(grafana::ToJSON(p.FieldConfig)).value(),
              R"({
  "defaults": {
    "color": {
      "mode": "thresholds"
    },
    "thresholds": {
      "mode": "absolute",
      "steps": [
        {
          "color": "red",
          "value": 0
        },
        {
          "color": "green",
          "value": 1
        }
      ]
    }
  },
  "overrides": []
})");
  }
}

TEST(ConvertWidgetTest, UnsupportedTypesBecomePlaceholders) {
  // Type names match exactly: Timeseries with a capital is unknown, and so is the empty type.
  for (const std::string type : {"slo", "", "Timeseries", "hostmap"}) {
    datadog::Widget w = At(W(type, "Error budget"), 1, 1, 2, 2);
    const auto panels = Panels(w);
    ASSERT_EQ(panels.size(), 1u);
    const grafana::Panel& p = panels[0];
    EXPECT_EQ(p.Type, "text");
    EXPECT_EQ(p.Title, "TODO: " + type + " \u2014 Error budget");
    EXPECT_EQ(Content(p), "**Unsupported widget type `" + type +
                              "`** \u2014 manual conversion required.");
    EXPECT_TRUE(p.Targets.empty());
    EXPECT_FALSE(p.Backend.has_value());
    // The placeholder keeps the widget's place: (1, 1) with size 2 by 2 becomes X 2, Y 4, width 4,
    // height 8.
    ExpectPos(p.GridPos, 2, 4, 4, 8);
  }
}

TEST(PanelBackendTest, Table) {
  using translate::Backend;
  auto t = [](Backend b) {
    grafana::Target x;
    x.Backend = b;
    return x;
  };
  EXPECT_EQ(panelBackend({}), Backend::kPrometheus);
  EXPECT_EQ(panelBackend({t(Backend::kLoki)}), Backend::kLoki);
  EXPECT_EQ(panelBackend({t(Backend::kLoki), t(Backend::kLoki)}), Backend::kLoki);
  EXPECT_EQ(panelBackend({t(Backend::kPrometheus), t(Backend::kPrometheus)}), Backend::kPrometheus);
  // Several back ends: Grafana would send every query to the panel's one.
  EXPECT_EQ(panelBackend({t(Backend::kLoki), t(Backend::kPrometheus)}), Backend::kMixed);
  EXPECT_EQ(panelBackend({t(Backend::kPrometheus), t(Backend::kPrometheus), t(Backend::kLoki)}),
            Backend::kMixed);
}

}  // namespace
}  // namespace dashlift::dashboards
