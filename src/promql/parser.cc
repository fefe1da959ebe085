#include "promql/parser.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <re2/re2.h>

#include "promql/functions.h"
#include "promql/grafana_vars.h"
#include "promql/simple_regex.h"

namespace dashlift::promql {

std::string_view TypeName(ValueType t) {
  switch (t) {
    case ValueType::kScalar: return "scalar";
    case ValueType::kVector: return "instant vector";
    case ValueType::kMatrix: return "range vector";
    case ValueType::kString: return "string";
  }
  return "?";
}

namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 400;

enum class Tok {
  kEnd,
  kIdent,        // a name without ':'
  kMetricIdent,  // a name with ':'
  kKeyword,      // text is lower case
  kNumber,
  kDuration,
  kString,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kLBracket,
  kRBracket,
  kComma,
  kColon,
  kAt,
  kOp,     // + - * / % ^ == != < <= > >=
  kEql,    // =
  kRegex,  // =~ !~
};

struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;
  std::string_view text;  // into the text being parsed, or a keyword of the tables below
};

struct Failure {
  size_t pos;
  std::string message;
};

constexpr std::array<std::string_view, 12> kAggregators = {
    "sum", "avg", "count", "min", "max", "group", "stddev", "stdvar", "topk", "bottomk",
    "count_values", "quantile"};
constexpr std::array<std::string_view, 14> kKeywords = {
    "and",        "or",          "unless", "atan2", "by",     "without", "on",
    "ignoring",   "group_left",  "group_right", "bool", "offset", "start", "end"};

bool isAggregator(std::string_view w) {
  for (std::string_view a : kAggregators) {
    if (a == w) return true;
  }
  return false;
}

// Case-insensitive equality with a lower-case word.
bool equalsLower(std::string_view s, std::string_view low) {
  if (s.size() != low.size()) return false;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != low[k]) return false;
  }
  return true;
}

// The keyword w is, whatever its case, as the tables spell it; empty if none.
// Every identifier is looked up: only the words of its length are compared.
std::string_view keywordOf(std::string_view w) {
  static const std::array<std::vector<std::string_view>, 13> kByLength = [] {
    std::array<std::vector<std::string_view>, 13> t;
    for (std::string_view a : kAggregators) t[a.size()].push_back(a);
    for (std::string_view k : kKeywords) t[k.size()].push_back(k);
    return t;
  }();
  if (w.size() >= kByLength.size()) return {};
  for (std::string_view k : kByLength[w.size()]) {
    if (equalsLower(w, k)) return k;
  }
  return {};
}

// Tables: the lexer asks these of nearly every byte.
enum : uint8_t { kDigitByte = 1, kAlphaByte = 2 };
constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') t[static_cast<size_t>(c)] = kDigitByte;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') t[static_cast<size_t>(c)] = kAlphaByte;
  }
  return t;
}();
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return kByteClass[static_cast<unsigned char>(c)] == kAlphaByte; }
bool isAlnum(char c) { return kByteClass[static_cast<unsigned char>(c)] != 0; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string show(std::string_view s) {
  std::string out = "\"";
  for (char c : s.substr(0, 40)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> Run() {
    out_.reserve(s_.size() / 2 + 2);
    while (true) {
      if (braces_) {
        lexInsideBraces();
      } else {
        if (!lexStatement()) break;
      }
    }
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(size_t pos, std::string msg) { throw Failure{pos, std::move(msg)}; }
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool atEnd() const { return i_ >= s_.size(); }
  void emit(Tok k, size_t start) { out_.push_back({k, start, std::string_view(s_.data() + start, i_ - start)}); }
  // The byte at i_ if it is one of set (a few bytes, compared one by one:
  // the lexer asks this of most bytes).
  template <typename Pred>
  bool acceptIf(Pred in) {
    if (!atEnd() && in(s_[i_])) {
      ++i_;
      return true;
    }
    return false;
  }
  bool accept(char a) {
    return acceptIf([a](char c) { return c == a; });
  }
  template <typename Pred>
  void acceptRunIf(Pred in) {
    while (acceptIf(in)) {
    }
  }

  // The number rules of the Prometheus lexer: digits, hex after 0x, a
  // fraction and an exponent, not followed by a letter or digit.
  bool scanNumber() {
    bool hex = false;
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      i_ += 2;
      hex = true;
    }
    const auto digit = [hex](char c) { return hex ? isHex(c) : isDigit(c); };
    acceptRunIf(digit);
    if (accept('.')) acceptRunIf(digit);
    if (acceptIf([](char c) { return c == 'e' || c == 'E'; })) {
      acceptIf([](char c) { return c == '+' || c == '-'; });
      acceptRunIf(isDigit);
    }
    return !isAlnum(peek());
  }

  bool acceptRemainingDuration() {
    if (!acceptIf([](char c) { return c == 's' || c == 'm' || c == 'h' || c == 'd' || c == 'w' || c == 'y'; })) {
      return false;
    }
    accept('s');
    while (acceptIf(isDigit)) {
      acceptRunIf(isDigit);
      if (!acceptIf([](char c) { return c == 's' || c == 'm' || c == 'h' || c == 'd' || c == 'w'; })) return false;
      accept('s');
    }
    return !isAlnum(peek());
  }

  void lexString(char quote) {
    const size_t start = i_;
    ++i_;
    if (quote == '`') {
      while (!atEnd() && s_[i_] != '`') ++i_;
      if (atEnd()) fail(start, "unterminated raw string");
      ++i_;
      emit(Tok::kString, start);
      return;
    }
    while (true) {
      if (atEnd()) fail(start, "unterminated quoted string");
      const char c = s_[i_];
      if (c == '\n') fail(start, "unterminated quoted string");
      if (c == quote) break;
      if (c == '\\') {
        ++i_;
        lexEscape(quote);
        continue;
      }
      ++i_;
    }
    ++i_;
    emit(Tok::kString, start);
  }

  void lexEscape(char quote) {
    const size_t at = i_ - 1;
    if (atEnd()) fail(at, "escape sequence not terminated");
    const char c = s_[i_++];
    int n = 0;
    int base = 0;
    uint32_t max = 0;
    switch (c) {
      case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\':
        return;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        --i_;
        n = 3, base = 8, max = 255;
        break;
      case 'x': n = 2, base = 16, max = 255; break;
      case 'u': n = 4, base = 16, max = 0x10FFFF; break;
      case 'U': n = 8, base = 16, max = 0x10FFFF; break;
      default:
        if (c == quote) return;
        fail(at, "unknown escape sequence");
    }
    uint32_t x = 0;
    for (int k = 0; k < n; ++k) {
      if (atEnd()) fail(at, "escape sequence not terminated");
      const char d = s_[i_];
      int v = 0;
      if (isDigit(d)) {
        v = d - '0';
      } else if (d >= 'a' && d <= 'f') {
        v = d - 'a' + 10;
      } else if (d >= 'A' && d <= 'F') {
        v = d - 'A' + 10;
      } else {
        v = 99;
      }
      if (v >= base) fail(i_, std::string("illegal character in escape sequence"));
      x = x * static_cast<uint32_t>(base) + static_cast<uint32_t>(v);
      ++i_;
    }
    if (x > max || (x >= 0xD800 && x < 0xE000)) fail(at, "escape sequence is an invalid Unicode code point");
  }

  void lexInsideBraces() {
    if (atEnd()) fail(i_, "unexpected end of input inside braces");
    const size_t start = i_;
    const char c = s_[i_];
    if (isSpace(c)) {
      ++i_;
    } else if (isAlpha(c)) {
      while (isAlnum(peek())) ++i_;
      emit(Tok::kIdent, start);
    } else if (c == ',') {
      ++i_;
      emit(Tok::kComma, start);
    } else if (c == '"' || c == '\'' || c == '`') {
      lexString(c);
    } else if (c == '=') {
      ++i_;
      if (peek() == '~') {
        ++i_;
        emit(Tok::kRegex, start);
      } else {
        emit(Tok::kEql, start);
      }
    } else if (c == '!') {
      ++i_;
      if (peek() == '~') {
        ++i_;
        emit(Tok::kRegex, start);
      } else if (peek() == '=') {
        ++i_;
        emit(Tok::kOp, start);
      } else {
        fail(start, "unexpected character in label matcher after '!'");
      }
    } else if (c == '{') {
      fail(start, "unexpected left brace inside braces");
    } else if (c == '}') {
      ++i_;
      emit(Tok::kRBrace, start);
      braces_ = false;
    } else {
      fail(start, "unexpected character inside braces: " + show(s_.substr(start, 1)));
    }
  }

  void lexDuration() {
    const size_t start = i_;
    if (scanNumber()) fail(start, "missing unit character in duration");
    if (!acceptRemainingDuration()) fail(start, "bad duration syntax: " + show(s_.substr(start, i_ - start)));
    emit(Tok::kDuration, start);
  }

  // One token outside braces; false at the end of input.
  bool lexStatement() {
    if (atEnd()) {
      if (brackets_) fail(i_, "unclosed left bracket");
      out_.push_back({Tok::kEnd, i_, ""});
      return false;
    }
    const size_t start = i_;
    const char c = s_[i_];
    if (isSpace(c)) {
      ++i_;
      return true;
    }
    if (c == '#') {
      while (!atEnd() && s_[i_] != '\n') ++i_;
      return true;
    }
    auto one = [&](Tok k) {
      ++i_;
      emit(k, start);
    };
    switch (c) {
      case ',': one(Tok::kComma); return true;
      case '(': one(Tok::kLParen); return true;
      case ')': one(Tok::kRParen); return true;
      case '{':
        one(Tok::kLBrace);
        braces_ = true;
        return true;
      case '}': fail(start, "unexpected right brace");
      case '[':
        if (brackets_) fail(start, "unexpected left bracket");
        one(Tok::kLBracket);
        brackets_ = true;
        colon_ = false;
        while (isSpace(peek())) ++i_;
        lexDuration();
        return true;
      case ']':
        if (!brackets_) fail(start, "unexpected right bracket");
        one(Tok::kRBracket);
        brackets_ = false;
        return true;
      case '@': one(Tok::kAt); return true;
      case '+': case '-': case '*': case '/': case '%': case '^': one(Tok::kOp); return true;
      case '=':
        ++i_;
        if (accept('=')) {
          emit(Tok::kOp, start);
        } else if (accept('~')) {
          emit(Tok::kRegex, start);
        } else {
          emit(Tok::kEql, start);
        }
        return true;
      case '!':
        ++i_;
        if (accept('=')) {
          emit(Tok::kOp, start);
        } else if (accept('~')) {
          emit(Tok::kRegex, start);
        } else {
          fail(start, "unexpected character after '!'");
        }
        return true;
      case '<': case '>':
        ++i_;
        accept('=');
        emit(Tok::kOp, start);
        return true;
      case '"': case '\'': case '`': lexString(c); return true;
      default: break;
    }
    if (isDigit(c) || (c == '.' && isDigit(peek(1)))) {
      if (scanNumber()) {
        emit(Tok::kNumber, start);
        return true;
      }
      if (acceptRemainingDuration()) {
        emit(Tok::kDuration, start);
        return true;
      }
      fail(start, "bad number or duration syntax: " + show(s_.substr(start, i_ - start + 1)));
    }
    // Inside brackets Prometheus takes any letter for the colon of a subquery.
    if (brackets_ && (c == ':' || isAlpha(c))) {
      if (colon_) fail(start, "unexpected colon " + show(s_.substr(start, 1)));
      one(Tok::kColon);
      colon_ = true;
      return true;
    }
    if (isAlpha(c) || c == ':') {
      while (isAlnum(peek()) || peek() == ':') ++i_;
      const std::string_view word = s_.substr(start, i_ - start);
      const std::string_view keyword = keywordOf(word);
      if (equalsLower(word, "inf") || equalsLower(word, "nan")) {
        emit(Tok::kNumber, start);
      } else if (!keyword.empty()) {
        out_.push_back({Tok::kKeyword, start, keyword});
      } else if (word.find(':') != std::string_view::npos) {
        emit(Tok::kMetricIdent, start);
      } else {
        emit(Tok::kIdent, start);
      }
      return true;
    }
    fail(start, "unexpected character: " + show(s_.substr(start, 1)));
  }

  std::string_view s_;
  size_t i_ = 0;
  bool braces_ = false;
  bool brackets_ = false;
  bool colon_ = false;
  std::vector<Token> out_;
};

// Go's strconv.ParseInt(s, 0, 64), then ParseFloat, as Prometheus reads numbers.
// The value only when out is set.
bool validNumber(std::string_view s, double* out) {
  if (equalsLower(s, "inf") || equalsLower(s, "nan")) {
    if (out != nullptr) *out = equalsLower(s, "inf") ? std::numeric_limits<double>::infinity() : std::nan("");
    return true;
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (size_t k = 2; k < s.size(); ++k) {
      if (!isHex(s[k])) return false;
    }
    if (out != nullptr) *out = std::strtod(std::string(s).c_str(), nullptr);
    return true;
  }
  if (s.size() > 1 && s[0] == '0' && s.find_first_not_of("01234567") == std::string_view::npos) {
    if (out != nullptr) *out = static_cast<double>(std::strtoull(std::string(s).c_str(), nullptr, 8));
    return true;
  }
  // A decimal float: digits, optional fraction, optional exponent with digits.
  size_t k = 0;
  auto digits = [&] {
    const size_t from = k;
    while (k < s.size() && isDigit(s[k])) ++k;
    return k - from;
  };
  if (digits() > 0) {
    if (k < s.size() && s[k] == '.') ++k;
    digits();
  } else {
    if (k >= s.size() || s[k] != '.') return false;
    ++k;
    if (digits() == 0) return false;
  }
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (digits() == 0) return false;
  }
  if (k != s.size()) return false;
  if (out != nullptr) *out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// Prometheus's model.ParseDuration, with its limits, in milliseconds: digits
// and a unit, at most once each, in the order y w d h m s ms.
std::optional<std::string> durationError(std::string_view s, int64_t* ms) {
  if (s == "0") {
    *ms = 0;
    return std::nullopt;
  }
  std::array<std::string_view, 7> parts;
  size_t k = 0;
  int last = -1;
  while (k < s.size()) {
    const size_t from = k;
    while (k < s.size() && isDigit(s[k])) ++k;
    if (k == from || k == s.size()) return "not a valid duration string: " + show(s);
    int unit = -1;
    switch (s[k]) {
      case 'y': unit = 0; break;
      case 'w': unit = 1; break;
      case 'd': unit = 2; break;
      case 'h': unit = 3; break;
      case 'm': unit = k + 1 < s.size() && s[k + 1] == 's' ? 6 : 4; break;
      case 's': unit = 5; break;
      default: break;
    }
    if (unit <= last) return "not a valid duration string: " + show(s);
    parts[static_cast<size_t>(unit)] = s.substr(from, k - from);
    k += unit == 6 ? 2 : 1;
    last = unit;
  }
  if (s.empty()) return "not a valid duration string: " + show(s);
  constexpr std::array<int64_t, 7> kUnitMs = {365LL * 24 * 3600 * 1000, 7LL * 24 * 3600 * 1000,
                                              24LL * 3600 * 1000, 3600LL * 1000, 60LL * 1000,
                                              1000, 1};
  // time.Duration counts nanoseconds in an int64.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1000000;
  __int128 total = 0;
  for (size_t p = 0; p < parts.size(); ++p) {
    if (parts[p].empty()) continue;
    if (parts[p].size() > 19) return "duration out of range";
    uint64_t n = 0;
    for (char d : parts[p]) n = n * 10 + static_cast<uint64_t>(d - '0');
    total += static_cast<__int128>(n) * kUnitMs[p];
    if (total > kMaxMs) return "duration out of range";
  }
  *ms = static_cast<int64_t>(total);
  return std::nullopt;
}

bool isComparison(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}
bool isSetOp(std::string_view op) { return op == "and" || op == "or" || op == "unless"; }

int precedence(const Token& t) {
  if (t.kind == Tok::kKeyword) {
    if (t.text == "or") return 1;
    if (t.text == "and" || t.text == "unless") return 2;
    if (t.text == "atan2") return 5;
    return 0;
  }
  if (t.kind != Tok::kOp) return 0;
  if (isComparison(t.text)) return 3;
  if (t.text == "+" || t.text == "-") return 4;
  if (t.text == "*" || t.text == "/" || t.text == "%") return 5;
  if (t.text == "^") return 6;
  return 0;
}
constexpr int kPowPrec = 6;

std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::kEnd: return "end of input";
    case Tok::kString: return "string " + std::string(t.text);
    case Tok::kNumber: return "number " + show(t.text);
    case Tok::kDuration: return "duration " + show(t.text);
    case Tok::kIdent:
    case Tok::kMetricIdent: return "identifier " + show(t.text);
    case Tok::kKeyword: return show(t.text);
    default: return show(t.text);
  }
}

bool hasRegexSyntax(std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$':
        return true;
      default: break;
    }
  }
  return false;
}

class Parser {
 public:
  // Without names the tree has only what the type rules read (a check):
  // no names and no children.
  Parser(std::vector<Token> toks, bool names) : t_(std::move(toks)), names_(names) {}

  std::unique_ptr<Node> Run() {
    if (cur().kind == Tok::kEnd) fail(cur().pos, "no expression found in input");
    std::unique_ptr<Node> n = expr(0);
    if (cur().kind != Tok::kEnd) {
      if (cur().kind == Tok::kRParen) fail(cur().pos, "unexpected right parenthesis \")\"");
      fail(cur().pos, "unexpected " + describe(cur()) + ", expected an operator or end of input");
    }
    return n;
  }

 private:
  [[noreturn]] void fail(size_t pos, std::string msg) { throw Failure{pos, std::move(msg)}; }
  const Token& cur() const { return t_[i_]; }
  const Token& at(size_t k) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  Token take() {
    Token t = t_[i_];
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  bool isKw(std::string_view w) const { return cur().kind == Tok::kKeyword && cur().text == w; }
  void expect(Tok k, std::string_view what, std::string_view context) {
    if (cur().kind != k) {
      fail(cur().pos, "unexpected " + describe(cur()) + " in " + std::string(context) + ", expected " +
                          std::string(what));
    }
    take();
  }

  // A check reads a node's children only while it builds the node: they go
  // at once, and the next node reuses their memory.
  void adopt(Node& parent, std::unique_ptr<Node> child) {
    if (names_) parent.args.push_back(std::move(child));
  }

  std::unique_ptr<Node> make(Node::Kind k, ValueType type, size_t pos, std::string_view name = {}) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->type = type;
    n->pos = pos;
    if (names_) n->name = name;
    return n;
  }

  void expectType(const Node& n, ValueType want, std::string_view context) {
    if (n.type != want) {
      fail(n.pos, "expected type " + std::string(TypeName(want)) + " in " + std::string(context) +
                      ", got " + std::string(TypeName(n.type)));
    }
  }

  struct Depth {
    explicit Depth(Parser* p) : p(p) {
      if (++p->depth_ > kMaxDepth) p->fail(p->cur().pos, "expression nested too deeply");
    }
    ~Depth() { --p->depth_; }
    Parser* p;
  };

  std::unique_ptr<Node> expr(int minPrec) {
    Depth d(this);
    std::unique_ptr<Node> lhs = unary();
    while (true) {
      const Token op = cur();
      const int p = precedence(op);
      if (p == 0 || p < minPrec) break;
      take();
      lhs = binary(std::move(lhs), op, p);
    }
    return lhs;
  }

  // Grouping labels: "(" [label {"," label} [","]] ")".
  std::vector<std::string_view> labels(std::string_view context) {
    std::vector<std::string_view> out;
    expect(Tok::kLParen, "\"(\"", context);
    while (cur().kind != Tok::kRParen) {
      const Token& t = cur();
      // Every keyword but "without" is also a label name.
      if (t.kind == Tok::kIdent || (t.kind == Tok::kKeyword && t.text != "without")) {
        out.push_back(t.text);
        take();
      } else if (t.kind == Tok::kMetricIdent) {
        fail(t.pos, "unexpected identifier " + show(t.text) + " in " + std::string(context) +
                        ", expected label");
      } else {
        fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context) + ", expected label");
      }
      if (cur().kind == Tok::kComma) {
        take();
      } else if (cur().kind != Tok::kRParen) {
        fail(cur().pos, "unexpected " + describe(cur()) + " in " + std::string(context) +
                            ", expected \",\" or \")\"");
      }
    }
    take();
    return out;
  }

  std::unique_ptr<Node> binary(std::unique_ptr<Node> lhs, const Token& op, int prec) {
    bool returnBool = false;
    bool on = false;
    bool matching = false;
    bool grouping = false;
    std::vector<std::string_view> matchLabels;
    std::vector<std::string_view> include;
    if (isKw("bool")) {
      returnBool = true;
      take();
    }
    if (isKw("on") || isKw("ignoring")) {
      on = isKw("on");
      take();
      matching = true;
      matchLabels = labels("grouping opts");
      if (isKw("group_left") || isKw("group_right")) {
        take();
        grouping = true;
        if (cur().kind == Tok::kLParen) include = labels("grouping opts");
      }
    }
    std::unique_ptr<Node> rhs = expr(prec == kPowPrec ? prec : prec + 1);
    const std::string_view name = op.text;
    if (returnBool && !isComparison(name)) {
      fail(op.pos, "bool modifier can only be used on comparison operators");
    }
    if (isComparison(name) && !returnBool && lhs->type == ValueType::kScalar &&
        rhs->type == ValueType::kScalar) {
      fail(op.pos, "comparisons between scalars must use BOOL modifier");
    }
    if (on) {
      for (std::string_view l : matchLabels) {
        for (std::string_view g : include) {
          if (l == g) fail(op.pos, "label " + show(l) + " must not occur in ON and GROUP clause at once");
        }
      }
    }
    for (const Node* side : {lhs.get(), rhs.get()}) {
      if (side->type != ValueType::kScalar && side->type != ValueType::kVector) {
        fail(side->pos, "binary expression must contain only scalar and instant vector types");
      }
    }
    const bool vectors = lhs->type == ValueType::kVector && rhs->type == ValueType::kVector;
    if (!vectors) {
      if (matching && !matchLabels.empty()) {
        fail(op.pos, "vector matching only allowed between instant vectors");
      }
    } else if (isSetOp(name) && grouping) {
      fail(op.pos, "no grouping allowed for " + show(name) + " operation");
    }
    if ((lhs->type == ValueType::kScalar || rhs->type == ValueType::kScalar) && isSetOp(name)) {
      fail(op.pos, "set operator " + show(name) + " not allowed in binary scalar expression");
    }
    auto n = make(Node::Kind::kBinary, vectors || lhs->type == ValueType::kVector ||
                                               rhs->type == ValueType::kVector
                                           ? ValueType::kVector
                                           : ValueType::kScalar,
                  lhs->pos, name);
    if (names_) n->args.reserve(2);
    adopt(*n, std::move(lhs));
    adopt(*n, std::move(rhs));
    return n;
  }

  std::unique_ptr<Node> unary() {
    if (cur().kind == Tok::kOp && (cur().text == "+" || cur().text == "-")) {
      Depth d(this);
      const Token op = take();
      std::unique_ptr<Node> operand = expr(kPowPrec);
      if (operand->kind == Node::Kind::kNumber) {
        operand->pos = op.pos;
        return operand;
      }
      if (operand->type != ValueType::kScalar && operand->type != ValueType::kVector) {
        fail(operand->pos, "unary expression only allowed on expressions of type scalar or instant vector");
      }
      auto n = make(Node::Kind::kUnary, operand->type, op.pos, op.text);
      adopt(*n, std::move(operand));
      return n;
    }
    return postfix(primary());
  }

  std::unique_ptr<Node> postfix(std::unique_ptr<Node> n) {
    while (true) {
      if (cur().kind == Tok::kLBracket) {
        n = range(std::move(n));
      } else if (isKw("offset")) {
        offset(*n);
      } else if (cur().kind == Tok::kAt) {
        atModifier(*n);
      } else {
        return n;
      }
    }
  }

  int64_t duration(std::string_view context) {
    const Token& t = cur();
    if (t.kind != Tok::kDuration) {
      fail(t.pos, "unexpected " + describe(t) + " in " + std::string(context) + ", expected duration");
    }
    int64_t ms = 0;
    if (std::optional<std::string> err = durationError(t.text, &ms)) fail(t.pos, *err);
    if (ms == 0) fail(t.pos, "duration must be greater than 0");
    take();
    return ms;
  }

  std::unique_ptr<Node> range(std::unique_ptr<Node> inner) {
    const size_t bracket = cur().pos;
    take();
    duration("range");
    if (cur().kind == Tok::kColon) {
      take();
      if (cur().kind == Tok::kDuration) duration("subquery");
      expect(Tok::kRBracket, "\"]\"", "subquery selector");
      if (inner->type != ValueType::kVector) {
        fail(inner->pos, "subquery is only allowed on instant vector, got " +
                             std::string(TypeName(inner->type)) + " instead");
      }
      auto n = make(Node::Kind::kSubquery, ValueType::kMatrix, inner->pos);
      adopt(*n, std::move(inner));
      return n;
    }
    expect(Tok::kRBracket, "\"]\" or \":\"", "range selector");
    if (inner->kind != Node::Kind::kVectorSelector) {
      fail(bracket, "ranges only allowed for vector selectors");
    }
    if (inner->hasOffset) fail(bracket, "no offset modifiers allowed before range");
    if (inner->hasAt) fail(bracket, "no @ modifiers allowed before range");
    auto n = make(Node::Kind::kMatrixSelector, ValueType::kMatrix, inner->pos);
    adopt(*n, std::move(inner));
    return n;
  }

  bool modifiable(const Node& n) const {
    return n.kind == Node::Kind::kVectorSelector || n.kind == Node::Kind::kMatrixSelector ||
           n.kind == Node::Kind::kSubquery;
  }

  void offset(Node& n) {
    const size_t pos = cur().pos;
    take();
    if (cur().kind == Tok::kOp && cur().text == "-") take();
    duration("offset");
    if (!modifiable(n)) {
      fail(pos, "offset modifier must be preceded by an instant vector selector or range vector "
                "selector or a subquery");
    }
    if (n.hasOffset) fail(pos, "offset may not be set multiple times");
    n.hasOffset = true;
  }

  void atModifier(Node& n) {
    const size_t pos = cur().pos;
    take();
    if (isKw("start") || isKw("end")) {
      take();
      expect(Tok::kLParen, "\"(\"", "@ modifier");
      expect(Tok::kRParen, "\")\"", "@ modifier");
    } else {
      bool neg = false;
      if (cur().kind == Tok::kOp && (cur().text == "-" || cur().text == "+")) {
        neg = cur().text == "-";
        take();
      }
      if (cur().kind != Tok::kNumber) {
        fail(cur().pos, "unexpected " + describe(cur()) + " in @, expected timestamp");
      }
      double v = 0;
      if (!validNumber(cur().text, &v)) fail(cur().pos, "bad number " + show(cur().text));
      if (neg) v = -v;
      // Milliseconds must fit an int64.
      if (std::isnan(v) || std::isinf(v) || v >= 9223372036854775.807 || v <= -9223372036854775.808) {
        fail(cur().pos, "timestamp out of bounds for @ modifier: " + std::string(cur().text));
      }
      take();
    }
    if (!modifiable(n)) {
      fail(pos, "@ modifier must be preceded by an instant vector selector or range vector selector "
                "or a subquery");
    }
    if (n.hasAt) fail(pos, "@ <timestamp> may not be set multiple times");
    n.hasAt = true;
  }

  std::vector<std::unique_ptr<Node>> callArgs(std::string_view context) {
    std::vector<std::unique_ptr<Node>> args;
    expect(Tok::kLParen, "\"(\"", context);
    while (cur().kind != Tok::kRParen) {
      args.push_back(expr(0));
      if (cur().kind == Tok::kComma) {
        take();
        if (cur().kind == Tok::kRParen) fail(cur().pos, "trailing commas not allowed in function call args");
      } else if (cur().kind != Tok::kRParen) {
        fail(cur().pos, "unexpected " + describe(cur()) + " in " + std::string(context) +
                            ", expected \",\" or \")\"");
      }
    }
    take();
    return args;
  }

  std::unique_ptr<Node> aggregate() {
    const Token op = take();
    std::string_view ctx = "aggregation";
    bool modifier = false;
    if (isKw("by") || isKw("without")) {
      take();
      labels("grouping opts");
      modifier = true;
    }
    if (cur().kind != Tok::kLParen) {
      fail(cur().pos, "unexpected " + describe(cur()) + " in aggregation, expected \"(\"");
    }
    std::vector<std::unique_ptr<Node>> args = callArgs(ctx);
    if (!modifier && (isKw("by") || isKw("without"))) {
      take();
      labels("grouping opts");
    }
    const bool param = op.text == "topk" || op.text == "bottomk" || op.text == "quantile" ||
                       op.text == "count_values";
    if (args.empty()) fail(op.pos, "no arguments for aggregate expression provided");
    const size_t want = param ? 2 : 1;
    if (args.size() != want) {
      fail(op.pos, "wrong number of arguments for aggregate expression provided, expected " +
                       std::to_string(want) + ", got " + std::to_string(args.size()));
    }
    expectType(*args.back(), ValueType::kVector, "aggregation expression");
    if (param) {
      expectType(*args.front(), op.text == "count_values" ? ValueType::kString : ValueType::kScalar,
                 "aggregation parameter");
    }
    auto n = make(Node::Kind::kAggregate, ValueType::kVector, op.pos, op.text);
    if (names_) n->args = std::move(args);
    return n;
  }

  std::unique_ptr<Node> call() {
    const Token name = take();
    const Function* fn = FindFunction(name.text);
    if (fn == nullptr) fail(name.pos, "unknown function with name " + show(name.text));
    std::vector<std::unique_ptr<Node>> args = callArgs("function call");
    const size_t nargs = fn->args.size();
    // Only an error message quotes the name.
    auto quotedName = [&] { return show(fn->name); };
    if (fn->variadic == 0) {
      if (nargs != args.size()) {
        fail(name.pos, "expected " + std::to_string(nargs) + " argument(s) in call to " + quotedName() +
                           ", got " + std::to_string(args.size()));
      }
    } else {
      const size_t na = nargs - 1;
      if (na > args.size()) {
        fail(name.pos, "expected at least " + std::to_string(na) + " argument(s) in call to " +
                           quotedName() + ", got " + std::to_string(args.size()));
      }
      if (fn->variadic > 0 && na + static_cast<size_t>(fn->variadic) < args.size()) {
        fail(name.pos, "expected at most " + std::to_string(na + fn->variadic) +
                           " argument(s) in call to " + quotedName() + ", got " +
                           std::to_string(args.size()));
      }
    }
    for (size_t k = 0; k < args.size(); ++k) {
      size_t j = k;
      if (j >= nargs) {
        if (fn->variadic != -1) break;
        j = nargs - 1;
      }
      if (args[k]->type != fn->args[j]) expectType(*args[k], fn->args[j], "call to function " + quotedName());
    }
    auto n = make(Node::Kind::kCall, fn->returns, name.pos, name.text);
    if (names_) n->args = std::move(args);
    return n;
  }

  // {matchers} after an optional metric name.
  std::unique_ptr<Node> selector(const Token* metric, size_t pos) {
    bool nonEmpty = false;
    std::string nameFromMatcher;
    if (metric != nullptr) nonEmpty = true;
    if (cur().kind == Tok::kLBrace) {
      take();
      while (cur().kind != Tok::kRBrace) {
        const Token label = cur();
        if (label.kind != Tok::kIdent) {
          fail(label.pos, "unexpected " + describe(label) + " in label matching, expected identifier or \"}\"");
        }
        take();
        const Token op = cur();
        if (op.kind != Tok::kEql && op.kind != Tok::kRegex && !(op.kind == Tok::kOp && op.text == "!=")) {
          fail(op.pos, "unexpected " + describe(op) + " in label matching, expected label matching operator");
        }
        take();
        const Token value = cur();
        if (value.kind != Tok::kString) {
          fail(value.pos, "unexpected " + describe(value) + " in label matching, expected string");
        }
        take();
        // Most values have no escape: the text between the quotes as it is.
        std::string unescaped;
        std::string_view v;
        if (value.text.size() >= 2 &&
            (value.text.front() == '`' || value.text.find('\\') == std::string_view::npos)) {
          v = value.text.substr(1, value.text.size() - 2);
        } else {
          unescaped = unquote(value.text);
          v = unescaped;
        }
        const bool regex = op.kind == Tok::kRegex;
        bool matchesEmpty = false;
        if (regex && !hasRegexSyntax(v)) {
          // A plain word: a valid regex that matches only itself. Compiling
          // one costs more than the rest of a check.
          matchesEmpty = v.empty() != (op.text == "!~");
        } else if (regex && (v == ".*" || v == ".+")) {
          matchesEmpty = (v == ".*") != (op.text == "!~");
        } else if (const std::optional<bool> simple = regex ? SimpleRegexMatchesEmpty(v) : std::nullopt) {
          matchesEmpty = *simple != (op.text == "!~");
        } else if (regex) {
          RE2::Options opts;
          opts.set_log_errors(false);
          RE2 re("^(?:" + std::string(v) + ")$", opts);
          if (!re.ok()) fail(value.pos, "error parsing regexp: " + re.error());
          // Go's regexp has no \C (any byte); RE2 has.
          for (size_t k = 0; k + 1 < v.size(); ++k) {
            if (v[k] == '\\') {
              if (v[k + 1] == 'C') fail(value.pos, "error parsing regexp: invalid escape sequence: `\\C`");
              ++k;
            }
          }
          matchesEmpty = RE2::FullMatch("", re);
          if (op.text == "!~") matchesEmpty = !matchesEmpty;
        } else {
          matchesEmpty = v.empty();
          if (op.text == "!=") matchesEmpty = !matchesEmpty;
        }
        if (!matchesEmpty) nonEmpty = true;
        if (label.text == "__name__") {
          if (metric != nullptr) {
            fail(label.pos, "metric name must not be set twice: " + show(metric->text) + " or " + show(v));
          }
        }
        if (cur().kind == Tok::kComma) {
          take();
        } else if (cur().kind != Tok::kRBrace) {
          fail(cur().pos, "unexpected " + describe(cur()) + " in label matching, expected \",\" or \"}\"");
        }
      }
      take();
    }
    if (!nonEmpty) fail(pos, "vector selector must contain at least one non-empty matcher");
    return make(Node::Kind::kVectorSelector, ValueType::kVector, pos,
                metric ? metric->text : std::string_view());
  }

  // The value of a string token (its escapes were checked by the lexer).
  static std::string unquote(std::string_view raw) {
    if (raw.size() < 2) return "";
    const char q = raw.front();
    std::string_view body = raw.substr(1, raw.size() - 2);
    if (q == '`') return std::string(body);
    std::string out;
    for (size_t k = 0; k < body.size(); ++k) {
      if (body[k] != '\\' || k + 1 >= body.size()) {
        out.push_back(body[k]);
        continue;
      }
      const char e = body[++k];
      auto hex = [&](size_t n, int base) {
        uint32_t x = 0;
        for (size_t j = 0; j < n && k + 1 < body.size(); ++j) {
          const char d = body[++k];
          x = x * base + static_cast<uint32_t>(isDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
        }
        return x;
      };
      uint32_t cp = 0;
      switch (e) {
        case 'a': out.push_back('\a'); continue;
        case 'b': out.push_back('\b'); continue;
        case 'f': out.push_back('\f'); continue;
        case 'n': out.push_back('\n'); continue;
        case 'r': out.push_back('\r'); continue;
        case 't': out.push_back('\t'); continue;
        case 'v': out.push_back('\v'); continue;
        case 'x': out.push_back(static_cast<char>(hex(2, 16))); continue;
        case 'u': cp = hex(4, 16); break;
        case 'U': cp = hex(8, 16); break;
        default:
          if (e >= '0' && e <= '7') {
            --k;
            out.push_back(static_cast<char>(hex(3, 8)));
          } else {
            out.push_back(e);
          }
          continue;
      }
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      }
    }
    return out;
  }

  std::unique_ptr<Node> primary() {
    Depth d(this);
    const Token& t = cur();
    switch (t.kind) {
      case Tok::kNumber: {
        if (!validNumber(t.text, nullptr)) fail(t.pos, "bad number " + show(t.text));
        auto n = make(Node::Kind::kNumber, ValueType::kScalar, t.pos, t.text);
        take();
        return n;
      }
      case Tok::kString: {
        auto n = make(Node::Kind::kString, ValueType::kString, t.pos);
        take();
        return n;
      }
      case Tok::kLParen: {
        const size_t pos = t.pos;
        take();
        std::unique_ptr<Node> inner = expr(0);
        if (cur().kind != Tok::kRParen) {
          fail(cur().pos, "unexpected " + describe(cur()) + ", expected \")\"");
        }
        take();
        auto n = make(Node::Kind::kParen, inner->type, pos);
        adopt(*n, std::move(inner));
        return n;
      }
      case Tok::kLBrace: return selector(nullptr, t.pos);
      case Tok::kIdent:
        if (at(1).kind == Tok::kLParen) return call();
        [[fallthrough]];
      case Tok::kMetricIdent: {
        const Token name = take();
        return selector(&name, name.pos);
      }
      case Tok::kKeyword: {
        if (isAggregator(t.text)) {
          const Token& next = at(1);
          if (next.kind == Tok::kLParen ||
              (next.kind == Tok::kKeyword && (next.text == "by" || next.text == "without"))) {
            return aggregate();
          }
        }
        if (isAggregator(t.text) || t.text == "by" || t.text == "without" || t.text == "and" ||
            t.text == "or" || t.text == "unless" || t.text == "offset" || t.text == "start" ||
            t.text == "end") {
          const Token name = take();
          return selector(&name, name.pos);
        }
        fail(t.pos, "unexpected " + describe(t));
      }
      default:
        break;
    }
    if (t.kind == Tok::kRParen) fail(t.pos, "unexpected right parenthesis \")\"");
    if (t.kind == Tok::kEnd) fail(t.pos, "unexpected end of input");
    fail(t.pos, "unexpected " + describe(t) + ", expected an expression");
  }

  std::vector<Token> t_;
  bool names_ = true;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

namespace {

ParseResult parse(std::string_view text, bool names) {
  ParseResult r;
  try {
    std::vector<Token> toks = Lexer(text).Run();
    r.root = Parser(std::move(toks), names).Run();
  } catch (const Failure& f) {
    r.root.reset();
    r.error = Error{f.pos, f.message};
  }
  return r;
}

}  // namespace

ParseResult Parse(std::string_view text) { return parse(text, true); }

std::optional<Error> Check(std::string_view query) {
  // Most queries have no variable: no copy to parse.
  if (query.find('$') == std::string_view::npos && query.find("[[") == std::string_view::npos) {
    ParseResult r = parse(query, false);
    if (!r.error) return std::nullopt;
    return *r.error;
  }
  const Substituted s = SubstituteGrafanaVariables(query);
  ParseResult r = parse(s.text, false);
  if (!r.error) return std::nullopt;
  Error e = *r.error;
  e.pos = s.OriginOf(e.pos);
  return e;
}

}  // namespace dashlift::promql
