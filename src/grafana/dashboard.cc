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

// Built once: a copy costs a fraction of building one from a list.
json::Object promDS() {
  static const json::Object ds{{"type", "prometheus"}, {"uid", "${datasource}"}};
  return ds;
}

json::Object lokiDS() {
  static const json::Object ds{{"type", "loki"}, {"uid", "${loki_datasource}"}};
  return ds;
}

json::Object mixedDS() {
  static const json::Object ds{{"type", "datasource"}, {"uid", "-- Mixed --"}};
  return ds;
}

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
  if (!v.AllValue.empty()) out["allValue"] = v.AllValue;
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

namespace {

// The same documents as the ToJSON functions above, field for field, written
// as they are walked.
void FreeList(json::Stream& w, const std::vector<json::Object>& list) {
  w.BeginArray();
  for (const json::Object& o : list) w.Free(o);
  w.EndArray();
}

void OptionalFreeList(json::Stream& w, const std::optional<std::vector<json::Object>>& list) {
  if (list) {
    FreeList(w, *list);
  } else {
    w.Null();
  }
}

void Put(json::Stream& w, const Thresholds& t) {
  w.BeginObject();
  w.Key("mode");
  w.String(t.Mode);
  w.Key("steps");
  w.BeginArray();
  for (const ThresholdStep& s : t.Steps) {
    w.BeginObject();
    w.Key("color");
    w.String(s.Color);
    w.Key("value");
    if (s.Value) {
      w.Float(*s.Value);
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

void Put(json::Stream& w, const FieldConfig& fc) {
  const FieldDefaults& d = fc.Defaults;
  w.BeginObject();
  w.Key("defaults");
  w.BeginObject();
  if (!Empty(d.Color)) {
    w.Key("color");
    w.Free(d.Color);
  }
  if (!Empty(d.Custom)) {
    w.Key("custom");
    w.Free(d.Custom);
  }
  if (d.Decimals != 0) {
    w.Key("decimals");
    w.Int(d.Decimals);
  }
  if (d.Thresholds) {
    w.Key("thresholds");
    Put(w, *d.Thresholds);
  }
  if (!d.Unit.empty()) {
    w.Key("unit");
    w.String(d.Unit);
  }
  w.EndObject();
  w.Key("overrides");
  OptionalFreeList(w, fc.Overrides);
  w.EndObject();
}

void Put(json::Stream& w, const Target& t) {
  w.BeginObject();
  w.Key("datasource");
  w.Free(t.Datasource);
  w.Key("expr");
  w.String(t.Expr);
  w.Key("legendFormat");
  w.String(t.LegendFormat);
  w.Key("refId");
  w.String(t.RefID);
  w.Key("instant");
  w.Bool(t.Instant);
  if (!t.Format.empty()) {
    w.Key("format");
    w.String(t.Format);
  }
  if (t.Hide) {
    w.Key("hide");
    w.Bool(true);
  }
  w.EndObject();
}

void Put(json::Stream& w, const Panel& p) {
  w.BeginObject();
  w.Key("id");
  w.Int(p.ID);
  w.Key("type");
  w.String(p.Type);
  w.Key("title");
  w.String(p.Title);
  w.Key("gridPos");
  w.BeginObject();
  w.Key("x");
  w.Int(p.GridPos.X);
  w.Key("y");
  w.Int(p.GridPos.Y);
  w.Key("w");
  w.Int(p.GridPos.W);
  w.Key("h");
  w.Int(p.GridPos.H);
  w.EndObject();
  if (!Empty(p.Datasource)) {
    w.Key("datasource");
    w.Free(p.Datasource);
  }
  if (!p.Targets.empty()) {
    w.Key("targets");
    w.BeginArray();
    for (const Target& t : p.Targets) Put(w, t);
    w.EndArray();
  }
  w.Key("options");
  w.Free(p.Options);
  w.Key("fieldConfig");
  Put(w, p.FieldConfig);
  if (p.Collapsed) {
    w.Key("collapsed");
    w.Bool(true);
  }
  if (!p.Transformations.empty()) {
    w.Key("transformations");
    FreeList(w, p.Transformations);
  }
  w.EndObject();
}

void Put(json::Stream& w, const Variable& v) {
  w.BeginObject();
  w.Key("name");
  w.String(v.Name);
  w.Key("type");
  w.String(v.Type);
  w.Key("query");
  w.Free(v.Query);
  w.Key("label");
  w.String(v.Label);
  if (!Empty(v.Datasource)) {
    w.Key("datasource");
    w.Free(v.Datasource);
  }
  if (!v.Definition.empty()) {
    w.Key("definition");
    w.String(v.Definition);
  }
  w.Key("hide");
  w.Int(v.Hide);
  w.Key("includeAll");
  w.Bool(v.IncludeAll);
  if (!v.AllValue.empty()) {
    w.Key("allValue");
    w.String(v.AllValue);
  }
  w.Key("multi");
  w.Bool(v.Multi);
  w.Key("refresh");
  w.Int(v.Refresh);
  if (!v.Regex.empty()) {
    w.Key("regex");
    w.String(v.Regex);
  }
  if (v.Sort != 0) {
    w.Key("sort");
    w.Int(v.Sort);
  }
  w.Key("current");
  w.Free(v.Current);
  w.Key("options");
  OptionalFreeList(w, v.Options);
  w.EndObject();
}

void Put(json::Stream& w, const Annotation& a) {
  w.BeginObject();
  w.Key("builtIn");
  w.Int(a.BuiltIn);
  w.Key("datasource");
  w.Free(a.Datasource);
  w.Key("enable");
  w.Bool(a.Enable);
  w.Key("hide");
  w.Bool(a.Hide);
  w.Key("iconColor");
  w.String(a.IconColor);
  w.Key("name");
  w.String(a.Name);
  w.Key("type");
  w.String(a.Type);
  w.EndObject();
}

}  // namespace

namespace {

// Text handed to a sink at a time: big enough that a write costs little per
// byte, small beside any dashboard worth streaming.
constexpr size_t kSpillBytes = size_t{1} << 20;

}  // namespace

// The text goes to *buffer, and from there to sink (when not null) whenever
// it has grown past a piece.
static Status WriteDashboardTo(const Dashboard& d, std::string* buffer, const Sink* sink);

StatusOr<std::string> WriteDashboard(const Dashboard& d) {
  std::string out;
  // About 1 KiB per panel in typical dashboards; one reserve saves most of
  // the regrowth copies of a big document.
  out.reserve(4096 + d.Panels.size() * 1024);
  Status s = WriteDashboardTo(d, &out, nullptr);
  if (!s.ok()) return s;
  return out;
}

Status WriteDashboard(const Dashboard& d, const Sink& sink) {
  std::string out;
  out.reserve(kSpillBytes + (kSpillBytes >> 2));
  Status s = WriteDashboardTo(d, &out, &sink);
  if (!s.ok()) return s;
  return out.empty() ? Status() : sink(out);
}

static Status WriteDashboardTo(const Dashboard& d, std::string* buffer, const Sink* sink) {
  std::string& out = *buffer;
  Status spilled;
  auto spill = [&] {
    if (sink == nullptr || out.size() < kSpillBytes || !spilled.ok()) return;
    spilled = (*sink)(out);
    out.clear();
  };
  json::Stream w(&out);
  w.BeginObject();
  w.Key("annotations");
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  for (const Annotation& a : d.Annotations.List) Put(w, a);
  w.EndArray();
  w.EndObject();
  w.Key("description");
  w.String(d.Description);
  w.Key("editable");
  w.Bool(d.Editable);
  w.Key("fiscalYearStartMonth");
  w.Int(d.FiscalYearStart);
  w.Key("graphTooltip");
  w.Int(d.GraphTooltip);
  w.Key("id");
  w.Free(d.ID);
  w.Key("links");
  OptionalFreeList(w, d.Links);
  w.Key("panels");
  if (d.Panels.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Panel& p : d.Panels) {
      Put(w, p);
      spill();
    }
    w.EndArray();
  }
  w.Key("refresh");
  w.String(d.Refresh);
  w.Key("schemaVersion");
  w.Int(d.SchemaVersion);
  w.Key("tags");
  w.BeginArray();
  for (const std::string& t : d.Tags) w.String(t);
  w.EndArray();
  w.Key("templating");
  w.BeginObject();
  w.Key("list");
  w.BeginArray();
  for (const Variable& v : d.Templating.List) Put(w, v);
  w.EndArray();
  w.EndObject();
  w.Key("time");
  w.BeginObject();
  w.Key("from");
  w.String(d.Time.From);
  w.Key("to");
  w.String(d.Time.To);
  w.EndObject();
  w.Key("timepicker");
  w.Free(d.Timepicker);
  w.Key("timezone");
  w.String(d.Timezone);
  w.Key("title");
  w.String(d.Title);
  w.Key("uid");
  w.String(d.UID);
  w.Key("version");
  w.Int(d.Version);
  w.EndObject();
  if (!w.status().ok()) return w.status();
  return spilled;
}

}  // namespace dashlift::grafana
