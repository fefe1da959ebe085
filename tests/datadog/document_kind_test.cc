#include "datadog/document_kind.h"

#include <gtest/gtest.h>

namespace dashlift::datadog {
namespace {

DocumentKind KindOf(const char* doc) {
  StatusOr<json::Tree> t = json::ParseTree(doc);
  EXPECT_TRUE(t.ok()) << doc;
  return t.ok() ? Identify(t->root()) : DocumentKind::kUnknown;
}

TEST(IdentifyTest, Table) {
  struct Case {
    const char* doc;
    DocumentKind want;
  };
  const Case cases[] = {
      {R"({"title": "t", "widgets": [], "layout_type": "ordered"})", DocumentKind::kDashboard},
      {R"({"board_title": "old", "widgets": [{"type": "note", "x": 1}]})", DocumentKind::kDashboard},
      {R"({"title": "t", "graphs": []})", DocumentKind::kDashboard},
      {R"({"Widgets": null})", DocumentKind::kDashboard},
      // A Datadog export wins whatever else it holds.
      {R"({"widgets": [], "query": "avg:x{*}", "type": "query alert", "panels": []})",
       DocumentKind::kDashboard},
      {R"({"name": "m", "type": "query alert", "query": "avg(last_5m):avg:x{*} > 1"})",
       DocumentKind::kMonitor},
      {R"({"title": "t", "template_variables": [], "definition": {"name": "m", "query": "q",
          "type": "log alert"}})",
       DocumentKind::kMonitor},
      {R"({"definition": {"definition": {"query": "q", "message": "m"}}})", DocumentKind::kMonitor},
      {R"({"panels": [], "schemaVersion": 39, "title": "g"})", DocumentKind::kGrafanaDashboard},
      {R"({"dashboard": {"schemaVersion": 39}, "meta": {}})", DocumentKind::kGrafanaDashboard},
      {R"({"panels": null, "tags": ["kubernetes", "dashlifted"]})", DocumentKind::kDashliftOutput},
      {R"([{"title": "r", "condition": "C", "data": []}])", DocumentKind::kGrafanaAlertRules},
      {R"({"uid": "u", "grafana_alert": {}})", DocumentKind::kGrafanaAlertRules},
      // Nothing tells: read as what the command expects.
      {R"({})", DocumentKind::kUnknown},
      {R"({"title": "only a title", "description": "d"})", DocumentKind::kUnknown},
      {R"({"query": "q"})", DocumentKind::kUnknown},
      {R"({"definition": 3})", DocumentKind::kUnknown},
      {R"([])", DocumentKind::kUnknown},
      {R"([1, 2])", DocumentKind::kUnknown},
      {R"("text")", DocumentKind::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(KindOf(c.doc), c.want) << c.doc;
}

TEST(ExpectTest, MessagesSayWhatTheDocumentLooksLike) {
  struct Case {
    const char* doc;
    const char* dashboard;  // ExpectDashboard's message, "" for success
    const char* monitor;    // ExpectMonitor's
  };
  const Case cases[] = {
      {R"({"widgets": []})", "", "looks like a Datadog dashboard, not a monitor (use convert)"},
      {R"({"name": "m", "type": "metric alert", "query": "q"})",
       "looks like a Datadog monitor, not a dashboard (use convert-alerts)", ""},
      {R"({"panels": []})", "looks like a Grafana dashboard, not a Datadog one",
       "looks like a Grafana dashboard, not a Datadog monitor"},
      {R"({"panels": [], "tags": ["dashlifted"]})",
       "looks like a Grafana dashboard written by dashlift, not a Datadog one",
       "looks like a Grafana dashboard, not a Datadog monitor"},
      {R"([{"condition": "C", "data": []}])", "looks like Grafana alert rules, not a Datadog dashboard",
       "looks like Grafana alert rules, not a Datadog monitor"},
      {R"({})", "", ""},
  };
  for (const Case& c : cases) {
    StatusOr<json::Tree> t = json::ParseTree(c.doc);
    ASSERT_TRUE(t.ok()) << c.doc;
    EXPECT_EQ(ExpectDashboard(t->root()).message(), c.dashboard) << c.doc;
    EXPECT_EQ(ExpectMonitor(t->root()).message(), c.monitor) << c.doc;
  }
}

}  // namespace
}  // namespace dashlift::datadog
