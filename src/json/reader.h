// Reading JSON input into typed records with the rules every Datadog export
// follows: keys matched without regard to case (an exact match preferred),
// unknown keys skipped, null leaves a scalar unchanged and empties a list, a
// value of the wrong kind rejects the document with a message naming the
// field.
#ifndef DASHLIFT_JSON_READER_H_
#define DASHLIFT_JSON_READER_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "json/tree.h"

namespace dashlift::json {

// Input documents keep their members in input order, so a repeated key
// (in any letter case) is settled by the last one, as it appears.
using Node = nlohmann::ordered_json;

// Deepest nesting accepted; deeper documents are rejected, never recursed.
inline constexpr int kMaxDepth = 10000;

// Parses one JSON document. Bytes that are not valid UTF-8 inside strings
// read as U+FFFD each. Errors name the position of the problem.
StatusOr<Node> Parse(std::string_view bytes);

// Rejects text nested deeper than kMaxDepth, before any parser sees it.
Status CheckDepth(std::string_view bytes);
// The same check, also giving upper bounds of the number of values and of
// the bytes inside string literals, to size a Tree at once.
struct TextShape {
  size_t values = 0;
  size_t stringBytes = 0;
};
Status ScanText(std::string_view bytes, TextShape* shape);
// A parser message without nlohmann's "[json.exception.parse_error.101] " tag.
std::string StripTag(std::string msg);

// Index in names of the field that key fills: an exact match first, then a
// case-insensitive one; -1 when the key is unknown.
int FieldIndex(std::string_view key, std::initializer_list<std::string_view> names);

// A human name of the JSON kind of v: "string", "number", "object", ...
std::string KindName(const Node& v);
std::string KindName(const Ref& v);

// "json: cannot unmarshal <kind> into field <field> of type <want>"
Status KindError(const Node& v, std::string_view field, std::string_view want);
Status KindError(const Ref& v, std::string_view field, std::string_view want);

// Typed readers. `field` names the value in error messages (for example
// "widgets.definition.title"). null leaves *out unchanged.
Status ReadString(const Node& v, std::string_view field, std::string* out);
Status ReadString(const Ref& v, std::string_view field, std::string* out);
Status ReadBool(const Node& v, std::string_view field, bool* out);
Status ReadBool(const Ref& v, std::string_view field, bool* out);
// Integers reject fractions, exponents and values outside int64.
Status ReadInt64(const Node& v, std::string_view field, int64_t* out);
Status ReadInt64(const Ref& v, std::string_view field, int64_t* out);
// Any finite JSON number.
Status ReadDouble(const Node& v, std::string_view field, double* out);
Status ReadDouble(const Ref& v, std::string_view field, double* out);
// null (or never called) means absent.
Status ReadOptionalDouble(const Node& v, std::string_view field, std::optional<double>* out);
Status ReadOptionalDouble(const Ref& v, std::string_view field, std::optional<double>* out);
// null empties the list.
Status ReadStringList(const Node& v, std::string_view field, std::vector<std::string>* out);
Status ReadStringList(const Ref& v, std::string_view field, std::vector<std::string>* out);

// Reads a JSON array with read_elem(const Node&, std::string_view field,
// T*) -> Status for each element; null empties the list.
template <typename N, typename T, typename F>
Status ReadList(const N& v, std::string_view field, std::vector<T>* out, F read_elem) {
  if (v.is_null()) {
    out->clear();
    return Status();
  }
  if (!v.is_array()) return KindError(v, field, "array");
  std::vector<T> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    Status s = read_elem(e, field, &item);
    if (!s.ok()) return s;
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Status();
}

}  // namespace dashlift::json

#endif  // DASHLIFT_JSON_READER_H_
