// The Grafana dashboard document that convert writes, and its JSON form.
// Records keep their keys in field order; free-form option blocks are
// json::Object (written with sorted keys). A null json::Object is an absent
// block; an empty one ({}) is a created but empty block, and the writing
// rules below tell the two apart where Grafana's format does.
#ifndef DASHLIFT_GRAFANA_DASHBOARD_H_
#define DASHLIFT_GRAFANA_DASHBOARD_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"
#include "translate/backend.h"
#include "translate/outcome.h"

namespace dashlift::grafana {

struct ThresholdStep {
  std::string Color;
  std::optional<double> Value;  // absent: the base step, written as null
};

struct Thresholds {
  std::string Mode;
  std::vector<ThresholdStep> Steps;
};

// Every field is left out when empty; Decimals 0 is never written.
struct FieldDefaults {
  json::Object Color;
  json::Object Custom;
  int64_t Decimals = 0;
  std::optional<grafana::Thresholds> Thresholds;
  std::string Unit;
};

struct FieldConfig {
  FieldDefaults Defaults;
  // [] when empty, null when absent (row panels).
  std::optional<std::vector<json::Object>> Overrides;
};

struct GridPos {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
};

struct Target {
  // Always written, as its datasource object.
  translate::Backend Backend = translate::Backend::kPrometheus;
  std::string Expr;
  std::string LegendFormat;
  std::string RefID;
  bool Instant = false;
  std::string Format;  // left out when empty
  bool Hide = false;   // left out when false
  // Not written: why Expr is a TODO text instead of a query, when it is.
  std::optional<translate::Todo> Todo;
};

struct Panel {
  int64_t ID = 0;
  std::string Type;
  std::string Title;
  grafana::GridPos GridPos;
  // Written as its datasource object; left out when absent.
  std::optional<translate::Backend> Backend;
  std::vector<Target> Targets;  // left out when empty
  json::Object Options;  // null when absent (row panels)
  grafana::FieldConfig FieldConfig;
  bool Collapsed = false;  // left out when false
  std::vector<json::Object> Transformations;  // left out when empty
  // Not written: the Datadog widget type this panel stands in for, when no
  // panel type shows it.
  std::optional<std::string> Unsupported;
};

struct Variable {
  std::string Name;
  std::string Type;  // "datasource" or "query"
  json::Object Query;  // a string or an object
  std::string Label;
  json::Object Datasource;  // left out when null or empty
  std::string Definition;   // left out when empty
  int64_t Hide = 0;
  bool IncludeAll = false;
  std::string AllValue;  // what "All" stands for; left out when empty
  bool Multi = false;
  int64_t Refresh = 0;
  std::string Regex;  // left out when empty
  int64_t Sort = 0;   // left out when 0
  json::Object Current;
  std::optional<std::vector<json::Object>> Options;  // null when absent
};

struct Annotation {
  int64_t BuiltIn = 0;
  json::Object Datasource;
  bool Enable = false;
  bool Hide = false;
  std::string IconColor;
  std::string Name;
  std::string Type;
};

struct Annotations {
  std::vector<Annotation> List;
};

struct Templating {
  std::vector<Variable> List;
};

struct TimeRange {
  std::string From;
  std::string To;
};

struct Dashboard {
  grafana::Annotations Annotations;
  std::string Description;
  bool Editable = false;
  int64_t FiscalYearStart = 0;
  int64_t GraphTooltip = 0;
  json::Object ID;  // any value; null when absent
  std::optional<std::vector<json::Object>> Links;  // null when absent
  std::vector<Panel> Panels;  // null when there are none
  std::string Refresh;
  int64_t SchemaVersion = 0;
  std::vector<std::string> Tags;
  grafana::Templating Templating;
  TimeRange Time;
  json::Object Timepicker;  // null when absent, {} when empty
  std::string Timezone;
  std::string Title;
  std::string UID;
  int64_t Version = 0;
};

// Data-source references; each call makes a new object.
// {"type": "prometheus", "uid": "${datasource}"}
json::Object promDS();
// {"type": "loki", "uid": "${loki_datasource}"}
json::Object lokiDS();
// {"type": "datasource", "uid": "-- Mixed --"}: each target names its own.
json::Object mixedDS();
// The one of the three that stands for b.
json::Object DatasourceOf(translate::Backend b);

// The JSON form of each record, keys in field order, with the omit-if-empty
// and null-when-absent rules noted on the fields. Write the result with
// json::Write.
json::Value ToJSON(const Dashboard& d);
json::Value ToJSON(const Panel& p);
json::Value ToJSON(const Target& t);
json::Value ToJSON(const Variable& v);
json::Value ToJSON(const FieldConfig& fc);
json::Value ToJSON(const Thresholds& t);
json::Value ToJSON(const Annotation& a);

// The document of d as json::Write(ToJSON(d)) writes it, byte for byte.
StatusOr<std::string> WriteDashboard(const Dashboard& d);
// The same text handed to sink piece by piece as it is made (about 1 MiB at
// a time), so a big dashboard's text is never whole in memory. The first
// failure of sink ends the writing and is returned.
using Sink = std::function<Status(std::string_view)>;
Status WriteDashboard(const Dashboard& d, const Sink& sink);

}  // namespace dashlift::grafana

#endif  // DASHLIFT_GRAFANA_DASHBOARD_H_
