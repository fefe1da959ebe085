// The one JSON writer of every output: documents are built as ordered JSON
// values (records keep their field order, free-form objects arrive sorted by
// key) and written with two-space indentation, [] and {} for empty
// containers, HTML-safe escapes and the shortest round-trip float form.
#ifndef DASHLIFT_JSON_WRITER_H_
#define DASHLIFT_JSON_WRITER_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace dashlift::json {

// Records are built in field order; free-form objects are nlohmann::json
// (a std::map, so byte-sorted) converted with ToOrdered.
using Value = nlohmann::ordered_json;
using Object = nlohmann::json;

// A free-form object as an ordered value, keys in byte order.
Value ToOrdered(const Object& v);

// Writes v indented by two spaces per level, no trailing newline.
// Fails on a non-finite number (NaN or an infinity cannot be written).
StatusOr<std::string> Write(const Value& v);
// Same, with no line breaks at all (compact form, keys as held).
StatusOr<std::string> WriteCompact(const Value& v);

// Appends s as a JSON string literal: <, >, &, U+2028 and U+2029 escaped,
// invalid UTF-8 written as \ufffd.
void AppendString(std::string* out, std::string_view s);

// The shortest text that reads back to d: fixed notation for magnitudes in
// [1e-6, 1e21), otherwise an exponent with an explicit sign and no leading
// zeros (1e+21, 1e-7). d must be finite.
std::string FormatFloat(double d);

}  // namespace dashlift::json

#endif  // DASHLIFT_JSON_WRITER_H_
