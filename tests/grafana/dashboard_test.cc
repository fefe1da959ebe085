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
  p.Datasource = json::Object::object();  // empty: left out like an absent one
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
  p.Datasource = promDS();
  Target t;
  t.Datasource = promDS();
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

TEST(TargetJSONTest, AbsentDataSourceIsNull) {
  Target t;
  t.Expr = "up";
  EXPECT_EQ(W(ToJSON(t)), R"({
  "datasource": null,
  "expr": "up",
  "legendFormat": "",
  "refId": "",
  "instant": false
})");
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

TEST(ThresholdsJSONTest, NonFiniteValueFailsToWrite) {
  Thresholds t{"absolute", {{"red", std::numeric_limits<double>::infinity()}}};
  EXPECT_FALSE(json::Write(ToJSON(t)).ok());
}

}  // namespace
}  // namespace dashlift::grafana
