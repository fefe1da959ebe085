#include "json/reader.h"

#include <cmath>
#include <limits>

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
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  }
  char32_t r;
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
  size_t values = 1, stringBytes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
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
      if (++depth > kMaxDepth) {
        return Status::Error("JSON nested deeper than " + std::to_string(kMaxDepth) +
                             " levels at offset " + std::to_string(i));
      }
    } else if (c == ']' || c == '}') {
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
  Status depth = CheckDepth(bytes);
  if (!depth.ok()) return depth;
  const std::string text = utf8::Sanitize(bytes);
  try {
    return Node::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(StripTag(e.what()));
  }
}

int FieldIndex(std::string_view key, std::initializer_list<std::string_view> names) {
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

std::string KindName(const Node& v) {
  switch (v.type()) {
    case Node::value_t::null: return "null";
    case Node::value_t::boolean: return "bool";
    case Node::value_t::string: return "string";
    case Node::value_t::array: return "array";
    case Node::value_t::object: return "object";
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return "number " + v.dump();
    default: return "value";
  }
}

Status KindError(const Node& v, std::string_view field, std::string_view want) {
  return Status::Error("json: cannot unmarshal " + KindName(v) + " into field " +
                       std::string(field) + " of type " + std::string(want));
}

Status ReadString(const Node& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Status();
  if (!v.is_string()) return KindError(v, field, "string");
  *out = v.get<std::string>();
  return Status();
}

Status ReadBool(const Node& v, std::string_view field, bool* out) {
  if (v.is_null()) return Status();
  if (!v.is_boolean()) return KindError(v, field, "bool");
  *out = v.get<bool>();
  return Status();
}

Status ReadInt64(const Node& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return Status();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Status();
  }
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return Status();
    }
  }
  return KindError(v, field, "int64");
}

Status ReadDouble(const Node& v, std::string_view field, double* out) {
  if (v.is_null()) return Status();
  if (!v.is_number()) return KindError(v, field, "float64");
  const double d = v.get<double>();
  if (!std::isfinite(d)) return KindError(v, field, "float64 (out of range)");
  *out = d;
  return Status();
}

Status ReadOptionalDouble(const Node& v, std::string_view field, std::optional<double>* out) {
  if (v.is_null()) {
    out->reset();
    return Status();
  }
  double d = 0;
  Status s = ReadDouble(v, field, &d);
  if (!s.ok()) return s;
  *out = d;
  return Status();
}

Status ReadStringList(const Node& v, std::string_view field, std::vector<std::string>* out) {
  return ReadList(v, field, out, [](const Node& e, std::string_view f, std::string* item) {
    if (!e.is_string() && !e.is_null()) return KindError(e, f, "string");
    return ReadString(e, f, item);
  });
}

std::string KindName(const Ref& v) {
  switch (v.kind()) {
    case Ref::Kind::kNull: return "null";
    case Ref::Kind::kBool: return "bool";
    case Ref::Kind::kString: return "string";
    case Ref::Kind::kArray: return "array";
    case Ref::Kind::kObject: return "object";
    case Ref::Kind::kInt:
    case Ref::Kind::kUint:
    case Ref::Kind::kFloat:
      return "number " + v.DumpNumber();
  }
  return "value";
}

Status KindError(const Ref& v, std::string_view field, std::string_view want) {
  return Status::Error("json: cannot unmarshal " + KindName(v) + " into field " +
                       std::string(field) + " of type " + std::string(want));
}

Status ReadString(const Ref& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Status();
  if (!v.is_string()) return KindError(v, field, "string");
  out->assign(v.str());
  return Status();
}

Status ReadBool(const Ref& v, std::string_view field, bool* out) {
  if (v.is_null()) return Status();
  if (!v.is_boolean()) return KindError(v, field, "bool");
  *out = v.boolean();
  return Status();
}

Status ReadInt64(const Ref& v, std::string_view field, int64_t* out) {
  if (v.is_null()) return Status();
  if (v.kind() == Ref::Kind::kInt) {
    *out = v.int64();
    return Status();
  }
  if (v.is_number_unsigned() &&
      v.uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.uint64());
    return Status();
  }
  return KindError(v, field, "int64");
}

Status ReadDouble(const Ref& v, std::string_view field, double* out) {
  if (v.is_null()) return Status();
  if (!v.is_number()) return KindError(v, field, "float64");
  const double d = v.number();
  if (!std::isfinite(d)) return KindError(v, field, "float64 (out of range)");
  *out = d;
  return Status();
}

Status ReadOptionalDouble(const Ref& v, std::string_view field, std::optional<double>* out) {
  if (v.is_null()) {
    out->reset();
    return Status();
  }
  double d = 0;
  Status s = ReadDouble(v, field, &d);
  if (!s.ok()) return s;
  *out = d;
  return Status();
}

Status ReadStringList(const Ref& v, std::string_view field, std::vector<std::string>* out) {
  return ReadList(v, field, out, [](const Ref& e, std::string_view f, std::string* item) {
    if (!e.is_string() && !e.is_null()) return KindError(e, f, "string");
    return ReadString(e, f, item);
  });
}

}  // namespace dashlift::json
