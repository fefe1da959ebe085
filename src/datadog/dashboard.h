// The Datadog dashboard export as read from one file. Only the keys the
// conversion needs are read; everything else in the export is skipped. The
// records are plain data, filled by ParseDashboard and read-only afterwards.
#ifndef DASHLIFT_DATADOG_DASHBOARD_H_
#define DASHLIFT_DATADOG_DASHBOARD_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "json/reader.h"

namespace dashlift::datadog {

// A grid value that accepts any JSON number, rounded to the nearest integer
// (halves away from zero). Values whose rounding does not fit in 32 bits are
// rejected, so grid arithmetic done in 64 bits never overflows.
using FlexInt = int32_t;

struct Layout {
  FlexInt X = 0;
  FlexInt Y = 0;
  FlexInt Width = 0;
  FlexInt Height = 0;
};

struct ConditionalFormat {
  std::string Comparator;  // ">", ">=", "<" or "<="
  double Value = 0;
  std::string Palette;  // e.g. "white_on_red"
  std::string CustomBgColor;  // with palette "custom_bg", e.g. "#1d9f3b"
  std::string CustomFgColor;  // with palette "custom_text"
};

// A unit of a number format: a canonical unit ("millisecond", optionally per
// "second") or a custom label ("ops/s").
struct Unit {
  std::string Type;     // "canonical_unit" or "custom_unit_label"
  std::string Name;     // unit_name of a canonical unit
  std::string PerName;  // per_unit_name, e.g. "second"
  std::string Label;    // label of a custom unit
};

struct NumberFormat {
  datadog::Unit Unit;
  datadog::Unit UnitScale;  // the unit shown, when Datadog should not scale
};

struct Formula {
  std::string Formula;  // expression over query names, e.g. "query1 / query2 * 100"
  std::string Alias;
  datadog::NumberFormat NumberFormat;
  std::vector<ConditionalFormat> ConditionalFormats;  // a table column's colouring
};

// A horizontal marker of a graph: "y = 90", "y > 100", "0 < y < 50".
struct Marker {
  std::string Value;
  std::string DisplayType;  // severity and line style, e.g. "error dashed"
};

// Log (and other event-platform) queries: what is computed over the
// matching events, and the facets they are grouped by.
struct Compute {
  std::string Aggregation;  // count, cardinality, avg, sum, min, max, median, pc95, ...
  std::string Metric;       // the facet or measure, e.g. "@duration"
};

struct GroupBy {
  std::string Facet;
  int64_t Limit = 0;
};

struct Query {
  std::string DataSource;  // "metrics", "events", "logs", ...
  std::string Name;
  std::string Query;
  std::string Aggregator;
  std::string Search;  // search.query of a log query
  datadog::Compute Compute;
  std::vector<datadog::GroupBy> GroupBy;
};

// The query object of a list_stream request.
struct StreamQuery {
  std::string DataSource;   // "logs_stream", "event_stream", "trace_stream", ...
  std::string QueryString;  // the search, e.g. "source:nginx status:error"
};

struct Request {
  std::string Q;  // classic metric query
  std::vector<datadog::Query> Queries;
  std::vector<datadog::Formula> Formulas;
  std::string DisplayType;  // "line", "area" or "bars"
  std::vector<ConditionalFormat> ConditionalFormats;
  std::string ResponseFormat;
  StreamQuery Stream;  // list_stream only
};

// Read from either a JSON array of requests or one request object.
using Requests = std::vector<Request>;

struct Widget;

struct WidgetDefinition {
  std::string Type;
  std::string Title;
  std::string Content;  // note
  std::string Text;     // free_text
  std::string URL;      // image
  std::string Check;    // check_status
  bool ShowLegend = false;
  int64_t Precision = 0;
  std::string CustomUnit;
  std::vector<datadog::Marker> Markers;
  std::string YScale;  // yaxis.scale: "linear", "log", "sqrt" or "pow"
  datadog::Requests Requests;
  std::vector<Widget> Widgets;  // members of a group, nested to any depth
};

struct Widget {
  int64_t ID = 0;
  WidgetDefinition Definition;
  datadog::Layout Layout;  // all zero when absent
};

struct TemplateVariable {
  std::string Name;
  std::string Prefix;
  std::string Default;
};

// How the widgets' layouts are meant: Datadog's 12-column grid, or the free
// canvas (its own units, any width) of free-form dashboards and legacy
// screenboards.
enum class LayoutType { kOrdered, kFree };

struct Dashboard {
  std::string Title;
  datadog::LayoutType LayoutType = LayoutType::kOrdered;
  std::string Description;
  std::vector<Widget> Widgets;
  std::vector<TemplateVariable> TemplateVariables;
  // Datadog's own id of the dashboard ("abc-def-ghi", or a number in old
  // exports) as text; empty when absent or of another kind.
  std::string ID;
};

// Reads one export. Keys match without regard to case (exact match
// preferred), unknown keys are skipped, null leaves a field at its zero value,
// and a value of the wrong kind anywhere rejects the whole document with a
// message naming the field. The display fields (number formats, markers, the
// y-axis scale, custom colours and a formula's conditional formats) are the
// exception: added after files with odd ones were accepted, a value of
// another kind there leaves them empty.
StatusOr<Dashboard> ParseDashboard(std::string_view bytes);
// The same, letting bytes go once they are parsed: a big export is not held
// beside its records.
StatusOr<Dashboard> ParseOwnedDashboard(std::string&& bytes);
// The records of a parsed document.
StatusOr<Dashboard> ReadDashboard(const json::Tree& doc);

// The two custom readers, exposed for tests. field names the value in errors.
Status ReadFlexInt(const json::Ref& v, std::string_view field, FlexInt* out);
Status ReadRequests(const json::Ref& v, std::string_view field, Requests* out);

}  // namespace dashlift::datadog

#endif  // DASHLIFT_DATADOG_DASHBOARD_H_
