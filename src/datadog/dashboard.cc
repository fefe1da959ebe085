#include "datadog/dashboard.h"

#include <cmath>
#include <limits>

#include "json/writer.h"

namespace dashlift::datadog {
namespace {

using Node = json::Ref;

std::string Field(std::string_view path, std::string_view key) {
  std::string f;
  f.reserve(path.size() + 1 + key.size());
  if (!path.empty()) {
    f.append(path);
    f.push_back('.');
  }
  f.append(key);
  return f;
}

// Objects decode into the record in place, member by member in input order:
// a repeated key settles on its last value, and a repeated object key merges
// into what the first one filled. null leaves the record as it is.
template <typename F>
Status ReadObject(const Node& v, std::string_view field, std::string_view type, F member) {
  if (v.is_null()) return Status();
  if (!v.is_object()) return json::KindError(v, field, type);
  for (auto it = v.begin(); it != v.end(); ++it) {
    Status s = member(it.key(), it.value());
    if (!s.ok()) return s;
  }
  return Status();
}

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

Status ReadConditionalFormat(const Node& v, std::string_view path, ConditionalFormat* out) {
  return ReadObject(v, path, "ConditionalFormat", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"comparator", "value", "palette"})) {
      case 0: return json::ReadString(val, Field(path, "comparator"), &out->Comparator);
      case 1: return json::ReadDouble(val, Field(path, "value"), &out->Value);
      case 2: return json::ReadString(val, Field(path, "palette"), &out->Palette);
    }
    return Status();
  });
}

Status ReadFormula(const Node& v, std::string_view path, Formula* out) {
  return ReadObject(v, path, "Formula", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"formula", "alias"})) {
      case 0: return json::ReadString(val, Field(path, "formula"), &out->Formula);
      case 1: return json::ReadString(val, Field(path, "alias"), &out->Alias);
    }
    return Status();
  });
}

Status ReadQuery(const Node& v, std::string_view path, Query* out) {
  return ReadObject(v, path, "Query", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"data_source", "name", "query", "aggregator"})) {
      case 0: return json::ReadString(val, Field(path, "data_source"), &out->DataSource);
      case 1: return json::ReadString(val, Field(path, "name"), &out->Name);
      case 2: return json::ReadString(val, Field(path, "query"), &out->Query);
      case 3: return json::ReadString(val, Field(path, "aggregator"), &out->Aggregator);
    }
    return Status();
  });
}

Status ReadRequest(const Node& v, std::string_view path, Request* out) {
  return ReadObject(v, path, "Request", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"q", "queries", "formulas", "display_type",
                                   "conditional_formats", "response_format"})) {
      case 0: return json::ReadString(val, Field(path, "q"), &out->Q);
      case 1: return json::ReadList(val, Field(path, "queries"), &out->Queries, ReadQuery);
      case 2: return json::ReadList(val, Field(path, "formulas"), &out->Formulas, ReadFormula);
      case 3: return json::ReadString(val, Field(path, "display_type"), &out->DisplayType);
      case 4:
        return json::ReadList(val, Field(path, "conditional_formats"), &out->ConditionalFormats,
                              ReadConditionalFormat);
      case 5: return json::ReadString(val, Field(path, "response_format"), &out->ResponseFormat);
    }
    return Status();
  });
}

Status ReadWidget(const Node& v, std::string_view path, Widget* out);

Status ReadDefinition(const Node& v, std::string_view path, WidgetDefinition* out) {
  return ReadObject(v, path, "WidgetDefinition", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"type", "title", "content", "text", "url", "check",
                                   "show_legend", "precision", "custom_unit", "requests",
                                   "widgets"})) {
      case 0: return json::ReadString(val, Field(path, "type"), &out->Type);
      case 1: return json::ReadString(val, Field(path, "title"), &out->Title);
      case 2: return json::ReadString(val, Field(path, "content"), &out->Content);
      case 3: return json::ReadString(val, Field(path, "text"), &out->Text);
      case 4: return json::ReadString(val, Field(path, "url"), &out->URL);
      case 5: return json::ReadString(val, Field(path, "check"), &out->Check);
      case 6: return json::ReadBool(val, Field(path, "show_legend"), &out->ShowLegend);
      case 7: return json::ReadInt64(val, Field(path, "precision"), &out->Precision);
      case 8: return json::ReadString(val, Field(path, "custom_unit"), &out->CustomUnit);
      case 9: return ReadRequests(val, Field(path, "requests"), &out->Requests);
      case 10: return json::ReadList(val, Field(path, "widgets"), &out->Widgets, ReadWidget);
    }
    return Status();
  });
}

Status ReadWidget(const Node& v, std::string_view path, Widget* out) {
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

Status ReadFlexInt(const json::Node& v, std::string_view field, FlexInt* out) {
  StatusOr<json::Tree> t = json::ParseTree(v.dump());
  if (!t.ok()) return t.status();
  return ReadFlexInt(t->root(), field, out);
}

Status ReadRequests(const json::Node& v, std::string_view field, Requests* out) {
  StatusOr<json::Tree> t = json::ParseTree(v.dump());
  if (!t.ok()) return t.status();
  return ReadRequests(t->root(), field, out);
}

Status ReadFlexInt(const Node& v, std::string_view field, FlexInt* out) {
  double d = 0;
  Status s = json::ReadDouble(v, field, &d);
  if (!s.ok()) return s;
  const double r = std::round(d);  // halves away from zero
  if (r < static_cast<double>(std::numeric_limits<FlexInt>::min()) ||
      r > static_cast<double>(std::numeric_limits<FlexInt>::max())) {
    return Status::Error("json: value " + json::FormatFloat(d) + " of field " +
                         std::string(field) + " does not fit in a 32-bit integer");
  }
  *out = static_cast<FlexInt>(r);
  return Status();
}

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
  out->assign(1, std::move(one));
  return Status();
}

StatusOr<Dashboard> ParseDashboard(std::string_view bytes) {
  StatusOr<json::Tree> doc = json::ParseTree(bytes);
  if (!doc.ok()) return doc.status();
  return ReadDashboard(*doc);
}

StatusOr<Dashboard> ParseOwnedDashboard(std::string&& bytes) {
  StatusOr<json::Tree> doc = json::ParseTree(bytes);
  std::string().swap(bytes);
  if (!doc.ok()) return doc.status();
  return ReadDashboard(*doc);
}

StatusOr<Dashboard> ReadDashboard(const json::Tree& doc) {
  const Node root = doc.root();
  if (!root.is_object()) return json::KindError(root, "(root)", "Dashboard");
  Dashboard d;
  Status s = ReadObject(root, "", "Dashboard", [&](std::string_view key, const Node& val) {
    switch (json::FieldIndex(key, {"title", "description", "widgets", "template_variables"})) {
      case 0: return json::ReadString(val, "title", &d.Title);
      case 1: return json::ReadString(val, "description", &d.Description);
      case 2: return json::ReadList(val, "widgets", &d.Widgets, ReadWidget);
      case 3:
        return json::ReadList(val, "template_variables", &d.TemplateVariables,
                              ReadTemplateVariable);
    }
    return Status();
  });
  if (!s.ok()) return s;
  return d;
}

}  // namespace dashlift::datadog
