/*
 * Parses JSON text into one flat array of items in document order plus one string buffer, and
 * reads it back through small index-based handles. ParseTree scans the text, replaces invalid
 * UTF-8 and lets nlohmann's event parser drive a TreeBuilder, which appends an item per value and
 * fills in a container's end when it closes. Ref and its iterator find their way by that end index
 * alone: a first child sits right after its container, a next sibling at the end of the one
 * before. When an object repeats a key, the text is parsed again into a Node and replayed through
 * a second builder.
 */
#include "json/tree.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "json/reader.h"

namespace dashlift::json {

Ref::Kind Ref::kind() const { return tree_->items_[index_].kind; }
bool Ref::boolean() const { return tree_->items_[index_].b; }
// Reads the union member that the kind says was written. A kUint above the int64_t range wraps, so
// 18446744073709551615 comes back as -1; check is_number_unsigned first where that matters.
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
// The view points into the tree's byte buffer and must not outlive it. Other kinds give an empty
// view, the same as an empty string, so check the kind to tell them apart.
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
// Walks the direct members on each call, so the cost grows with their number; keep the result
// rather than calling it in a loop condition.
size_t Ref::size() const {
  size_t n = 0;
  for (iterator it = begin(), e = end(); it != e; ++it) ++n;
  return n;
}
// For [1,[2,3],4] the items are 0: outer array (end 6), 1: 1, 2: inner array (end 5), 3: 2, 4: 3,
// 5: 4. Iteration visits 1, 2 and 5 and stops at 6. An empty container ends at its own index plus
// one, so begin equals end.
Ref::iterator Ref::begin() const {
  const Tree::Item& it = tree_->items_[index_];
  if (it.kind != Kind::kArray && it.kind != Kind::kObject) return end();
  return iterator(tree_, index_ + 1);
}
Ref::iterator Ref::end() const { return iterator(tree_, tree_->items_[index_].end); }

// Array elements were stored without a key and give an empty view here.
std::string_view Ref::iterator::key() const {
  const Tree::Item& it = tree_->items_[index_];
  return std::string_view(tree_->bytes_).substr(it.keyOff, it.keyLen);
}
// Jumps over the whole subtree, however deep, because end lies past the last descendant.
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

  // In each event, returning false tells the parser to stop, and sax_parse then returns false as
  // well.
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
  bool string(string_t& v) {
    uint32_t off, len;
    if (!Store(v, &off, &len)) return false;
    Tree::Item* it = Leaf(Ref::Kind::kString);
    if (it == nullptr) return false;
    it->s.off = off;
    it->s.len = len;
    return true;
  }
  // JSON text has no binary form, so the event is refused.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return Open(Ref::Kind::kObject); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Ref::Kind::kArray); }
  bool end_array() { return Close(); }
  // The key arrives before its value's item exists, so its place in the buffer is held until the
  // next Leaf takes it.
  bool key(string_t& k) {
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
  // Offsets and lengths are 32 bits wide, so the sum is checked before anything is appended; a
  // refused string leaves the buffer unchanged.
  bool Store(const std::string& s, uint32_t* off, uint32_t* len) {
    if (t_->bytes_.size() + s.size() > std::numeric_limits<uint32_t>::max()) {
      error_ = "document too large";
      return false;
    }
    *off = static_cast<uint32_t>(t_->bytes_.size());
    *len = static_cast<uint32_t>(s.size());
    t_->bytes_.append(s);
    return true;
  }

  // The returned pointer holds only until the next item is added, since items_ may then
  // reallocate. Callers fill in the payload at once.
  Tree::Item* Leaf(Ref::Kind kind) {
    // Keeps each index, and the end one past it, within 32 bits.
    if (t_->items_.size() >= std::numeric_limits<uint32_t>::max() - 1) {
      error_ = "document too large";
      return nullptr;
    }
    Tree::Item& it = t_->items_.emplace_back();
    it.kind = kind;
    // Right for a scalar, whose end is its own index plus one; Close overwrites it for a
    // container.
    it.end = static_cast<uint32_t>(t_->items_.size());
    it.u = 0;
    if (hasKey_) {
      it.keyOff = keyOff_;
      it.keyLen = keyLen_;
      // Cleared so that the elements of an array stored under this key do not take the key too.
      hasKey_ = false;
    }
    return &it;
  }
  bool Open(Ref::Kind kind) {
    if (Leaf(kind) == nullptr) return false;
    // An index rather than a pointer is stacked, as items_ can move while the container is open.
    open_.push_back(static_cast<uint32_t>(t_->items_.size() - 1));
    return true;
  }
  bool Close() {
    const uint32_t at = open_.back();
    Tree::Item& c = t_->items_[at];
    c.end = static_cast<uint32_t>(t_->items_.size());
    // The end must be set first, since HasDuplicateKey walks up to it. Objects with fewer than two
    // items after them cannot repeat a key and skip the check.
    if (c.kind == Ref::Kind::kObject && c.end > at + 2) duplicates_ |= HasDuplicateKey(at);
    open_.pop_back();
    return true;
  }

  // Looks at the direct members only; nested objects were checked at their own Close. The views
  // stay valid because nothing is appended to bytes_ meanwhile.
  bool HasDuplicateKey(uint32_t at) {
    std::string_view all = t_->bytes_;
    keys_.clear();
    for (uint32_t i = at + 1; i < t_->items_[at].end; i = t_->items_[i].end) {
      keys_.push_back(all.substr(t_->items_[i].keyOff, t_->items_[i].keyLen));
    }
    // Up to 32 keys are compared pairwise, at most 496 comparisons, without reordering; larger
    // objects are sorted so that equal keys become neighbours.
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
  // Scratch space kept between calls so that its allocation is reused.
  std::vector<std::string_view> keys_;
};

// Replays a parsed Node into b, for the rare document whose objects repeat
// a key: Parse's node keeps the last value at the first key's place.
bool Replay(const Node& n, TreeBuilder* b) {
  // Recurses once per level of nesting, unlike the event-driven builder.
  switch (n.type()) {
    case Node::value_t::object:
      if (!b->start_object(n.size())) return false;
      for (auto it = n.begin(); it != n.end(); ++it) {
        // Copied because the builder's key event takes a non-const reference.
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

StatusOr<Tree> ParseTree(std::string_view bytes) {
  TextShape shape;
  Status depth = ScanText(bytes, &shape);
  // A failed scan returns before any item storage is reserved.
  if (!depth.ok()) return depth;
  std::string sanitized;
  std::string_view text = bytes;
  if (!utf8::Valid(bytes)) {
    sanitized = utf8::Sanitize(bytes);
    // text now views sanitized, which therefore has to live until parsing is done; the builder
    // copies string bytes out of it.
    text = sanitized;
  }
  Tree t;
  // Sized once from the scan: a big document is never copied by regrowth.
  // (Sanitising only shrinks nothing but invalid bytes into three each.)
  t.items_.reserve(shape.values);
  // The scan counted the original bytes. If sanitising changed the length, the whole text size
  // serves instead, as decoded strings are never longer than their source.
  t.bytes_.reserve(text.size() == bytes.size() ? shape.stringBytes : text.size());
  TreeBuilder b(&t);
  bool ok = false;
  try {
    ok = Node::sax_parse(text.data(), text.data() + text.size(), &b);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(StripTag(e.what()));
  }
  // The error is either the parser's message or the builder's own size limit.
  if (!ok) return Status::Error(StripTag(b.error()));
  // Dropping a member in place would shift the indices of all that follows, so a second tree is
  // built: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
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
