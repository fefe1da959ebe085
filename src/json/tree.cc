#include "json/tree.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "json/reader.h"

namespace dashlift::json {

Ref::Kind Ref::kind() const { return tree_->items_[index_].kind; }
bool Ref::boolean() const { return tree_->items_[index_].b; }
int64_t Ref::int64() const {
  const Tree::Item& it = tree_->items_[index_];
  return it.kind == Kind::kUint ? static_cast<int64_t>(it.u) : it.i;
}
uint64_t Ref::uint64() const {
  const Tree::Item& it = tree_->items_[index_];
  return it.kind == Kind::kInt ? static_cast<uint64_t>(it.i) : it.u;
}
double Ref::number() const {
  const Tree::Item& it = tree_->items_[index_];
  switch (it.kind) {
    case Kind::kInt: return static_cast<double>(it.i);
    case Kind::kUint: return static_cast<double>(it.u);
    case Kind::kFloat: return it.d;
    default: return 0;
  }
}
std::string_view Ref::str() const {
  const Tree::Item& it = tree_->items_[index_];
  if (it.kind != Kind::kString) return {};
  return std::string_view(tree_->bytes_).substr(it.s.off, it.s.len);
}
std::string Ref::DumpNumber() const {
  const Tree::Item& it = tree_->items_[index_];
  switch (it.kind) {
    case Kind::kInt: return Node(it.i).dump();
    case Kind::kUint: return Node(it.u).dump();
    case Kind::kFloat: return Node(it.d).dump();
    default: return "";
  }
}
size_t Ref::size() const {
  size_t n = 0;
  for (iterator it = begin(), e = end(); it != e; ++it) ++n;
  return n;
}
Ref::iterator Ref::begin() const {
  const Tree::Item& it = tree_->items_[index_];
  if (it.kind != Kind::kArray && it.kind != Kind::kObject) return end();
  return iterator(tree_, index_ + 1);
}
Ref::iterator Ref::end() const { return iterator(tree_, tree_->items_[index_].end); }

std::string_view Ref::iterator::key() const {
  const Tree::Item& it = tree_->items_[index_];
  return std::string_view(tree_->bytes_).substr(it.keyOff, it.keyLen);
}
Ref::iterator& Ref::iterator::operator++() {
  index_ = tree_->items_[index_].end;
  return *this;
}

// Receives nlohmann's parse events; the containers still open are a stack
// of item indices, so nesting costs no recursion.
class TreeBuilder {
 public:
  using number_integer_t = Node::number_integer_t;
  using number_unsigned_t = Node::number_unsigned_t;
  using number_float_t = Node::number_float_t;
  using string_t = Node::string_t;
  using binary_t = Node::binary_t;

  explicit TreeBuilder(Tree* t) : t_(t) {}

  bool null() { return Leaf(Ref::Kind::kNull) != nullptr; }
  bool boolean(bool v) {
    Tree::Item* it = Leaf(Ref::Kind::kBool);
    if (it != nullptr) it->b = v;
    return it != nullptr;
  }
  bool number_integer(number_integer_t v) {
    Tree::Item* it = Leaf(Ref::Kind::kInt);
    if (it != nullptr) it->i = v;
    return it != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) {
    Tree::Item* it = Leaf(Ref::Kind::kUint);
    if (it != nullptr) it->u = v;
    return it != nullptr;
  }
  bool number_float(number_float_t v, const string_t&) {
    Tree::Item* it = Leaf(Ref::Kind::kFloat);
    if (it != nullptr) it->d = v;
    return it != nullptr;
  }
  bool string(string_t& v) { return String(v); }
  bool String(std::string_view v) {
    uint32_t off, len;
    if (!Store(v, &off, &len)) return false;
    Tree::Item* it = Leaf(Ref::Kind::kString);
    if (it == nullptr) return false;
    it->s.off = off;
    it->s.len = len;
    return true;
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Ref::Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Ref::Kind::kArray); }
  bool end_array() { return Close(); }
  bool key(string_t& k) { return Key(k); }
  bool Key(std::string_view k) {
    hasKey_ = Store(k, &keyOff_, &keyLen_);
    return hasKey_;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }
  // An object repeated a key; Parse keeps one member for it.
  bool duplicates() const { return duplicates_; }

 private:
  bool Store(std::string_view s, uint32_t* off, uint32_t* len) {
    if (t_->bytes_.size() + s.size() > std::numeric_limits<uint32_t>::max()) {
      error_ = "document too large";
      return false;
    }
    *off = static_cast<uint32_t>(t_->bytes_.size());
    *len = static_cast<uint32_t>(s.size());
    t_->bytes_.append(s);
    return true;
  }

  Tree::Item* Leaf(Ref::Kind kind) {
    if (t_->items_.size() >= std::numeric_limits<uint32_t>::max() - 1) {
      error_ = "document too large";
      return nullptr;
    }
    Tree::Item& it = t_->items_.emplace_back();
    it.kind = kind;
    it.end = static_cast<uint32_t>(t_->items_.size());
    it.u = 0;
    if (hasKey_) {
      it.keyOff = keyOff_;
      it.keyLen = keyLen_;
      hasKey_ = false;
    }
    return &it;
  }
  bool Open(Ref::Kind kind) {
    if (Leaf(kind) == nullptr) return false;
    open_.push_back(static_cast<uint32_t>(t_->items_.size() - 1));
    return true;
  }
  bool Close() {
    const uint32_t at = open_.back();
    Tree::Item& c = t_->items_[at];
    c.end = static_cast<uint32_t>(t_->items_.size());
    if (c.kind == Ref::Kind::kObject && c.end > at + 2) duplicates_ |= HasDuplicateKey(at);
    open_.pop_back();
    return true;
  }

  bool HasDuplicateKey(uint32_t at) {
    std::string_view all = t_->bytes_;
    keys_.clear();
    for (uint32_t i = at + 1; i < t_->items_[at].end; i = t_->items_[i].end) {
      keys_.push_back(all.substr(t_->items_[i].keyOff, t_->items_[i].keyLen));
    }
    if (keys_.size() <= 32) {
      for (size_t i = 0; i < keys_.size(); ++i) {
        for (size_t j = i + 1; j < keys_.size(); ++j) {
          if (keys_[i] == keys_[j]) return true;
        }
      }
      return false;
    }
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
  }

  Tree* t_;
  std::vector<uint32_t> open_;
  bool hasKey_ = false;
  uint32_t keyOff_ = 0;
  uint32_t keyLen_ = 0;
  std::string error_;
  bool duplicates_ = false;
  std::vector<std::string_view> keys_;
};


// One pass over the common document: well-formed JSON in valid UTF-8 within
// the depth limit, read straight into the tree. It gives up (false) on
// anything else, and the caller takes nlohmann's parser, whose messages and
// repairs stay the reference; on what it accepts the two agree value for
// value (numbers through the same strtoll/strtoull/strtod).
class FastParser {
 public:
  FastParser(std::string_view text, TreeBuilder* b)
      : p_(text.data()), end_(text.data() + text.size()), b_(b) {}

  bool Run() {
    Ws();
    for (;;) {
      if (!Value()) return false;
      // After a value: close every container that ends here, then either a
      // comma leads to the next value or the document ends.
      for (;;) {
        Ws();
        if (stack_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_;
        if (c == ',') {
          ++p_;
          Ws();
          if (stack_.back() == '{' && !Key()) return false;
          break;
        }
        if (c != (stack_.back() == '{' ? '}' : ']')) return false;
        ++p_;
        stack_.pop_back();
        if (!(c == '}' ? b_->end_object() : b_->end_array())) return false;
      }
    }
  }

 private:
  void Ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A value at p_. An opened container leaves p_ after its first value, or
  // on its closer when it is empty: the caller's loop closes it.
  bool Value() {
    for (;;) {
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
        case '[': {
          const char open = *p_++;
          if (stack_.size() >= static_cast<size_t>(kMaxDepth)) return false;
          stack_.push_back(open);
          if (!(open == '{' ? b_->start_object(0) : b_->start_array(0))) return false;
          Ws();
          if (p_ != end_ && *p_ == (open == '{' ? '}' : ']')) return true;
          if (open == '{' && !Key()) return false;
          continue;  // the first member's value
        }
        case '"': {
          std::string_view v;
          return Str(&v) && b_->String(v);
        }
        case 't': return Word("true") && b_->boolean(true);
        case 'f': return Word("false") && b_->boolean(false);
        case 'n': return Word("null") && b_->null();
        default: return Number();
      }
    }
  }

  bool Key() {
    std::string_view k;
    if (p_ == end_ || *p_ != '"' || !Str(&k)) return false;
    Ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    Ws();
    return b_->Key(k);
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number() {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    token_.assign(start, p_);
    char* stop = nullptr;
    if (integer) {
      errno = 0;
      if (negative) {
        const long long v = std::strtoll(token_.c_str(), &stop, 10);
        if (errno == 0) return b_->number_integer(v);
      } else {
        const unsigned long long v = std::strtoull(token_.c_str(), &stop, 10);
        if (errno == 0) return b_->number_unsigned(v);
      }
    }
    const double d = std::strtod(token_.c_str(), &stop);
    if (!std::isfinite(d)) return false;
    return b_->number_float(d, token_);
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(uint32_t* out) {
    if (end_ - p_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // A string literal at p_ (on its quote). Without escapes the view is of
  // the input itself; otherwise of scratch_, valid until the next string.
  bool Str(std::string_view* out) {
    const char* start = ++p_;
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!Utf8()) return false;
        continue;
      }
      ++p_;
    }
    if (p_ == end_) return false;
    scratch_.assign(start, p_);
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = scratch_;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* at = p_;
        if (!Utf8()) return false;
        scratch_.append(at, p_);
        continue;
      }
      if (c != '\\') {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ == end_) return false;
      const char e = *p_++;
      switch (e) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::Append(&scratch_, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // One multi-byte UTF-8 sequence at p_, valid as utf8::Valid counts it.
  bool Utf8() {
    const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    char32_t r;
    const size_t n = utf8::Decode(rest, 0, &r);
    if (r == utf8::kReplacement && n == 1) return false;
    p_ += n;
    return true;
  }

  const char* p_;
  const char* end_;
  TreeBuilder* b_;
  std::vector<char> stack_;
  std::string scratch_;
  std::string token_;
};

// Replays a parsed Node into b, for the rare document whose objects repeat
// a key: Parse's node keeps the last value at the first key's place.
bool Replay(const Node& n, TreeBuilder* b) {
  switch (n.type()) {
    case Node::value_t::object:
      if (!b->start_object(n.size())) return false;
      for (auto it = n.begin(); it != n.end(); ++it) {
        std::string k = it.key();
        if (!b->key(k) || !Replay(it.value(), b)) return false;
      }
      return b->end_object();
    case Node::value_t::array:
      if (!b->start_array(n.size())) return false;
      for (const Node& e : n) {
        if (!Replay(e, b)) return false;
      }
      return b->end_array();
    case Node::value_t::string: {
      std::string v = n.get<std::string>();
      return b->string(v);
    }
    case Node::value_t::boolean: return b->boolean(n.get<bool>());
    case Node::value_t::number_integer: return b->number_integer(n.get<int64_t>());
    case Node::value_t::number_unsigned: return b->number_unsigned(n.get<uint64_t>());
    case Node::value_t::number_float: return b->number_float(n.get<double>(), std::string());
    default: return b->null();
  }
}

namespace {

// Documents above this size are scanned first so the tree is sized once:
// regrowth of a big tree would briefly hold it twice.
constexpr size_t kScanFirstBytes = size_t{4} << 20;

}  // namespace

StatusOr<Tree> ParseTree(std::string_view bytes) {
  Tree t;
  if (bytes.size() > kScanFirstBytes) {
    TextShape shape;
    if (ScanText(bytes, &shape).ok()) {
      t.items_.reserve(shape.values);
      t.bytes_.reserve(shape.stringBytes);
    }
  } else {
    t.items_.reserve(bytes.size() / 16 + 4);
    t.bytes_.reserve(bytes.size() / 2);
  }
  TreeBuilder b(&t);
  if (FastParser(bytes, &b).Run() && !b.duplicates()) return t;
  return ParseTreeByLibrary(bytes);
}

StatusOr<Tree> ParseTreeByLibrary(std::string_view bytes) {
  TextShape shape;
  Status depth = ScanText(bytes, &shape);
  if (!depth.ok()) return depth;
  std::string sanitized;
  std::string_view text = bytes;
  if (!utf8::Valid(bytes)) {
    sanitized = utf8::Sanitize(bytes);
    text = sanitized;
  }
  Tree t;
  // Sized once from the scan: a big document is never copied by regrowth.
  // (Sanitising only shrinks nothing but invalid bytes into three each.)
  t.items_.reserve(shape.values);
  t.bytes_.reserve(text.size() == bytes.size() ? shape.stringBytes : text.size());
  TreeBuilder b(&t);
  bool ok = false;
  try {
    ok = Node::sax_parse(text.data(), text.data() + text.size(), &b);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(StripTag(e.what()));
  }
  if (!ok) return Status::Error(StripTag(b.error()));
  if (b.duplicates()) {
    StatusOr<Node> node = Parse(bytes);
    if (!node.ok()) return node.status();
    Tree again;
    TreeBuilder rb(&again);
    if (!Replay(*node, &rb)) return Status::Error(rb.error());
    return again;
  }
  return t;
}

}  // namespace dashlift::json
