#include "grafana/dashboard.h"

namespace dashlift::grafana {
namespace {

using json::Value;

// Omitted when absent or empty.
bool Empty(const json::Object& o) { return o.is_null() || o.empty(); }

Value ObjectList(const std::vector<json::Object>& list) {
  Value out = Value::array();
  for (const json::Object& o : list) out.push_back(json::ToOrdered(o));
  return out;
}

Value OptionalList(const std::optional<std::vector<json::Object>>& list) {
  return list ? ObjectList(*list) : Value(nullptr);
}

}  // namespace

json::Object promDS() { return json::Object{{"type", "prometheus"}, {"uid", "${datasource}"}}; }

json::Object lokiDS() { return json::Object{{"type", "loki"}, {"uid", "${loki_datasource}"}}; }

json::Value ToJSON(const Thresholds& t) {
  Value out = Value::object();
  out["mode"] = t.Mode;
  Value steps = Value::array();
  for (const ThresholdStep& s : t.Steps) {
    Value step = Value::object();
    step["color"] = s.Color;
    step["value"] = s.Value ? Value(*s.Value) : Value(nullptr);
    steps.push_back(std::move(step));
  }
  out["steps"] = std::move(steps);
  return out;
}

json::Value ToJSON(const FieldConfig& fc) {
  const FieldDefaults& d = fc.Defaults;
  Value defaults = Value::object();
  if (!Empty(d.Color)) defaults["color"] = json::ToOrdered(d.Color);
  if (!Empty(d.Custom)) defaults["custom"] = json::ToOrdered(d.Custom);
  if (d.Decimals != 0) defaults["decimals"] = d.Decimals;
  if (d.Thresholds) defaults["thresholds"] = ToJSON(*d.Thresholds);
  if (!d.Unit.empty()) defaults["unit"] = d.Unit;
  Value out = Value::object();
  out["defaults"] = std::move(defaults);
  out["overrides"] = OptionalList(fc.Overrides);
  return out;
}

json::Value ToJSON(const Target& t) {
  Value out = Value::object();
  out["datasource"] = json::ToOrdered(t.Datasource);
  out["expr"] = t.Expr;
  out["legendFormat"] = t.LegendFormat;
  out["refId"] = t.RefID;
  out["instant"] = t.Instant;
  if (!t.Format.empty()) out["format"] = t.Format;
  if (t.Hide) out["hide"] = true;
  return out;
}

json::Value ToJSON(const Panel& p) {
  Value out = Value::object();
  out["id"] = p.ID;
  out["type"] = p.Type;
  out["title"] = p.Title;
  Value pos = Value::object();
  pos["x"] = p.GridPos.X;
  pos["y"] = p.GridPos.Y;
  pos["w"] = p.GridPos.W;
  pos["h"] = p.GridPos.H;
  out["gridPos"] = std::move(pos);
  if (!Empty(p.Datasource)) out["datasource"] = json::ToOrdered(p.Datasource);
  if (!p.Targets.empty()) {
    Value targets = Value::array();
    for (const Target& t : p.Targets) targets.push_back(ToJSON(t));
    out["targets"] = std::move(targets);
  }
  out["options"] = json::ToOrdered(p.Options);
  out["fieldConfig"] = ToJSON(p.FieldConfig);
  if (p.Collapsed) out["collapsed"] = true;
  if (!p.Transformations.empty()) out["transformations"] = ObjectList(p.Transformations);
  return out;
}

json::Value ToJSON(const Variable& v) {
  Value out = Value::object();
  out["name"] = v.Name;
  out["type"] = v.Type;
  out["query"] = json::ToOrdered(v.Query);
  out["label"] = v.Label;
  if (!Empty(v.Datasource)) out["datasource"] = json::ToOrdered(v.Datasource);
  if (!v.Definition.empty()) out["definition"] = v.Definition;
  out["hide"] = v.Hide;
  out["includeAll"] = v.IncludeAll;
  out["multi"] = v.Multi;
  out["refresh"] = v.Refresh;
  if (!v.Regex.empty()) out["regex"] = v.Regex;
  if (v.Sort != 0) out["sort"] = v.Sort;
  out["current"] = json::ToOrdered(v.Current);
  out["options"] = OptionalList(v.Options);
  return out;
}

json::Value ToJSON(const Annotation& a) {
  Value out = Value::object();
  out["builtIn"] = a.BuiltIn;
  out["datasource"] = json::ToOrdered(a.Datasource);
  out["enable"] = a.Enable;
  out["hide"] = a.Hide;
  out["iconColor"] = a.IconColor;
  out["name"] = a.Name;
  out["type"] = a.Type;
  return out;
}

json::Value ToJSON(const Dashboard& d) {
  Value out = Value::object();
  Value annotations = Value::array();
  for (const Annotation& a : d.Annotations.List) annotations.push_back(ToJSON(a));
  out["annotations"] = Value{{"list", std::move(annotations)}};
  out["description"] = d.Description;
  out["editable"] = d.Editable;
  out["fiscalYearStartMonth"] = d.FiscalYearStart;
  out["graphTooltip"] = d.GraphTooltip;
  out["id"] = json::ToOrdered(d.ID);
  out["links"] = OptionalList(d.Links);
  if (d.Panels.empty()) {
    out["panels"] = nullptr;
  } else {
    Value panels = Value::array();
    for (const Panel& p : d.Panels) panels.push_back(ToJSON(p));
    out["panels"] = std::move(panels);
  }
  out["refresh"] = d.Refresh;
  out["schemaVersion"] = d.SchemaVersion;
  Value tags = Value::array();
  for (const std::string& t : d.Tags) tags.push_back(t);
  out["tags"] = std::move(tags);
  Value vars = Value::array();
  for (const Variable& v : d.Templating.List) vars.push_back(ToJSON(v));
  out["templating"] = Value{{"list", std::move(vars)}};
  out["time"] = Value{{"from", d.Time.From}, {"to", d.Time.To}};
  out["timepicker"] = json::ToOrdered(d.Timepicker);
  out["timezone"] = d.Timezone;
  out["title"] = d.Title;
  out["uid"] = d.UID;
  out["version"] = d.Version;
  return out;
}

}  // namespace dashlift::grafana
