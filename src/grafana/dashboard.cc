/*
 * Writes dashboard records as JSON through one set of Put templates, which work on any writer with
 * the same calls. With a json::Builder they yield a value for ToJSON; with a json::Stream they
 * append text to a buffer for WriteDashboard. The Put for a dashboard calls the Puts of its
 * panels, variables and annotations, and runs a callback after each panel. The streaming
 * WriteDashboard uses that callback to pass the buffer to the sink and empty it, so memory use
 * follows the piece size and not the document.
 */
#include "grafana/dashboard.h"

namespace dashlift::grafana {
namespace {

// Omitted when absent or empty.
bool Empty(const json::Object& o) { return o.is_null() || o.empty(); }

}  // namespace

// Built once: a copy costs a fraction of building one from a list.
json::Object promDS() {
  // The uid is a Grafana variable reference, filled in by the dashboard's datasource variable when
  // it is viewed. Returning by value lets a caller change its object without touching the shared
  // one.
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

json::Object DatasourceOf(translate::Backend b) {
  // There is no default case, so compilers can warn when an enumerator is added without a branch.
  // Prometheus breaks out to the return at the end.
  switch (b) {
    case translate::Backend::kLoki: return lokiDS();
    case translate::Backend::kMixed: return mixedDS();
    case translate::Backend::kPrometheus: break;
  }
  return promDS();
}

namespace {

// Each record is walked once, into a json::Stream (the text, as it is made)
// or a json::Builder (the value, for ToJSON): the two cannot drift apart.
template <typename W>
void FreeList(W& w, const std::vector<json::Object>& list) {
  w.BeginArray();
  for (const json::Object& o : list) w.Free(o);
  w.EndArray();
}

template <typename W>
void OptionalFreeList(W& w, const std::optional<std::vector<json::Object>>& list) {
  // Presence decides, not length: a list that is present but empty is written as [].
  if (list) {
    FreeList(w, *list);
  } else {
    w.Null();
  }
}

template <typename W>
void Put(W& w, const Thresholds& t) {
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
    // This tests presence and not the number, so a step at 0 is written as 0 and only a step
    // without a value becomes null.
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

template <typename W>
void Put(W& w, const FieldConfig& fc) {
  // Both outer keys are written in every case: a default-constructed FieldConfig gives
  // {"defaults":{},"overrides":null}.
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

template <typename W>
void Put(W& w, const Target& t) {
  w.BeginObject();
  w.Key("datasource");
  // Written for each target even if the panel names the same source, since under a mixed panel the
  // target's own datasource is the one that counts.
  w.Free(DatasourceOf(t.Backend));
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

template <typename W>
void Put(W& w, const Panel& p) {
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
  // Tests whether a backend is set, not which one, so a Prometheus panel still gets its datasource
  // key.
  if (p.Backend.has_value()) {
    w.Key("datasource");
    w.Free(DatasourceOf(*p.Backend));
  }
  if (!p.Targets.empty()) {
    w.Key("targets");
    w.BeginArray();
    for (const Target& t : p.Targets) Put(w, t);
    w.EndArray();
  }
  w.Key("options");
  // Written without a check, unlike targets and transformations, so the key is present on row
  // panels too.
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

template <typename W>
void Put(W& w, const Variable& v) {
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
  // Zero is dropped for sort only; hide and refresh are written even when 0.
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

template <typename W>
void Put(W& w, const Annotation& a) {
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

// afterPanel() is called after each panel is walked.
template <typename W, typename F>
void Put(W& w, const Dashboard& d, F afterPanel) {
  // The keys of this outer object are in alphabetical order, which is also the field order of
  // Dashboard. Put a new key in its place in both.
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
  // An empty panel list becomes null, while empty tags, variables and annotations become [].
  if (d.Panels.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Panel& p : d.Panels) {
      Put(w, p);
      // The panel's object is closed here but the array and the document are still open. The
      // callback may empty the text buffer at this point, so the writer must not depend on looking
      // back at text it has already written.
      afterPanel();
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
}

template <typename T>
json::Value Build(const T& record) {
  // Serves the records whose Put takes no callback; the overload is picked by the type of record.
  json::Builder b;
  Put(b, record);
  return b.Take();
}

}  // namespace

json::Value ToJSON(const Dashboard& d) {
  json::Builder b;
  // A Builder has no text buffer to hand on, so the callback does nothing.
  Put(b, d, [] {});
  return b.Take();
}
json::Value ToJSON(const Panel& p) { return Build(p); }
json::Value ToJSON(const Target& t) { return Build(t); }
json::Value ToJSON(const Variable& v) { return Build(v); }
json::Value ToJSON(const FieldConfig& fc) { return Build(fc); }
json::Value ToJSON(const Thresholds& t) { return Build(t); }
json::Value ToJSON(const Annotation& a) { return Build(a); }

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
  // With a null sink the spill step returns at once and the whole text stays in out.
  Status s = WriteDashboardTo(d, &out, nullptr);
  if (!s.ok()) return s;
  return out;
}

Status WriteDashboard(const Dashboard& d, const Sink& sink) {
  std::string out;
  // Room for 1 MiB plus a quarter, 1310720 bytes. The buffer is below 1 MiB before a panel starts,
  // so a panel of up to 256 KiB fits without regrowth.
  out.reserve(kSpillBytes + (kSpillBytes >> 2));
  Status s = WriteDashboardTo(d, &out, &sink);
  if (!s.ok()) return s;
  // The text after the last spill, at least the keys that follow the panels, is still in out. A
  // dashboard that never reached 1 MiB goes to the sink here in one call. After an error this line
  // is not reached, so the sink gets no tail.
  return out.empty() ? Status() : sink(out);
}

static Status WriteDashboardTo(const Dashboard& d, std::string* buffer, const Sink* sink) {
  std::string& out = *buffer;
  Status spilled;
  auto spill = [&] {
    // Checked only between panels, so a piece can exceed 1 MiB by as much as the last panel added.
    // Once the sink has failed it is not called again, which keeps its first error in spilled.
    if (sink == nullptr || out.size() < kSpillBytes || !spilled.ok()) return;
    spilled = (*sink)(out);
    // The sink receives a view of this buffer, so it has to use or copy the bytes before it
    // returns.
    out.clear();
  };
  json::Stream w(&out);
  Put(w, d, spill);
  // An error of the writer takes precedence over one of the sink. Either can come after earlier
  // pieces were delivered, so a sink may be left holding an incomplete document.
  if (!w.status().ok()) return w.status();
  return spilled;
}

}  // namespace dashlift::grafana
