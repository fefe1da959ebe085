/*
 * Decodes a parsed Datadog dashboard, current or legacy, into the Dashboard record. ParseDashboard
 * and ParseOwnedDashboard build a JSON tree and hand it to ReadDashboard, which walks the root
 * object and descends through widgets, definitions, requests and queries. Each object reader
 * matches a key against a short list and switches on its position there, so the case numbers must
 * follow the list order; unmatched keys are ignored. Readers returning Status stop at the first
 * error and pass it up, with a dotted field path, while the void readers accept odd values and
 * carry on. Legacy widgets and graphs are decoded into the same Widget record, so callers see one
 * shape.
 */
#include "datadog/dashboard.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/writer.h"

namespace dashlift::datadog {
namespace {

using Node = json::Ref;

// "path.key", the name an error gives a field. Made for every field read
// and almost never shown, so short names stay off the heap.
class Field {
 public:
  // Joins path and key with a dot, or uses key alone when path is empty. With path "layout" and
  // key "x", n is 6 + 1 + 1 = 8, which fits the inline buffer; only names over 112 bytes resize
  // heap_. Because out moves past the path and dot, view_ is built from the start of the chosen
  // buffer, not from out.
  Field(std::string_view path, std::string_view key) {
    const size_t n = path.size() + (path.empty() ? 0 : 1) + key.size();
    char* out = n <= sizeof(inline_) ? inline_ : (heap_.resize(n), heap_.data());
    if (!path.empty()) {
      std::memcpy(out, path.data(), path.size());
      out[path.size()] = '.';
      out += path.size() + 1;
    }
    std::memcpy(out, key.data(), key.size());
    view_ = std::string_view(n <= sizeof(inline_) ? inline_ : heap_.data(), n);
  }
  // view_ points into this object's own buffer, so a copied Field would keep viewing the
  // original's bytes.
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;
  // The view lasts only as long as the Field. The readers pass a temporary, which lives until the
  // full call expression ends, so nested readers may use the path, but storing the view would
  // leave it dangling.
  operator std::string_view() const { return view_; }  // NOLINT: used as the name it is

 private:
  // Left uninitialised: just the first n bytes are written, and view_ covers no more than those.
  char inline_[112];
  std::string heap_;
  std::string_view view_;
};

// Objects decode into the record in place, member by member in input order:
// a repeated key settles on its last value, and a repeated object key merges
// into what the first one filled. null leaves the record as it is.
template <typename F>
Status ReadObject(const Node& v, std::string_view field, std::string_view type, F member) {
  // Tested before the kind check, so a null object is accepted as if it had no members.
  if (v.is_null()) return Status();
  if (!v.is_object()) return json::KindError(v, field, type);
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The first failing member ends the loop, leaving the members before it already written to the
    // record; a caller that needs the old value intact must decode into a temporary.
    Status s = member(it.key(), it.value());
    if (!s.ok()) return s;
  }
  return Status();
}

// Coordinates go through ReadFlexInt, so fractional values are rounded, not refused. A key outside
// the list reaches the final return and counts as success.
Status ReadLayout(const Node& v, std::string_view path, Layout* out) {
  return ReadObject(v, path, "Layout", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"x", "y", "width", "height"})) {
      case 0: return ReadFlexInt(val, Field(path, "x"), &out->X);
      case 1: return ReadFlexInt(val, Field(path, "y"), &out->Y);
      case 2: return ReadFlexInt(val, Field(path, "width"), &out->Width);
      case 3: return ReadFlexInt(val, Field(path, "height"), &out->Height);
    }
    return Status();
  });
}

// Fields read after files with odd values in them were accepted (search,
// compute, group_by, the display fields): a value of another kind than
// expected leaves them empty rather than rejecting such a file.
std::string LenientString(const Node& v) { return v.is_string() ? std::string(v.str()) : ""; }

// A number, or (in old exports) a string holding one; anything else is left.
void ReadLenientDouble(const Node& v, double* out) {
  if (v.is_number()) {
    *out = v.number();
  } else if (v.is_string()) {
    // strtod needs a terminated buffer, which a string copy provides.
    const std::string t(v.str());
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole string must be a finite number: "12.5" stores 12.5, while "5ms" stops at the "m"
    // and leaves *out alone. The empty string needs its own test, since strtod then stops at both
    // the start and the end. "inf" and "nan" parse in full but are not finite.
    if (!t.empty() && end == t.c_str() + t.size() && std::isfinite(d)) *out = d;
  }
}

// Mixed strictness: a bad comparator, value or palette is an error that rejects the document,
// while a colour of another kind merely becomes empty.
Status ReadConditionalFormat(const Node& v, std::string_view path, ConditionalFormat* out) {
  return ReadObject(v, path, "ConditionalFormat", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"comparator", "value", "palette", "custom_bg_color",
                                   "custom_fg_color"})) {
      case 0: return json::ReadString(val, Field(path, "comparator"), &out->Comparator);
      case 1: return json::ReadDouble(val, Field(path, "value"), &out->Value);
      case 2: return json::ReadString(val, Field(path, "palette"), &out->Palette);
      case 3: out->CustomBgColor = LenientString(val); break;
      case 4: out->CustomFgColor = LenientString(val); break;
    }
    return Status();
  });
}

// The formula-level counterpart of ReadConditionalFormat, which cannot fail. Clearing first means
// a repeated key replaces the earlier list, and a null or non-array value leaves it empty.
void ReadLenientFormats(const Node& v, std::vector<ConditionalFormat>* out) {
  out->clear();
  if (!v.is_array()) return;
  for (const Node& e : v) {
    // Elements that are not objects are dropped, so positions in the result may differ from those
    // in the input.
    if (!e.is_object()) continue;
    ConditionalFormat c;
    for (auto it = e.begin(); it != e.end(); ++it) {
      switch (json::FieldIndex(it.key(), {"comparator", "value", "palette", "custom_bg_color",
                                          "custom_fg_color"})) {
        case 0: c.Comparator = LenientString(it.value()); break;
        // A numeric string such as "90" is taken as 90; anything unreadable leaves the value c
        // started with.
        case 1: ReadLenientDouble(it.value(), &c.Value); break;
        case 2: c.Palette = LenientString(it.value()); break;
        case 3: c.CustomBgColor = LenientString(it.value()); break;
        case 4: c.CustomFgColor = LenientString(it.value()); break;
      }
    }
    out->push_back(std::move(c));
  }
}

// Starts from a fresh Unit, so unlike the ReadObject readers a repeated key does not merge, and a
// null or non-object value resets the unit.
void ReadUnit(const Node& v, Unit* out) {
  *out = Unit();
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    switch (json::FieldIndex(it.key(), {"type", "unit_name", "per_unit_name", "label"})) {
      case 0: out->Type = LenientString(it.value()); break;
      case 1: out->Name = LenientString(it.value()); break;
      case 2: out->PerName = LenientString(it.value()); break;
      case 3: out->Label = LenientString(it.value()); break;
    }
  }
}

// Resets the whole format first, so a later number_format without "unit_scale" does not inherit
// the scale from an earlier one.
void ReadNumberFormat(const Node& v, NumberFormat* out) {
  *out = NumberFormat();
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    switch (json::FieldIndex(it.key(), {"unit", "unit_scale"})) {
      case 0: ReadUnit(it.value(), &out->Unit); break;
      case 1: ReadUnit(it.value(), &out->UnitScale); break;
    }
  }
}

// Current exports name the marker's style display_type, legacy ones type.
void ReadMarkers(const Node& v, std::vector<Marker>* out) {
  out->clear();
  if (!v.is_array()) return;
  for (const Node& e : v) {
    if (!e.is_object()) continue;
    Marker m;
    for (auto it = e.begin(); it != e.end(); ++it) {
      switch (json::FieldIndex(it.key(), {"value", "display_type", "type"})) {
        case 0: m.Value = LenientString(it.value()); break;
        case 1:
        case 2:
          // Both spellings write the same field and the later string wins. The kind test keeps a
          // null or a number under one key from erasing the style already read under the other,
          // which LenientString would do.
          if (it.value().is_string()) m.DisplayType = std::string(it.value().str());
          break;
      }
    }
    out->push_back(std::move(m));
  }
}

// Keeps just the scale name out of the axis object. A value that is not an object leaves *out as
// it was, but a "scale" that is not a string empties it.
void ReadYScale(const Node& v, std::string* out) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (json::FieldIndex(it.key(), {"scale"}) == 0) *out = LenientString(it.value());
  }
}

// The expression and alias are read strictly, since a wrong kind there is an error; the two
// display fields use readers that cannot fail.
Status ReadFormula(const Node& v, std::string_view path, Formula* out) {
  return ReadObject(v, path, "Formula", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"formula", "alias", "number_format", "conditional_formats"})) {
      case 0: return json::ReadString(val, Field(path, "formula"), &out->Formula);
      case 1: return json::ReadString(val, Field(path, "alias"), &out->Alias);
      case 2: ReadNumberFormat(val, &out->NumberFormat); break;
      case 3: ReadLenientFormats(val, &out->ConditionalFormats); break;
    }
    return Status();
  });
}


// Reduces the search object to its query text; a search of another kind leaves the text already in
// *out.
void ReadSearch(const Node& v, std::string* out) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (json::FieldIndex(it.key(), {"query"}) == 0) *out = LenientString(it.value());
  }
}

void ReadCompute(const Node& v, Compute* out) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    switch (json::FieldIndex(it.key(), {"aggregation", "metric"})) {
      case 0: out->Aggregation = LenientString(it.value()); break;
      case 1: out->Metric = LenientString(it.value()); break;
    }
  }
}

void ReadGroupBy(const Node& v, std::vector<GroupBy>* out) {
  out->clear();
  if (!v.is_array()) return;
  for (const Node& e : v) {
    if (!e.is_object()) continue;
    GroupBy g;
    for (auto it = e.begin(); it != e.end(); ++it) {
      switch (json::FieldIndex(it.key(), {"facet", "limit"})) {
        case 0: g.Facet = LenientString(it.value()); break;
        case 1:
          // Accepts integers only: a limit of 10 is stored, while the string "10" leaves the limit
          // GroupBy starts with.
          if (it.value().is_number_integer()) g.Limit = it.value().int64();
          break;
      }
    }
    out->push_back(std::move(g));
  }
}

// The first four fields return their reader's status, so a wrong kind rejects the document. The
// last three have void readers and must report success themselves.
Status ReadQuery(const Node& v, std::string_view path, Query* out) {
  return ReadObject(v, path, "Query", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"data_source", "name", "query", "aggregator", "search",
                                   "compute", "group_by"})) {
      case 0: return json::ReadString(val, Field(path, "data_source"), &out->DataSource);
      case 1: return json::ReadString(val, Field(path, "name"), &out->Name);
      case 2: return json::ReadString(val, Field(path, "query"), &out->Query);
      case 3: return json::ReadString(val, Field(path, "aggregator"), &out->Aggregator);
      case 4: ReadSearch(val, &out->Search); return Status();
      case 5: ReadCompute(val, &out->Compute); return Status();
      case 6: ReadGroupBy(val, &out->GroupBy); return Status();
    }
    return Status();
  });
}

// Lenient: another shape of "query" is left unread, as it was before list
// streams read it.
void ReadStreamQuery(const Node& v, StreamQuery* out) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    switch (json::FieldIndex(it.key(), {"data_source", "query_string"})) {
      case 0: out->DataSource = LenientString(it.value()); break;
      case 1: out->QueryString = LenientString(it.value()); break;
    }
  }
}

// Holds the old and new request forms side by side: "q" is one query string, "queries" with
// "formulas" is the structured form, and the singular "query" fills Stream. None excludes another
// here, so a request carrying several has them all filled.
Status ReadRequest(const Node& v, std::string_view path, Request* out) {
  return ReadObject(v, path, "Request", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"q", "queries", "formulas", "display_type",
                                   "conditional_formats", "response_format", "query"})) {
      case 0: return json::ReadString(val, Field(path, "q"), &out->Q);
      case 1: return json::ReadList(val, Field(path, "queries"), &out->Queries, ReadQuery);
      case 2: return json::ReadList(val, Field(path, "formulas"), &out->Formulas, ReadFormula);
      case 3: return json::ReadString(val, Field(path, "display_type"), &out->DisplayType);
      case 4:
        return json::ReadList(val, Field(path, "conditional_formats"), &out->ConditionalFormats,
                              ReadConditionalFormat);
      case 5: return json::ReadString(val, Field(path, "response_format"), &out->ResponseFormat);
      case 6: ReadStreamQuery(val, &out->Stream); return Status();
    }
    return Status();
  });
}

// Declared ahead because the readers are mutually recursive: ReadWidget calls ReadDefinition,
// which calls ReadWidget for the members of a group. The recursion goes as deep as the groups are
// nested.
Status ReadWidget(const Node& v, std::string_view path, Widget* out);

Status ReadDefinition(const Node& v, std::string_view path, WidgetDefinition* out) {
  return ReadObject(v, path, "WidgetDefinition", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"type", "title", "content", "text", "url", "check",
                                   "show_legend", "precision", "custom_unit", "requests",
                                   "widgets", "markers", "yaxis"})) {
      case 0: return json::ReadString(val, Field(path, "type"), &out->Type);
      case 1: return json::ReadString(val, Field(path, "title"), &out->Title);
      case 2: return json::ReadString(val, Field(path, "content"), &out->Content);
      case 3: return json::ReadString(val, Field(path, "text"), &out->Text);
      case 4: return json::ReadString(val, Field(path, "url"), &out->URL);
      case 5: return json::ReadString(val, Field(path, "check"), &out->Check);
      case 6: return json::ReadBool(val, Field(path, "show_legend"), &out->ShowLegend);
      case 7: return json::ReadInt64(val, Field(path, "precision"), &out->Precision);
      case 8: return json::ReadString(val, Field(path, "custom_unit"), &out->CustomUnit);
      // Goes through ReadRequests rather than ReadList, because requests may be a single object as
      // well as an array.
      case 9: return ReadRequests(val, Field(path, "requests"), &out->Requests);
      // Each member passes through ReadWidget and so is tested for the legacy form on its own,
      // whatever form its parent has.
      case 10: return json::ReadList(val, Field(path, "widgets"), &out->Widgets, ReadWidget);
      case 11: ReadMarkers(val, &out->Markers); break;
      case 12: ReadYScale(val, &out->YScale); break;
    }
    return Status();
  });
}

// Legacy exports keep everything at the top of the widget: the screenboard
// widget (type, x, y, width, height, title_text, tile_def) and the timeboard
// graph (title, definition.viz, definition.requests).
bool IsLegacyWidget(const Node& v) {
  if (!v.is_object()) return false;
  bool type = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Either key settles the matter at once, but "type" must wait for the end of the scan, since
    // members come in any order. In {"type": ..., "definition": ...} the type is seen first and
    // the widget is still not legacy.
    if (json::FieldIndex(it.key(), {"definition", "layout"}) >= 0) return false;
    type = type || json::FieldIndex(it.key(), {"type"}) == 0;
  }
  return type;
}

// Differs from ReadConditionalFormat in the value alone: a string "90" gives 90, and one that is
// not a number is passed over without an error.
Status ReadLegacyFormat(const Node& v, std::string_view path, ConditionalFormat* out) {
  return ReadObject(v, path, "ConditionalFormat", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"comparator", "value", "palette", "custom_bg_color",
                                   "custom_fg_color"})) {
      case 0: return json::ReadString(val, Field(path, "comparator"), &out->Comparator);
      case 1: ReadLenientDouble(val, &out->Value); return Status();
      case 2: return json::ReadString(val, Field(path, "palette"), &out->Palette);
      case 3: out->CustomBgColor = LenientString(val); break;
      case 4: out->CustomFgColor = LenientString(val); break;
    }
    return Status();
  });
}

// Legacy requests: q, the display type as "type", conditional formats whose
// values may be numeric strings.
Status ReadLegacyRequest(const Node& v, std::string_view path, Request* out) {
  return ReadObject(v, path, "Request", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"q", "type", "conditional_formats"})) {
      case 0: return json::ReadString(val, Field(path, "q"), &out->Q);
      case 1:
        // A display type that is not a string is skipped, keeping any earlier one, instead of
        // raising an error.
        if (val.is_string()) out->DisplayType = std::string(val.str());
        return Status();
      case 2:
        return json::ReadList(val, Field(path, "conditional_formats"), &out->ConditionalFormats,
                              ReadLegacyFormat);
    }
    return Status();
  });
}

Status ReadLegacyRequests(const Node& v, std::string_view path, Requests* out) {
  // A lone request object becomes a list of one. It is decoded into a temporary, so a failure
  // leaves the existing list untouched.
  if (v.is_object()) {
    Request one;
    Status s = ReadLegacyRequest(v, path, &one);
    if (s.ok()) out->assign(1, std::move(one));
    return s;
  }
  return json::ReadList(v, path, out, ReadLegacyRequest);
}

// tile_def of a legacy screenboard widget, and definition of a timeboard
// graph. Old exports write precision as a number or a numeric string.
Status ReadTileDef(const Node& v, std::string_view path, WidgetDefinition* out) {
  return ReadObject(v, path, "TileDef", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"requests", "precision", "custom_unit", "viz", "markers",
                                   "yaxis"})) {
      case 0: return ReadLegacyRequests(val, Field(path, "requests"), &out->Requests);
      case 1:
        if (val.is_string()) {
          const std::string p(val.str());
          // Digits only, and at most nine of them, so stoll can neither throw nor overflow: "2"
          // gives 2, while "-1", "" and "full" leave Precision unchanged. Numbers take the strict
          // path below.
          if (!p.empty() && p.size() < 10 && p.find_first_not_of("0123456789") == std::string::npos) {
            out->Precision = std::stoll(p);
          }
          return Status();
        }
        return json::ReadInt64(val, Field(path, "precision"), &out->Precision);
      case 2: return json::ReadString(val, Field(path, "custom_unit"), &out->CustomUnit);
      case 3:
        // A timeboard graph has no other source for its type, so viz supplies it. For a
        // screenboard widget the widget's own type wins in either order: read first, it blocks viz
        // here; read later, it overwrites what viz stored.
        if (out->Type.empty()) return json::ReadString(val, Field(path, "viz"), &out->Type);
        return Status();
      case 4: ReadMarkers(val, &out->Markers); break;
      case 5: ReadYScale(val, &out->YScale); break;
    }
    return Status();
  });
}

// Flattens the legacy layout into the current record: position goes to Layout, the rest to
// Definition. d is shared with ReadTileDef, so tile_def adds requests and display settings to the
// definition that already holds the title and type, and does not replace it.
Status ReadLegacyWidget(const Node& v, std::string_view path, Widget* out) {
  WidgetDefinition& d = out->Definition;
  return ReadObject(v, path, "Widget", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"type", "title_text", "x", "y", "width", "height", "tile_def",
                                   "html", "url", "check", "text", "legend"})) {
      case 0: return json::ReadString(val, Field(path, "type"), &d.Type);
      case 1: return json::ReadString(val, Field(path, "title_text"), &d.Title);
      case 2: return ReadFlexInt(val, Field(path, "x"), &out->Layout.X);
      case 3: return ReadFlexInt(val, Field(path, "y"), &out->Layout.Y);
      case 4: return ReadFlexInt(val, Field(path, "width"), &out->Layout.Width);
      case 5: return ReadFlexInt(val, Field(path, "height"), &out->Layout.Height);
      case 6: return ReadTileDef(val, Field(path, "tile_def"), &d);
      // "html" lands in Content, the field that "content" fills for current widgets.
      case 7: return json::ReadString(val, Field(path, "html"), &d.Content);
      case 8: return json::ReadString(val, Field(path, "url"), &d.URL);
      case 9: return json::ReadString(val, Field(path, "check"), &d.Check);
      case 10: return json::ReadString(val, Field(path, "text"), &d.Text);
      case 11:
        // Lenient, unlike show_legend in ReadDefinition: a legend that is not a boolean is
        // ignored.
        if (val.is_boolean()) d.ShowLegend = val.boolean();
        return Status();
    }
    return Status();
  });
}

// A timeboard graph: a title and a definition with viz and requests. Graphs
// have no layout of their own; they are laid out three to a row, as
// Datadog shows them.
constexpr int kGraphWidth = 4;
// Three graphs of width 4 fill the 12-column grid exactly; change the width and the count per row
// together.
constexpr int kGraphHeight = 2;
constexpr int kGraphsPerRow = 3;

// Produces an ordinary Widget but leaves its Layout unset; ReadDashboard fills that in once it
// knows each graph's index.
Status ReadGraph(const Node& v, std::string_view path, Widget* out) {
  return ReadObject(v, path, "Graph", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"title", "definition"})) {
      case 0: return json::ReadString(val, Field(path, "title"), &out->Definition.Title);
      case 1: return ReadTileDef(val, Field(path, "definition"), &out->Definition);
    }
    return Status();
  });
}

Status ReadWidget(const Node& v, std::string_view path, Widget* out) {
  // Decided before any member is decoded, as the two forms use different keys. A value that is not
  // an object is never legacy, so the ReadObject call below deals with null and wrong kinds.
  if (IsLegacyWidget(v)) return ReadLegacyWidget(v, path, out);
  return ReadObject(v, path, "Widget", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"id", "definition", "layout"})) {
      case 0: return json::ReadInt64(val, Field(path, "id"), &out->ID);
      case 1: return ReadDefinition(val, Field(path, "definition"), &out->Definition);
      case 2: return ReadLayout(val, Field(path, "layout"), &out->Layout);
    }
    return Status();
  });
}

Status ReadTemplateVariable(const Node& v, std::string_view path, TemplateVariable* out) {
  return ReadObject(v, path, "TemplateVariable", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"name", "prefix", "default"})) {
      case 0: return json::ReadString(val, Field(path, "name"), &out->Name);
      case 1: return json::ReadString(val, Field(path, "prefix"), &out->Prefix);
      case 2: return json::ReadString(val, Field(path, "default"), &out->Default);
    }
    return Status();
  });
}

}  // namespace

Status ReadFlexInt(const Node& v, std::string_view field, FlexInt* out) {
  double d = 0;
  Status s = json::ReadDouble(v, field, &d);
  if (!s.ok()) return s;
  // Rounding comes before the range test: 2.5 becomes 3 and -2.5 becomes -3, and 2147483647.4 is
  // accepted because it rounds to the largest 32-bit value.
  const double r = std::round(d);  // halves away from zero
  // Must precede the cast, since converting a double outside the target's range is undefined. The
  // message shows d, the value as given, not the rounded one.
  if (r < static_cast<double>(std::numeric_limits<FlexInt>::min()) ||
      r > static_cast<double>(std::numeric_limits<FlexInt>::max())) {
    return Status::Error("json: value " + json::FormatFloat(d) + " of field " +
                         std::string(field) + " does not fit in a 32-bit integer");
  }
  *out = static_cast<FlexInt>(r);
  return Status();
}

// Accepts three shapes: null empties the list, an array is read element by element, and anything
// else is tried as one request. A string or number therefore fails in ReadRequest with a kind
// error naming this field.
Status ReadRequests(const Node& v, std::string_view field, Requests* out) {
  if (v.is_null()) {
    out->clear();
    return Status();
  }
  if (v.is_array()) {
    // An array whose element is malformed rejects the document; its own
    // error names the element's field, which says more than "not an object".
    return json::ReadList(v, field, out, ReadRequest);
  }
  Request one;
  Status s = ReadRequest(v, field, &one);
  if (!s.ok()) return s;
  // Reached only after a full decode, so a bad single request leaves *out as it was.
  out->assign(1, std::move(one));
  return Status();
}

StatusOr<Dashboard> ParseDashboard(std::string_view bytes) {
  StatusOr<json::Tree> doc = json::ParseTree(bytes);
  if (!doc.ok()) return doc.status();
  return ReadDashboard(*doc);
}

// Takes the text over in order to free it early, so the raw bytes and the decoded records are not
// both in memory. The caller's string is left empty even when parsing fails.
StatusOr<Dashboard> ParseOwnedDashboard(std::string&& bytes) {
  StatusOr<json::Tree> doc = json::ParseTree(bytes);
  // Swapping with a temporary releases the buffer, where clear() may keep the capacity. The tree
  // is read after this point, so it must not refer back into bytes.
  std::string().swap(bytes);
  if (!doc.ok()) return doc.status();
  return ReadDashboard(*doc);
}

StatusOr<Dashboard> ReadDashboard(const json::Tree& doc) {
  const Node root = doc.root();
  // Needed although ReadObject checks the kind too: ReadObject accepts null, which would turn a
  // null document into an empty dashboard.
  if (!root.is_object()) return json::KindError(root, "(root)", "Dashboard");
  Dashboard d;
  std::string board_title;      // legacy screenboards
  bool has_board_title = false;
  std::vector<Widget> graphs;  // legacy timeboards
  std::string layout_type;
  Status s = ReadObject(root, "", "Dashboard", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"title", "description", "widgets", "template_variables",
                                   "board_title", "graphs", "layout_type", "id"})) {
      case 0: return json::ReadString(val, "title", &d.Title);
      case 1: return json::ReadString(val, "description", &d.Description);
      case 2: return json::ReadList(val, "widgets", &d.Widgets, ReadWidget);
      case 3:
        return json::ReadList(val, "template_variables", &d.TemplateVariables,
                              ReadTemplateVariable);
      case 4:
        // Records that the key is present, not its text, so an empty board_title still marks a
        // legacy screenboard.
        has_board_title = true;
        return json::ReadString(val, "board_title", &board_title);
      case 5: return json::ReadList(val, "graphs", &graphs, ReadGraph);
      // A layout_type of another kind reads as empty, which leaves the decision to board_title
      // below.
      case 6: layout_type = LenientString(val); return Status();
      case 7:
        // Only names the dashboard: an odd value is left, never refused.
        if (val.is_number_unsigned()) d.ID = std::to_string(val.uint64());
        else if (val.is_number_integer()) d.ID = std::to_string(val.int64());
        else d.ID = LenientString(val);
        return Status();
    }
    return Status();
  });
  if (!s.ok()) return s;
  // Screenboards, legacy or not, are placed on the free canvas.
  if (layout_type == "free" || (layout_type.empty() && has_board_title)) {
    d.LayoutType = LayoutType::kFree;
  }
  // The legacy title is only a fallback; a non-empty "title" wins wherever it stands in the input.
  if (d.Title.empty()) d.Title = std::move(board_title);
  // Graphs are used only when there are no widgets; if both lists are filled, the graphs are
  // dropped.
  if (d.Widgets.empty() && !graphs.empty()) {
    for (size_t i = 0; i < graphs.size(); ++i) {
      Layout& l = graphs[i].Layout;
      // Graphs fill rows from left to right. For i = 4, the column is 4 % 3 = 1, so X is 4, and
      // the row is 4 / 3 = 1, so Y is 2.
      l.X = static_cast<FlexInt>(i % kGraphsPerRow) * kGraphWidth;
      l.Y = static_cast<FlexInt>(i / kGraphsPerRow) * kGraphHeight;
      l.Width = kGraphWidth;
      l.Height = kGraphHeight;
    }
    d.Widgets = std::move(graphs);
  }
  return d;
}

}  // namespace dashlift::datadog
