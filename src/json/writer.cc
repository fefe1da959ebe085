/*
 * Turns JSON values and record walks into text or into an ordered value. Write and WriteCompact
 * run a Printer over a finished value, while Stream appends text as its calls arrive and Builder
 * assembles a Value from the same calls. Strings and keys go through AppendString and finite
 * floats through FormatFloat on each text path, which keeps their forms alike. Printer gives up at
 * the first failure, whereas Stream remembers it in its status and carries on.
 */
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace dashlift::json {
namespace {

const char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, unsigned v) {
  *out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

// A template so that Stream::Free can print an Object directly, without first making an ordered
// copy.
template <typename Value>
class Printer {
 public:
  Printer(std::string* out, bool indent) : out_(out), indent_(indent) {}

  // depth is the level of v itself. The caller has already placed the cursor, so depth only sets
  // the indent of the members and of the closing bracket. After an error the output holds partial
  // text.
  Status Print(const Value& v, int depth) {
    switch (v.type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        *out_ += "null";
        return Status();
      case Value::value_t::boolean:
        *out_ += v.template get<bool>() ? "true" : "false";
        return Status();
      case Value::value_t::number_integer:
        *out_ += std::to_string(v.template get<int64_t>());
        return Status();
      case Value::value_t::number_unsigned:
        *out_ += std::to_string(v.template get<uint64_t>());
        return Status();
      case Value::value_t::number_float: {
        const double d = v.template get<double>();
        // JSON has no notation for NaN or infinities, so they are an error rather than a made-up
        // value.
        if (!std::isfinite(d)) {
          return Status::Error("json: unsupported value: " +
                               std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
        }
        *out_ += FormatFloat(d);
        return Status();
      }
      case Value::value_t::string:
        AppendString(out_, v.template get_ref<const std::string&>());
        return Status();
      case Value::value_t::binary:
        return Status::Error("json: unsupported binary value");
      case Value::value_t::array: {
        // Handled before any line break is written, so an empty container stays on one line.
        if (v.empty()) {
          *out_ += "[]";
          return Status();
        }
        out_->push_back('[');
        bool first = true;
        for (const auto& elem : v) {
          if (!first) out_->push_back(',');
          first = false;
          // Does nothing in compact form, where the comma alone separates elements.
          Newline(depth + 1);
          Status s = Print(elem, depth + 1);
          if (!s.ok()) return s;
        }
        Newline(depth);
        out_->push_back(']');
        return Status();
      }
      case Value::value_t::object: {
        if (v.empty()) {
          *out_ += "{}";
          return Status();
        }
        out_->push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_->push_back(',');
          first = false;
          Newline(depth + 1);
          AppendString(out_, it.key());
          *out_ += indent_ ? ": " : ":";
          Status s = Print(it.value(), depth + 1);
          if (!s.ok()) return s;
        }
        Newline(depth);
        out_->push_back('}');
        return Status();
      }
    }
    return Status();
  }

 private:
  void Newline(int depth) {
    if (!indent_) return;
    out_->push_back('\n');
    out_->append(static_cast<size_t>(depth) * 2, ' ');
  }

  std::string* out_;
  bool indent_;
};

// Builds an ordered copy; objects of nlohmann::json iterate in key order.
Value Convert(const Object& v) {
  switch (v.type()) {
    case Object::value_t::object: {
      Value out = Value::object();
      // The source iterates in byte order and its keys are unique, so each one is appended at the
      // end and the copy keeps that order.
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Convert(it.value());
      return out;
    }
    case Object::value_t::array: {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(Convert(e));
      return out;
    }
    case Object::value_t::string:
      return v.get<std::string>();
    case Object::value_t::boolean:
      return v.template get<bool>();
    case Object::value_t::number_integer:
      return v.template get<int64_t>();
    case Object::value_t::number_unsigned:
      return v.template get<uint64_t>();
    case Object::value_t::number_float:
      return v.get<double>();
    // Null itself lands here, along with the kinds not listed above.
    default:
      return nullptr;
  }
}

}  // namespace

Value ToOrdered(const Object& v) { return Convert(v); }

namespace {

// ASCII that goes out as it is; everything else takes a closer look.
constexpr std::array<bool, 256> kPlain = [] {
  // Entries start out false, so control characters and bytes from 0x80 up are left for the slower
  // path.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  // Each pass consumes a plain run, one special ASCII character or one decoded sequence.
  for (size_t i = 0; i < s.size();) {
    // Runs of plain text are copied whole.
    size_t j = i;
    while (j < s.size() && kPlain[static_cast<unsigned char>(s[j])]) ++j;
    if (j > i) {
      out->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': *out += "\\\""; break;
        case '\\': *out += "\\\\"; break;
        case '\n': *out += "\\n"; break;
        case '\r': *out += "\\r"; break;
        case '\t': *out += "\\t"; break;
        case '\b': *out += "\\b"; break;
        case '\f': *out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    // Consuming one byte marks invalid input. A properly encoded U+FFFD takes three bytes and is
    // copied through unchanged.
    if (n == 1 && r == utf8::kReplacement) {
      *out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // JavaScript long treated these two as line ends inside string literals, so they are escaped
      // for text embedded in scripts.
      AppendUnicodeEscape(out, static_cast<unsigned>(r));
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

std::string FormatFloat(double d) {
  char buf[400];
  const double a = std::fabs(d);
  // Zero is kept out explicitly; being below 1e-6, it would otherwise get an exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // Without a precision argument, to_chars gives the shortest digits that read back to the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof(buf), d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // to_chars writes at least two exponent digits (1e-07); drop the zero.
    const size_t e = s.find('e');
    // For 1e-07 the e is at 1, four characters remain from it and the first exponent digit is 0,
    // giving 1e-7. In 1e+21 that digit is 2, so nothing is erased.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

// On failure the partial text is dropped and only the status is returned.
StatusOr<std::string> Write(const Value& v) {
  std::string out;
  Printer<Value> p(&out, true);
  Status s = p.Print(v, 0);
  if (!s.ok()) return s;
  return out;
}

StatusOr<std::string> WriteCompact(const Value& v) {
  std::string out;
  Printer<Value> p(&out, false);
  Status s = p.Print(v, 0);
  if (!s.ok()) return s;
  return out;
}

// The pending key is stored with the container, because the keys of its members will overwrite
// key_.
void Builder::Open(Value v) { open_.emplace_back(std::move(key_), std::move(v)); }

// Needs a matching Open. The entry is popped and its key restored before Add, so that Add sees the
// parent on top and files the container under the right name: in {"a":{"b":1}}, key_ goes from b
// back to a.
void Builder::Close() {
  auto [key, v] = std::move(open_.back());
  open_.pop_back();
  key_ = std::move(key);
  Add(std::move(v));
}

// With no container open, the value becomes the root, replacing an earlier one.
void Builder::Add(Value v) {
  if (open_.empty()) {
    root_ = std::move(v);
  } else if (open_.back().second.is_object()) {
    open_.back().second[key_] = std::move(v);
  } else {
    open_.back().second.push_back(std::move(v));
  }
}

void Stream::Newline(size_t depth) {
  out_->push_back('\n');
  out_->append(depth * 2, ' ');
}

// Inside an array each value starts a new line; after a key it follows
// ": " on the key's line.
void Stream::BeforeValue() {
  // Key already wrote the comma and the line break, so the value only clears the flag.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // The root value gets no separator or line break.
  if (open_.empty()) return;
  // '1' means the container already has a member and needs a comma first; '0' means it is still
  // empty.
  if (open_.back() == '1') out_->push_back(',');
  open_.back() = '1';
  Newline(open_.size());
}

// Must be called with an object open, since it reads the top of open_.
void Stream::Key(std::string_view k) {
  if (open_.back() == '1') out_->push_back(',');
  open_.back() = '1';
  Newline(open_.size());
  AppendString(out_, k);
  *out_ += ": ";
  afterKey_ = true;
}

void Stream::Open(char c) {
  // Runs before the push, so the comma and indent belong to the parent container.
  BeforeValue();
  out_->push_back(c);
  open_.push_back('0');
}

void Stream::Close(char c) {
  // Read before the pop. The line break comes after it, so the bracket lines up with the parent's
  // level, and an empty container closes on the same line.
  const bool any = open_.back() == '1';
  open_.pop_back();
  if (any) Newline(open_.size());
  out_->push_back(c);
}

void Stream::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Stream::Int(int64_t v) {
  BeforeValue();
  *out_ += std::to_string(v);
}

void Stream::Bool(bool v) {
  BeforeValue();
  *out_ += v ? "true" : "false";
}

void Stream::Null() {
  BeforeValue();
  *out_ += "null";
}

void Stream::Float(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    // Keeps the first error only. The separator or key is already written and no value follows it,
    // so check status() before using the text.
    if (status_.ok()) {
      status_ = Status::Error("json: unsupported value: " +
                              std::string(std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    return;
  }
  *out_ += FormatFloat(d);
}

void Stream::Free(const Object& v) {
  BeforeValue();
  Printer<Object> p(out_, true);
  // Starting at the stream's current depth lines the nested text up: with one container open,
  // members of v are indented four spaces.
  Status s = p.Print(v, static_cast<int>(open_.size()));
  if (!s.ok() && status_.ok()) status_ = s;
}

}  // namespace dashlift::json
