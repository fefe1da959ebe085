/*
 * Parses JSON text and reads typed values from it, reporting problems as a Status. Parse checks
 * the nesting depth, replaces invalid UTF-8 and only then runs the nlohmann parser, turning its
 * exceptions into errors. The typed readers exist once as templates over Node and Ref: small
 * overloads such as KindOf, Str and Int64 hide the difference between the two, and the public
 * functions at the end forward to the templates. FieldIndex matches input keys to field names,
 * using the folding helpers when no exact match exists.
 */
#include "json/reader.h"

#include <cmath>
#include <limits>
#include <optional>

#include "base/utf8.h"

namespace dashlift::json {
namespace {

// The folded form of the code point at s[*i] (advancing *i): ASCII letters
// lower-cased, the Kelvin sign and the long s folded onto k and s; any other
// code point stands for itself (its bytes compared as they are).
char32_t NextFolded(std::string_view s, size_t* i) {
  const auto c = static_cast<unsigned char>(s[*i]);
  if (c < 0x80) {
    ++*i;
    // Only A to Z are shifted; digits, punctuation and lower-case letters pass through.
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  }
  char32_t r;
  // A bad byte is recognised by a replacement result of length 1; a genuine U+FFFD in the text
  // takes three bytes and is returned as itself. The tag bit lies above the last code point,
  // 0x10FFFF, so byte 0xFF becomes 0x800000FF and equals no real character.
  const size_t n = utf8::Decode(s, *i, &r);
  const size_t at = *i;
  *i += n;
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  // Undecodable bytes compare byte by byte: tag them apart from code points.
  if (r == utf8::kReplacement && n == 1) return 0x80000000u | static_cast<unsigned char>(s[at]);
  return r;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  // Each side has its own index because equal characters can differ in length: the Kelvin sign
  // takes three bytes and matches a one-byte k. For the same reason the lengths cannot be compared
  // up front, and both sides must be used up at the end.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFolded(a, &i) != NextFolded(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

// Checks nesting before the parser sees the text, so no deep document can
// exhaust the stack later (the parser itself is iterative, but destroying
// and walking the tree are not).
Status ScanText(std::string_view s, TextShape* shape) {
  int depth = 0;
  bool in_string = false;
  // Counting starts at 1 for the top-level value, then adds one for each opening bracket and each
  // comma outside strings. {"a":[1,2]} gives 1 + 2 + 1 = 4: the object, the array and two numbers.
  // An empty container is counted one too high, which an upper bound allows.
  size_t values = 1, stringBytes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and brackets after it
        // are not miscounted. The pair counts as two bytes, though \n, for example, decodes to
        // one.
        ++i;
        stringBytes += 2;
      } else if (c == '"') {
        in_string = false;
      } else {
        ++stringBytes;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++values;
      // The limit itself is allowed: level 10000 passes and level 10001 fails. On failure shape is
      // left untouched.
      if (++depth > kMaxDepth) {
        return Status::Error("JSON nested deeper than " + std::to_string(kMaxDepth) +
                             " levels at offset " + std::to_string(i));
      }
    } else if (c == ']' || c == '}') {
      // Brackets are not matched by type, and stray closers can take the depth below zero. This is
      // no syntax check; malformed text is for the parser to refuse.
      --depth;
    } else if (c == ',') {
      ++values;
    }
  }
  if (shape != nullptr) *shape = TextShape{values, stringBytes};
  return Status();
}

Status CheckDepth(std::string_view s) { return ScanText(s, nullptr); }

std::string StripTag(std::string msg) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!msg.empty() && msg[0] == '[') {
    const size_t close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
  }
  return msg;
}

StatusOr<Node> Parse(std::string_view bytes) {
  // Runs on the raw input, so the offset in a depth error counts the caller's bytes. Parser errors
  // count positions in the sanitized text, which can differ where bytes were replaced.
  Status depth = CheckDepth(bytes);
  if (!depth.ok()) return depth;
  // The nlohmann parser throws on invalid UTF-8, so without this step one bad byte would reject
  // the whole document.
  const std::string text = utf8::Sanitize(bytes);
  try {
    return Node::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(StripTag(e.what()));
  }
}

int FieldIndex(std::string_view key, std::initializer_list<std::string_view> names) {
  // Two full passes, so an exact match later in the list beats a case-insensitive one earlier.
  // With names "a" and "A", the key "A" gives 1, although folding alone would stop at 0.
  int i = 0;
  for (std::string_view name : names) {
    if (name == key) return i;
    ++i;
  }
  i = 0;
  for (std::string_view name : names) {
    if (FoldEqual(name, key)) return i;
    ++i;
  }
  return -1;
}

namespace {

// What the readers below ask of a value, for either document type: they are
// written once, over both.
std::optional<Ref::Kind> KindOf(const Node& v) {
  // The nlohmann parser stores a non-negative integer as unsigned and a negative one as signed, so
  // both kinds occur for plain integers.
  switch (v.type()) {
    case Node::value_t::null: return Ref::Kind::kNull;
    case Node::value_t::boolean: return Ref::Kind::kBool;
    case Node::value_t::string: return Ref::Kind::kString;
    case Node::value_t::array: return Ref::Kind::kArray;
    case Node::value_t::object: return Ref::Kind::kObject;
    case Node::value_t::number_integer: return Ref::Kind::kInt;
    case Node::value_t::number_unsigned: return Ref::Kind::kUint;
    case Node::value_t::number_float: return Ref::Kind::kFloat;
    // Left over are nlohmann's binary and discarded types, which have no counterpart in Ref::Kind.
    default: return std::nullopt;
  }
}
std::optional<Ref::Kind> KindOf(const Ref& v) { return v.kind(); }

std::string NumberText(const Node& v) { return v.dump(); }
std::string NumberText(const Ref& v) { return v.DumpNumber(); }
// The view points into the Node's own string and lasts only as long as that string is unchanged.
// These accessors do not check the kind first; the readers below do so before calling them.
std::string_view Str(const Node& v) { return v.get_ref<const std::string&>(); }
std::string_view Str(const Ref& v) { return v.str(); }
bool Boolean(const Node& v) { return v.get<bool>(); }
bool Boolean(const Ref& v) { return v.boolean(); }
int64_t Int64(const Node& v) { return v.get<int64_t>(); }
int64_t Int64(const Ref& v) { return v.int64(); }
uint64_t Uint64(const Node& v) { return v.get<uint64_t>(); }
uint64_t Uint64(const Ref& v) { return v.uint64(); }
double Number(const Node& v) { return v.get<double>(); }
double Number(const Ref& v) { return v.number(); }

template <typename N>
std::string KindNameOf(const N& v) {
  const std::optional<Ref::Kind> kind = KindOf(v);
  if (!kind) return "value";
  switch (*kind) {
    case Ref::Kind::kNull: return "null";
    case Ref::Kind::kBool: return "bool";
    case Ref::Kind::kString: return "string";
    case Ref::Kind::kArray: return "array";
    case Ref::Kind::kObject: return "object";
    case Ref::Kind::kInt:
    case Ref::Kind::kUint:
    case Ref::Kind::kFloat:
      // Numbers carry their text, so reading 1.5 as an integer reports "cannot unmarshal number
      // 1.5" with the field and the wanted type.
      return "number " + NumberText(v);
  }
  return "value";
}

template <typename N>
Status KindErrorOf(const N& v, std::string_view field, std::string_view want) {
  return Status::Error("json: cannot unmarshal " + KindNameOf(v) + " into field " +
                       std::string(field) + " of type " + std::string(want));
}

template <typename N>
Status ReadStringOf(const N& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Status();
  if (!v.is_string()) return KindErrorOf(v, field, "string");
  out->assign(Str(v));
  return Status();
}

template <typename N>
Status ReadBoolOf(const N& v, std::string_view field, bool* out) {
  if (v.is_null()) return Status();
  if (!v.is_boolean()) return KindErrorOf(v, field, "bool");
  *out = Boolean(v);
  return Status();
}

template <typename N>
Status ReadInt64Of(const N& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return Status();
  // In a parsed Node, -5 takes this branch and 5 the unsigned one below. An unsigned value is
  // accepted up to 9223372036854775807; one more would not fit and is an error. 1.0 and 1e2 are
  // floats and are refused even though their values are whole.
  if (KindOf(v) == Ref::Kind::kInt) {
    *out = Int64(v);
    return Status();
  }
  if (v.is_number_unsigned() &&
      Uint64(v) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(Uint64(v));
    return Status();
  }
  return KindErrorOf(v, field, "int64");
}

template <typename N>
Status ReadDoubleOf(const N& v, std::string_view field, double* out) {
  if (v.is_null()) return Status();
  if (!v.is_number()) return KindErrorOf(v, field, "float64");
  const double d = Number(v);
  // Checked before the assignment, so a refused number leaves the output as it was.
  if (!std::isfinite(d)) return KindErrorOf(v, field, "float64 (out of range)");
  *out = d;
  return Status();
}

template <typename N>
Status ReadOptionalDoubleOf(const N& v, std::string_view field, std::optional<double>* out) {
  // Unlike the plain readers, null clears the value here, so a repeated key whose last value is
  // null ends up absent.
  if (v.is_null()) {
    out->reset();
    return Status();
  }
  // Reading into a local keeps an earlier value in place when the new one is refused.
  double d = 0;
  Status s = ReadDoubleOf(v, field, &d);
  if (!s.ok()) return s;
  *out = d;
  return Status();
}

template <typename N>
Status ReadStringListOf(const N& v, std::string_view field, std::vector<std::string>* out) {
  // A null element is kept as an empty string, because ReadList starts each item empty and
  // ReadStringOf leaves it so: ["a", null] gives "a" and "". ReadList replaces the output only
  // after all elements were read, so an error leaves the old list intact.
  return ReadList(v, field, out, [](const N& e, std::string_view f, std::string* item) {
    if (!e.is_string() && !e.is_null()) return KindErrorOf(e, f, "string");
    return ReadStringOf(e, f, item);
  });
}

}  // namespace

// The templates stay private to this file, and each public name is a pair of plain overloads.
// ReadList in the header relies on that: its call to KindError picks the version for its document
// type. A new reader needs both overloads.
std::string KindName(const Node& v) { return KindNameOf(v); }
std::string KindName(const Ref& v) { return KindNameOf(v); }
Status KindError(const Node& v, std::string_view field, std::string_view want) {
  return KindErrorOf(v, field, want);
}
Status KindError(const Ref& v, std::string_view field, std::string_view want) {
  return KindErrorOf(v, field, want);
}
Status ReadString(const Node& v, std::string_view field, std::string* out) {
  return ReadStringOf(v, field, out);
}
Status ReadString(const Ref& v, std::string_view field, std::string* out) {
  return ReadStringOf(v, field, out);
}
Status ReadBool(const Node& v, std::string_view field, bool* out) { return ReadBoolOf(v, field, out); }
Status ReadBool(const Ref& v, std::string_view field, bool* out) { return ReadBoolOf(v, field, out); }
Status ReadInt64(const Node& v, std::string_view field, int64_t* out) {
  return ReadInt64Of(v, field, out);
}
Status ReadInt64(const Ref& v, std::string_view field, int64_t* out) {
  return ReadInt64Of(v, field, out);
}
Status ReadDouble(const Node& v, std::string_view field, double* out) {
  return ReadDoubleOf(v, field, out);
}
Status ReadDouble(const Ref& v, std::string_view field, double* out) {
  return ReadDoubleOf(v, field, out);
}
Status ReadOptionalDouble(const Node& v, std::string_view field, std::optional<double>* out) {
  return ReadOptionalDoubleOf(v, field, out);
}
Status ReadOptionalDouble(const Ref& v, std::string_view field, std::optional<double>* out) {
  return ReadOptionalDoubleOf(v, field, out);
}
Status ReadStringList(const Node& v, std::string_view field, std::vector<std::string>* out) {
  return ReadStringListOf(v, field, out);
}
Status ReadStringList(const Ref& v, std::string_view field, std::vector<std::string>* out) {
  return ReadStringListOf(v, field, out);
}

}  // namespace dashlift::json
