#include "grafana/dashboard.h"

#include <gtest/gtest.h>

namespace dashlift::grafana {
namespace {

std::string W(const json::Value& v) { return json::Write(v).value(); }

TEST(PanelJSONTest, OmitsEmptyFieldsAndKeepsFieldOrder) {
  Panel p;
  p.ID = 3;
  p.Type = "timeseries";
  p.GridPos = {1, 2, 3, 4};
  p.FieldConfig.Overrides = std::vector<json::Object>{};
  EXPECT_EQ(W(ToJSON(p)), R"({
  "id": 3,
  "type": "timeseries",
  "title": "",
  "gridPos": {
    "x": 1,
    "y": 2,
    "w": 3,
    "h": 4
  },
  "options": null,
  "fieldConfig": {
    "defaults": {},
    "overrides": []
  }
})");
}

TEST(PanelJSONTest, WritesEverySetField) {
  Panel p;
  p.ID = 1;
  p.Type = "table";
  p.Title = "a > b & c";
  p.Backend = translate::Backend::kPrometheus;
  Target t;
  t.Backend = translate::Backend::kPrometheus;
  t.Expr = "sum(x) > 0";
  t.RefID = "A";
  t.Instant = true;
  t.Format = "table";
  t.Hide = true;
  p.Targets = {t};
  p.Options = json::Object{{"showHeader", true}, {"footer", {{"show", false}}}};
  p.FieldConfig.Defaults.Color = json::Object{{"mode", "thresholds"}};
  p.FieldConfig.Defaults.Custom = json::Object{{"fillOpacity", 10}, {"align", "auto"}};
  p.FieldConfig.Defaults.Decimals = 2;
  p.FieldConfig.Defaults.Thresholds = Thresholds{"absolute", {{"green", std::nullopt}, {"red", 80.0}, {"blue", 0.5}}};
  p.FieldConfig.Defaults.Unit = "percent";
  p.FieldConfig.Overrides = std::vector<json::Object>{};
  p.Collapsed = true;
  p.Transformations = {json::Object{{"id", "merge"}, {"options", json::Object::object()}}};
  EXPECT_EQ(W(ToJSON(p)), R"js({
  "id": 1,
  "type": "table",
  "title": "a \u003e b \u0026 c",
  "gridPos": {
    "x": 0,
    "y": 0,
    "w": 0,
    "h": 0
  },
  "datasource": {
    "type": "prometheus",
    "uid": "${datasource}"
  },
  "targets": [
    {
      "datasource": {
        "type": "prometheus",
        "uid": "${datasource}"
      },
      "expr": "sum(x) \u003e 0",
      "legendFormat": "",
      "refId": "A",
      "instant": true,
      "format": "table",
      "hide": true
    }
  ],
  "options": {
    "footer": {
      "show": false
    },
    "showHeader": true
  },
  "fieldConfig": {
    "defaults": {
      "color": {
        "mode": "thresholds"
      },
      "custom": {
        "align": "auto",
        "fillOpacity": 10
      },
      "decimals": 2,
      "thresholds": {
        "mode": "absolute",
        "steps": [
          {
            "color": "green",
            "value": null
          },
          {
            "color": "red",
            "value": 80
          },
          {
            "color": "blue",
            "value": 0.5
          }
        ]
      },
      "unit": "percent"
    },
    "overrides": []
  },
  "collapsed": true,
  "transformations": [
    {
      "id": "merge",
      "options": {}
    }
  ]
})js");
}

TEST(TargetJSONTest, DataSourceIsWrittenFromTheBackend) {
  Target t;
  t.Expr = "up";
  EXPECT_EQ(W(ToJSON(t)), R"({
  "datasource": {
    "type": "prometheus",
    "uid": "${datasource}"
  },
  "expr": "up",
  "legendFormat": "",
  "refId": "",
  "instant": false
})");
  t.Backend = translate::Backend::kLoki;
  EXPECT_EQ(ToJSON(t)["datasource"], lokiDS());
  Panel p;
  EXPECT_FALSE(ToJSON(p).contains("datasource"));
  p.Backend = translate::Backend::kMixed;
  EXPECT_EQ(ToJSON(p)["datasource"], mixedDS());
}

TEST(DashboardJSONTest, AbsentListsAreNullEmptyOnesAreBrackets) {
  Dashboard d;
  json::Value v = ToJSON(d);
  EXPECT_TRUE(v["links"].is_null());
  EXPECT_TRUE(v["panels"].is_null());
  EXPECT_TRUE(v["timepicker"].is_null());
  d.Links = std::vector<json::Object>{};
  d.Timepicker = json::Object::object();
  v = ToJSON(d);
  EXPECT_EQ(W(v["links"]), "[]");
  EXPECT_EQ(W(v["timepicker"]), "{}");
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "annotations", "description", "editable", "fiscalYearStartMonth",
                      "graphTooltip", "id", "links", "panels", "refresh", "schemaVersion", "tags",
                      "templating", "time", "timepicker", "timezone", "title", "uid",
                      "version"}));
}

TEST(DataSourceTest, EachCallIsANewObject) {
  json::Object a = promDS();
  a["uid"] = "changed";
  EXPECT_EQ(promDS()["uid"], "${datasource}");
  EXPECT_EQ(lokiDS(), (json::Object{{"type", "loki"}, {"uid", "${loki_datasource}"}}));
}

// The value (ToJSON) and the streamed text come from one walk: a dashboard
// using every optional field, nested free-form blocks and empty lists writes
// the same either way, whole or in pieces.
TEST(DashboardJSONTest, ValueAndStreamWriteTheSameText) {
  Dashboard d;
  d.Title = "t <&>";
  d.ID = json::Object{{"z", 1}, {"a", json::Object::array({1.5, nullptr, "x"})}};
  d.Links = std::vector<json::Object>{json::Object::object(), json::Object{{"url", "u"}}};
  d.Tags = {"a", "b"};
  d.Timepicker = json::Object::object();
  Panel row;
  row.ID = 1;
  row.Type = "row";
  row.Collapsed = true;
  Panel p;
  p.ID = 2;
  p.Backend = translate::Backend::kPrometheus;
  p.Options = json::Object{{"legend", {{"show", true}}}, {"b", json::Object::array()}};
  p.FieldConfig.Defaults.Decimals = 2;
  p.FieldConfig.Defaults.Unit = "s";
  p.FieldConfig.Defaults.Custom = json::Object{{"k", "v"}};
  p.FieldConfig.Defaults.Thresholds = Thresholds{"absolute", {{"green", std::nullopt}, {"red", 1e-7}}};
  p.FieldConfig.Overrides = std::vector<json::Object>{};
  p.Targets = {Target{translate::Backend::kPrometheus, "up", "{{job}}", "A", true, "table", true, std::nullopt}};
  p.Transformations = {json::Object{{"id", "merge"}}};
  Variable v;
  v.Name = "job";
  v.Query = "label_values(job)";
  v.Sort = 1;
  v.Options = std::vector<json::Object>{};
  d.Panels = {row, p};
  d.Templating.List = {v};
  d.Annotations.List = {Annotation{1, json::Object{{"type", "grafana"}}, true, true, "c", "n", "t"}};
  const std::string whole = W(ToJSON(d));
  EXPECT_EQ(WriteDashboard(d).value(), whole);
  std::string pieces;
  ASSERT_TRUE(WriteDashboard(d, [&](std::string_view s) {
                pieces.append(s);
                return Status();
              }).ok());
  EXPECT_EQ(pieces, whole);
  // The check can fail: a field the value lacks shows.
  json::Value changed = ToJSON(d);
  changed["panels"][1].erase("transformations");
  EXPECT_NE(W(changed), whole);
}

TEST(ThresholdsJSONTest, NonFiniteValueFailsToWrite) {
  Thresholds t{"absolute", {{"red", std::numeric_limits<double>::infinity()}}};
  EXPECT_FALSE(json::Write(ToJSON(t)).ok());
}

}  // namespace
}  // namespace dashlift::grafana
