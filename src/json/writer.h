// The one JSON writer of every output: documents are built as ordered JSON
// values (records keep their field order, free-form objects arrive sorted by
// key) and written with two-space indentation, [] and {} for empty
// containers, HTML-safe escapes and the shortest round-trip float form.
#ifndef DASHLIFT_JSON_WRITER_H_
#define DASHLIFT_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes a document piece by piece, straight from records, in exactly the
// form Write gives the same value built as a Value: the big documents never
// exist twice in memory. Calls must nest properly (Key before each member
// value of an object); the first failure (a non-finite number) sticks.
class Stream {
 public:
  explicit Stream(std::string* out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view k);

  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  void Float(double d);
  // A free-form object, keys in byte order (as ToOrdered gives them).
  void Free(const Object& v);

  const Status& status() const { return status_; }

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();
  void Newline(size_t depth);

  std::string* out_;
  // One entry per open container: whether it has a member yet.
  std::string open_;
  bool afterKey_ = false;
  Status status_;
};

// The same calls as Stream, building the Value that Write would give the
// same text: one walk of a record serves both.
class Builder {
 public:
  void BeginObject() { Open(Value::object()); }
  void EndObject() { Close(); }
  void BeginArray() { Open(Value::array()); }
  void EndArray() { Close(); }
  void Key(std::string_view k) { key_.assign(k); }

  void String(std::string_view s) { Add(Value(std::string(s))); }
  void Int(int64_t v) { Add(Value(v)); }
  void Bool(bool v) { Add(Value(v)); }
  void Null() { Add(Value(nullptr)); }
  // Kept as it is: a non-finite number fails when the value is written.
  void Float(double d) { Add(Value(d)); }
  void Free(const Object& v) { Add(ToOrdered(v)); }

  // The value built; the builder is empty after.
  Value Take() { return std::move(root_); }

 private:
  void Open(Value v);
  void Close();
  void Add(Value v);

  // Open containers, each with the key it goes under in its parent.
  std::vector<std::pair<std::string, Value>> open_;
  std::string key_;
  Value root_;
};

// Appends s as a JSON string literal: <, >, &, U+2028 and U+2029 escaped,
// invalid UTF-8 written as \ufffd.
void AppendString(std::string* out, std::string_view s);

// The shortest text that reads back to d: fixed notation for magnitudes in
// [1e-6, 1e21), otherwise an exponent with an explicit sign and no leading
// zeros (1e+21, 1e-7). d must be finite.
std::string FormatFloat(double d);

}  // namespace dashlift::json

#endif  // DASHLIFT_JSON_WRITER_H_
