// A compact read-only JSON document for the large inputs (dashboard exports):
// one array of fixed-size items in document order and one buffer of string
// bytes, instead of a heap node per value and per key. Parsing, errors and
// number kinds are those of Parse (reader.h), so a document reads the same
// either way; only the cost differs.
#ifndef DASHLIFT_JSON_TREE_H_
#define DASHLIFT_JSON_TREE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace dashlift::json {

class Tree;
StatusOr<Tree> ParseTree(std::string_view bytes);

// One value of a Tree; cheap to copy, valid while its Tree lives.
class Ref {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Ref(const Tree* tree, uint32_t index) : tree_(tree), index_(index) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_boolean() const { return kind() == Kind::kBool; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kFloat;
  }
  // Whole numbers, signed or not (as nlohmann's is_number_integer).
  bool is_number_integer() const { return kind() == Kind::kInt || kind() == Kind::kUint; }
  bool is_number_unsigned() const { return kind() == Kind::kUint; }

  bool boolean() const;
  int64_t int64() const;
  uint64_t uint64() const;
  // Any number as a double.
  double number() const;
  std::string_view str() const;
  // The number as nlohmann's dump() writes it, for messages.
  std::string DumpNumber() const;

  // Members of an array or object; 0 for anything else.
  size_t size() const;

  // Iterates the elements of an array or the members of an object.
  class iterator {
   public:
    iterator(const Tree* tree, uint32_t index) : tree_(tree), index_(index) {}
    Ref operator*() const { return Ref(tree_, index_); }
    Ref value() const { return Ref(tree_, index_); }
    std::string_view key() const;
    iterator& operator++();
    bool operator!=(const iterator& o) const { return index_ != o.index_; }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    const Tree* tree_;
    uint32_t index_;
  };
  iterator begin() const;
  iterator end() const;

 private:
  const Tree* tree_;
  uint32_t index_;
};

class Tree {
 public:
  Ref root() const { return Ref(this, 0); }

 private:
  friend class Ref;
  friend class Ref::iterator;
  friend class TreeBuilder;
  friend StatusOr<Tree> ParseTree(std::string_view bytes);

  struct Item {
    Ref::Kind kind = Ref::Kind::kNull;
    uint32_t end = 0;  // index after this value's last descendant
    uint32_t keyOff = 0;
    uint32_t keyLen = 0;
    union {
      bool b;
      int64_t i;
      uint64_t u;
      double d;
      struct {
        uint32_t off;
        uint32_t len;
      } s;
    };
  };

  std::vector<Item> items_;
  std::string bytes_;
};

// Parses one JSON document with the rules and messages of Parse.
StatusOr<Tree> ParseTree(std::string_view bytes);

}  // namespace dashlift::json

#endif  // DASHLIFT_JSON_TREE_H_
