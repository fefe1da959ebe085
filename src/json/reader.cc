#include "json/reader.h"

#include <cmath>
#include <limits>

#include "base/utf8.h"

namespace dashlift::json {
namespace {

// Checks nesting before the parser sees the text, so no deep document can
// exhaust the stack later (the parser itself is iterative, but destroying
// and walking the tree are not).
Status CheckDepth(std::string_view s) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return Status::Error("JSON nested deeper than " + std::to_string(kMaxDepth) +
                             " levels at offset " + std::to_string(i));
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Status();
}

// Lower-cases the way key matching folds: ASCII letters, plus the Kelvin
// sign and the long s, which fold onto k and s.
void AppendFolded(std::string* out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    if (r >= 'A' && r <= 'Z') {
      out->push_back(static_cast<char>(r - 'A' + 'a'));
    } else if (r == 0x212A) {
      out->push_back('k');
    } else if (r == 0x017F) {
      out->push_back('s');
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
}

bool FoldEqual(std::string_view a, std::string_view b) {
  std::string fa, fb;
  AppendFolded(&fa, a);
  AppendFolded(&fb, b);
  return fa == fb;
}

}  // namespace

StatusOr<Node> Parse(std::string_view bytes) {
  Status depth = CheckDepth(bytes);
  if (!depth.ok()) return depth;
  const std::string text = utf8::Sanitize(bytes);
  try {
    return Node::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!msg.empty() && msg[0] == '[') {
      const size_t close = msg.find("] ");
      if (close != std::string::npos) msg = msg.substr(close + 2);
    }
    return Status::Error(msg);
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

}  // namespace dashlift::json
