#include "ddquery/parse.h"

#include <optional>
#include <string>
#include <utility>

namespace dashlift::ddquery {
namespace {

// Nesting past this is refused rather than risking the stack on hostile text.
constexpr int kMaxDepth = 200;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || isDigit(c) || c == '.'; }
// What a filter term may hold: everything but white space, commas, braces
// and parentheses.
bool isTermChar(char c) {
  return !isSpace(c) && c != ',' && c != '{' && c != '}' && c != '(' && c != ')';
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Status error() const { return err_ ? *err_ : Status::Error("at byte 0: no input"); }

  bool expression(Node* out) {
    Depth d(this);
    if (!d.ok) return false;
    Node lhs;
    if (!product(&lhs)) return false;
    for (;;) {
      ws();
      if (i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-')) break;
      const char op = s_[i_++];
      Node rhs;
      if (!product(&rhs)) return false;
      lhs = binary(op, std::move(lhs), std::move(rhs));
    }
    *out = std::move(lhs);
    return true;
  }

  bool filterList(Filter* out, char close) {
    Depth d(this);
    if (!d.ok) return false;
    out->kind = Filter::Kind::kList;
    out->children.clear();
    ws();
    if (at(close)) return true;
    for (;;) {
      ws();
      Filter item;
      if (at(',') || at(close)) {
        item.kind = Filter::Kind::kTerm;  // an empty place between commas
      } else if (!filterOr(&item)) {
        return false;
      }
      out->children.push_back(std::move(item));
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(close)) return true;
      return fail(std::string("expected ',' or '") + close + "' in the filter");
    }
  }

  bool monitor(Monitor* out) {
    ws();
    std::string first = word();
    if (first.empty()) return fail("expected a time aggregation such as avg(last_5m)");
    if (!expect('(')) return false;
    ws();
    const size_t save = i_;
    std::string second = word();
    ws();
    if (!second.empty() && at('(')) {
      out->change = std::move(first);
      out->timeAgg = std::move(second);
      ++i_;
      if (!rawUntil(')', &out->window) || !expect(')') || !expect(',')) return false;
      if (!rawUntil(')', &out->shift)) return false;
    } else {
      i_ = save;
      out->timeAgg = std::move(first);
      if (!rawUntil(')', &out->window)) return false;
    }
    if (!expect(')') || !expect(':')) return false;
    if (!expression(&out->query)) return false;
    ws();
    static constexpr std::string_view kComparators[] = {">=", "<=", "==", "!=", ">", "<"};
    for (std::string_view c : kComparators) {
      if (s_.substr(i_).starts_with(c)) {
        out->comparator = std::string(c);
        i_ += c.size();
        ws();
        const size_t start = i_;
        if (at('-') || at('+')) ++i_;
        if (!number()) return fail("expected the threshold, a number");
        out->threshold = std::string(s_.substr(start, i_ - start));
        ws();
        if (s_.substr(i_).starts_with("by")) {
          const size_t save = i_;
          i_ += 2;
          ws();
          if (at('{')) {
            ++i_;
            out->hasTrailingBy = true;
            if (!byList(&out->trailingBy)) return false;
          } else {
            i_ = save;
          }
        }
        break;
      }
    }
    return end();
  }

  bool atComma() {
    ws();
    return at(',');
  }
  void skip() { ++i_; }

  // After a filter read up to its closing brace: that brace ends the text.
  bool closeThenEnd() {
    ++i_;
    return end();
  }

  bool end() {
    ws();
    if (i_ < s_.size()) return fail(std::string("unexpected '") + s_[i_] + "'");
    return true;
  }

 private:
  struct Depth {
    explicit Depth(Parser* p) : p(p) {
      ok = ++p->depth_ <= kMaxDepth;
      if (!ok) p->fail("nested too deeply");
    }
    ~Depth() { --p->depth_; }
    Parser* p;
    bool ok;
  };

  void ws() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool fail(std::string msg) {
    if (!err_) err_ = Status::Error("at byte " + std::to_string(i_) + ": " + msg);
    return false;
  }
  bool expect(char c) {
    ws();
    if (!at(c)) return fail(std::string("expected '") + c + "'");
    ++i_;
    return true;
  }
  std::string word() {
    const size_t start = i_;
    if (i_ < s_.size() && isWordStart(s_[i_])) {
      ++i_;
      while (i_ < s_.size() && isWordChar(s_[i_])) ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }
  // The text up to (not including) the parenthesis that closes the current
  // level, trimmed; quotes are skipped whole.
  bool rawUntil(char close, std::string* out) {
    const size_t start = i_;
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\'' || c == '"') {
        const size_t q = s_.find(c, i_ + 1);
        if (q == std::string_view::npos) return fail("unclosed quote");
        i_ = q + 1;
        continue;
      }
      if (c == '(') ++depth;
      if (c == close) {
        if (depth == 0) break;
        --depth;
      }
      ++i_;
    }
    if (i_ >= s_.size()) return fail(std::string("expected '") + close + "'");
    std::string_view raw = s_.substr(start, i_ - start);
    while (!raw.empty() && isSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && isSpace(raw.back())) raw.remove_suffix(1);
    *out = std::string(raw);
    return true;
  }
  bool number() {
    const size_t start = i_;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    if (at('.')) {
      ++i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ == start || (i_ == start + 1 && s_[start] == '.')) {
      i_ = start;
      return false;
    }
    if (at('e') || at('E')) {
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && isDigit(s_[j])) {
        i_ = j;
        while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      }
    }
    return true;
  }

  static Node binary(char op, Node lhs, Node rhs) {
    Node n;
    n.kind = Node::Kind::kBinary;
    n.text = std::string(1, op);
    n.children.push_back(std::move(lhs));
    n.children.push_back(std::move(rhs));
    return n;
  }

  bool product(Node* out) {
    Node lhs;
    if (!unary(&lhs)) return false;
    for (;;) {
      ws();
      if (i_ >= s_.size() || (s_[i_] != '*' && s_[i_] != '/')) break;
      const char op = s_[i_++];
      Node rhs;
      if (!unary(&rhs)) return false;
      lhs = binary(op, std::move(lhs), std::move(rhs));
    }
    *out = std::move(lhs);
    return true;
  }

  bool unary(Node* out) {
    Depth d(this);
    if (!d.ok) return false;
    ws();
    if (at('-')) {
      ++i_;
      Node inner;
      if (!unary(&inner)) return false;
      out->kind = Node::Kind::kNegate;
      out->children.push_back(std::move(inner));
      return true;
    }
    return primary(out);
  }

  bool primary(Node* out) {
    ws();
    if (i_ >= s_.size()) return fail("expected a query, a number or a name");
    const char c = s_[i_];
    const size_t start = i_;
    if (c == '(') {
      ++i_;
      Node inner;
      if (!expression(&inner) || !expect(')')) return false;
      out->kind = Node::Kind::kParen;
      out->children.push_back(std::move(inner));
      return true;
    }
    if (c == '{') {
      ++i_;
      out->kind = Node::Kind::kBraces;
      if (!filterList(&out->filter, '}')) return false;
      ++i_;
      return true;
    }
    if (c == '\'' || c == '"') {
      const size_t q = s_.find(c, i_ + 1);
      if (q == std::string_view::npos) return fail("unclosed quote");
      i_ = q + 1;
      out->kind = Node::Kind::kString;
      out->text = std::string(s_.substr(start, i_ - start));
      return true;
    }
    if (number()) {
      out->kind = Node::Kind::kNumber;
      out->text = std::string(s_.substr(start, i_ - start));
      return true;
    }
    if (!isWordStart(c)) return fail(std::string("unexpected '") + c + "'");
    std::string w = word();
    if (at('{')) return query(out, "", false, "", std::move(w));
    if (at(':')) {
      ++i_;
      ws();
      std::string metric = word();
      if (metric.empty()) return fail("expected a metric name after the aggregator");
      return query(out, std::move(w), false, "", std::move(metric));
    }
    if (at('(')) {
      // agg(arg):metric{...} is an aggregator with a value filter; any other
      // word( is a call.
      const size_t open = i_;
      ++i_;
      std::string arg;
      if (rawUntil(')', &arg) && i_ + 1 < s_.size() && s_[i_ + 1] == ':' &&
          (i_ + 2 >= s_.size() || s_[i_ + 2] != ':')) {
        i_ += 2;
        ws();
        std::string metric = word();
        if (!metric.empty() && (ws(), at('{'))) {
          return query(out, std::move(w), true, std::move(arg), std::move(metric));
        }
      }
      err_.reset();
      i_ = open;
      return call(out, std::move(w));
    }
    if (at('=') && !(i_ + 1 < s_.size() && s_[i_ + 1] == '=')) {
      ++i_;
      Node value;
      if (!unary(&value)) return false;
      out->kind = Node::Kind::kNamedArg;
      out->text = std::move(w);
      out->children.push_back(std::move(value));
      return true;
    }
    out->kind = Node::Kind::kName;
    out->text = std::move(w);
    return true;
  }

  // At "(": the arguments up to the closing ")".
  bool arguments(std::vector<Node>* args) {
    ++i_;
    ws();
    if (at(')')) {
      ++i_;
      return true;
    }
    for (;;) {
      Node a;
      if (!expression(&a)) return false;
      args->push_back(std::move(a));
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(')')) {
        ++i_;
        return true;
      }
      return fail("expected ',' or ')' in the arguments");
    }
  }

  bool call(Node* out, std::string name) {
    out->kind = Node::Kind::kCall;
    out->text = std::move(name);
    return arguments(&out->children);
  }

  bool query(Node* out, std::string agg, bool hasArg, std::string arg, std::string metric) {
    out->kind = Node::Kind::kQuery;
    out->aggregator = std::move(agg);
    out->hasAggregatorArg = hasArg;
    out->aggregatorArg = std::move(arg);
    out->text = std::move(metric);
    ws();
    if (!at('{')) return fail("expected '{' after the metric name");
    ++i_;
    if (!filterList(&out->filter, '}')) return false;
    ++i_;
    for (;;) {
      const size_t save = i_;
      ws();
      if (!out->hasBy && s_.substr(i_).starts_with("by") &&
          (i_ + 2 >= s_.size() || !isWordChar(s_[i_ + 2]))) {
        i_ += 2;
        ws();
        if (!at('{')) {
          i_ = save;
          break;
        }
        ++i_;
        out->hasBy = true;
        out->byAt = out->children.size();
        if (!byList(&out->by)) return false;
        continue;
      }
      if (at('.') && i_ + 1 < s_.size() && isWordStart(s_[i_ + 1])) {
        ++i_;
        Node m;
        m.kind = Node::Kind::kCall;
        m.text = word();
        ws();
        if (!at('(')) return fail("expected '(' after ." + m.text);
        if (!arguments(&m.children)) return false;
        out->children.push_back(std::move(m));
        continue;
      }
      i_ = save;
      break;
    }
    return true;
  }

  bool byList(std::vector<std::string>* out) {
    for (;;) {
      ws();
      const size_t start = i_;
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != '{') ++i_;
      std::string_view tag = s_.substr(start, i_ - start);
      while (!tag.empty() && isSpace(tag.back())) tag.remove_suffix(1);
      if (i_ >= s_.size() || at('{')) return fail("expected '}' after the group-by tags");
      if (!(tag.empty() && out->empty() && at('}'))) out->emplace_back(tag);
      if (at('}')) {
        ++i_;
        return true;
      }
      ++i_;
    }
  }

  bool keyword(std::string_view kw, std::string* written) {
    if (i_ + kw.size() > s_.size() || !equalFold(s_.substr(i_, kw.size()), kw)) return false;
    const size_t after = i_ + kw.size();
    if (after < s_.size() && !isSpace(s_[after]) && s_[after] != '(') return false;
    *written = std::string(s_.substr(i_, kw.size()));
    i_ = after;
    return true;
  }

  bool filterOr(Filter* out) {
    Depth d(this);
    if (!d.ok) return false;
    Filter lhs;
    if (!filterAnd(&lhs)) return false;
    for (;;) {
      ws();
      std::string op;
      if (!keyword("OR", &op)) break;
      Filter rhs;
      if (!filterAnd(&rhs)) return false;
      lhs = combine(Filter::Kind::kOr, std::move(op), std::move(lhs), std::move(rhs));
    }
    *out = std::move(lhs);
    return true;
  }

  bool filterAnd(Filter* out) {
    Filter lhs;
    if (!filterNot(&lhs)) return false;
    for (;;) {
      ws();
      std::string op;
      if (!keyword("AND", &op)) break;
      Filter rhs;
      if (!filterNot(&rhs)) return false;
      lhs = combine(Filter::Kind::kAnd, std::move(op), std::move(lhs), std::move(rhs));
    }
    *out = std::move(lhs);
    return true;
  }

  static Filter combine(Filter::Kind kind, std::string op, Filter lhs, Filter rhs) {
    Filter f;
    f.kind = kind;
    f.op = std::move(op);
    f.children.push_back(std::move(lhs));
    f.children.push_back(std::move(rhs));
    return f;
  }

  bool filterNot(Filter* out) {
    Depth d(this);
    if (!d.ok) return false;
    ws();
    std::string op;
    if (keyword("NOT", &op)) {
      Filter inner;
      if (!filterNot(&inner)) return false;
      out->kind = Filter::Kind::kNot;
      out->op = std::move(op);
      out->children.push_back(std::move(inner));
      return true;
    }
    if (at('(')) {
      ++i_;
      Filter inner;
      if (!filterList(&inner, ')')) return false;
      ++i_;
      out->kind = Filter::Kind::kGroup;
      out->children.push_back(std::move(inner));
      return true;
    }
    const size_t start = i_;
    while (i_ < s_.size() && isTermChar(s_[i_])) ++i_;
    if (i_ == start) {
      if (i_ >= s_.size()) return fail("expected '}'");
      return fail(std::string("unexpected '") + s_[i_] + "' in the filter");
    }
    std::string term(s_.substr(start, i_ - start));
    const size_t save = i_;
    ws();
    std::string notWord;
    op.clear();
    if (keyword("NOT", &notWord)) {
      ws();
      if (!keyword("IN", &op)) {
        i_ = save;
        op.clear();
      } else {
        op = notWord + " " + op;
      }
    } else if (!keyword("IN", &op)) {
      i_ = save;
    }
    if (op.empty()) {
      out->kind = Filter::Kind::kTerm;
      out->text = std::move(term);
      return true;
    }
    out->kind = Filter::Kind::kIn;
    out->op = std::move(op);
    out->key = std::move(term);
    if (!expect('(')) return false;
    for (;;) {
      ws();
      const size_t vs = i_;
      while (i_ < s_.size() && isTermChar(s_[i_])) ++i_;
      if (i_ == vs) return fail("expected a value in the IN list");
      out->values.emplace_back(s_.substr(vs, i_ - vs));
      ws();
      if (at(',')) {
        ++i_;
        continue;
      }
      if (at(')')) {
        ++i_;
        return true;
      }
      return fail("expected ',' or ')' in the IN list");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  std::optional<Status> err_;
};

}  // namespace

StatusOr<Node> Parse(std::string_view text) {
  Parser p(text);
  Node n;
  if (!p.expression(&n)) return p.error();
  if (p.atComma()) {
    // A classic request's several queries, one line each.
    Node list;
    list.kind = Node::Kind::kList;
    list.children.push_back(std::move(n));
    while (p.atComma()) {
      p.skip();
      Node next;
      if (!p.expression(&next)) return p.error();
      list.children.push_back(std::move(next));
    }
    n = std::move(list);
  }
  if (!p.end()) return p.error();
  return n;
}

StatusOr<Filter> ParseFilter(std::string_view text) {
  const std::string braced = std::string(text) + "}";
  Parser p(braced);
  Filter f;
  if (!p.filterList(&f, '}') || !p.closeThenEnd()) return p.error();
  return f;
}

StatusOr<Monitor> ParseMonitor(std::string_view text) {
  Parser p(text);
  Monitor m;
  if (!p.monitor(&m)) return p.error();
  return m;
}

}  // namespace dashlift::ddquery
