/*
 * Turns LogQL text into a tree of nodes, or into one error with its byte offset. Lexer cuts the
 * text into tokens up to a closing kEnd token, and Parser then walks them by recursive descent,
 * with precedence climbing for binary operators. Either one stops at its first problem by throwing
 * Failure, which Parse turns into the result's error. The tree keeps metric structure only:
 * matchers, pipeline stages, ranges and groupings are checked as they are read and then dropped.
 * Check replaces Grafana variables before parsing and maps the error position back to the query as
 * written.
 */
#include "logql/parser.h"

#include <array>

#include <re2/re2.h>

#include "promql/grafana_vars.h"
#include "promql/simple_regex.h"

namespace dashlift::logql {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 400;

// kOp covers the punctuation operators only. Words such as and, or, by and offset stay kIdent, and
// the parser tells them apart by their text, so a keyword can still serve as a label name where a
// name is expected.
enum class Tok {
  kEnd,
  kIdent,
  kString,
  kNumber,
  kDuration,
  kBytes,
  kRange,  // [5m], the whole bracket
  kOp,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kComma,
  kFlag,  // --strict
};

// pos is a byte offset into the lexed text. The text is an owned copy and not always the exact
// source: strings keep their quotes and escapes, a range loses its brackets, and a keyword may
// have been put in lower case.
struct Token {
  Tok kind = Tok::kEnd;
  size_t pos = 0;
  std::string text;
};

// Thrown by the fail methods of Lexer and Parser and caught in Parse. It does not derive from
// std::exception, so a handler for that type would miss it.
struct Failure {
  size_t pos;
  std::string message;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The underscore counts as a letter, so it can begin a name. The tests are plain ASCII ranges and
// do not depend on the locale.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Quotes a piece of the query for a message. It is cut to 40 bytes and newlines become spaces, so
// a long query spread over lines does not flood or split the message.
std::string show(std::string_view s) {
  std::string out = "\"";
  for (char c : s.substr(0, 40)) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c == '\n' ? ' ' : c);
  }
  return out + "\"";
}

constexpr std::array<std::string_view, 16> kRangeOps = {
    "count_over_time", "rate",          "rate_counter",     "bytes_over_time",
    "bytes_rate",      "avg_over_time", "sum_over_time",    "min_over_time",
    "max_over_time",   "stdvar_over_time", "stddev_over_time", "quantile_over_time",
    "first_over_time", "last_over_time", "absent_over_time", ""};
constexpr std::array<std::string_view, 11> kVectorOps = {
    "sum", "avg", "count", "max", "min", "stddev", "stdvar", "topk", "bottomk", "sort", "sort_desc"};

// Skips empty entries, so the empty string that fills the last place of kRangeOps matches nothing,
// not even an empty word.
template <size_t N>
bool in(const std::array<std::string_view, N>& a, std::string_view w) {
  for (std::string_view x : a) {
    if (!x.empty() && x == w) return true;
  }
  return false;
}

// Range aggregations that read an unwrapped value, and those that count lines.
constexpr std::array<std::string_view, 12> kUnwrapOps = {
    "avg_over_time", "sum_over_time", "max_over_time", "min_over_time", "stddev_over_time",
    "stdvar_over_time", "quantile_over_time", "rate", "rate_counter", "absent_over_time",
    "first_over_time", "last_over_time"};
// rate and absent_over_time stand in both lists, so they are accepted with or without unwrap. A
// name in one list only is tied to that form: sum_over_time needs unwrap, count_over_time refuses
// it.
constexpr std::array<std::string_view, 5> kLineOps = {"count_over_time", "rate", "bytes_over_time",
                                                      "bytes_rate", "absent_over_time"};
// Range aggregations Loki lets group by labels.
constexpr std::array<std::string_view, 10> kGroupingOps = {
    "avg_over_time", "stddev_over_time", "stdvar_over_time", "quantile_over_time", "rate",
    "rate_counter", "max_over_time", "min_over_time", "first_over_time", "last_over_time"};

// The words that begin a pipeline stage after "|".
constexpr std::array<std::string_view, 11> kStages = {
    "json", "logfmt", "unpack", "decolorize", "regexp", "pattern", "line_format",
    "label_format", "drop", "keep", "unwrap"};

// The words Loki's lexer knows whatever their case; the function names only
// where a call follows.
constexpr std::array<std::string_view, 26> kKeywordTokens = {
    "by",     "without", "bool",   "label_replace", "offset", "on",       "ignoring",
    "group_left", "group_right", "or", "and", "unless", "json", "regexp", "logfmt",
    "unpack", "pattern", "label_format", "line_format", "ip", "decolorize", "drop",
    "keep",   "variants", "of",     "unwrap"};
// Looked up after kKeywordTokens. label_replace is in both lists, so the keyword rule decides for
// it and it is lowered wherever it stands.
constexpr std::array<std::string_view, 32> kFunctionTokens = {
    "rate",          "rate_counter",    "count_over_time",  "bytes_rate",     "bytes_over_time",
    "avg_over_time", "sum_over_time",   "min_over_time",    "max_over_time",  "stdvar_over_time",
    "stddev_over_time", "quantile_over_time", "first_over_time", "last_over_time",
    "absent_over_time", "vector",       "sum",              "avg",            "max",
    "min",           "count",           "stddev",           "stdvar",         "bottomk",
    "topk",          "sort",            "sort_desc",        "approx_topk",    "bytes",
    "duration",      "duration_seconds", "label_replace"};

// A Prometheus duration (as in [5m]), nonzero.
bool validRange(std::string_view s) {
  // Units must come from large to small, each at most once: 1h30m matches, 30m1h and 1.5h do not.
  // Every part is optional, so the pattern alone would accept an empty string.
  static const RE2 kDur(R"((?:[0-9]+y)?(?:[0-9]+w)?(?:[0-9]+d)?(?:[0-9]+h)?(?:[0-9]+m)?(?:[0-9]+s)?(?:[0-9]+ms)?)");
  if (s.empty() || !RE2::FullMatch(s, kDur)) return false;
  // One nonzero digit anywhere is enough to make the sum nonzero, so 0h5m passes and 0s is
  // refused.
  return s.find_first_of("123456789") != std::string_view::npos;
}

// Single use: Run moves the token list out at the end. The first lexical problem throws, so a
// caller gets the complete list or none.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> Run() {
    while (true) {
      while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
      // A # starts a comment that runs to the end of the line. The loop then starts over, because
      // more spaces or another comment may follow.
      if (i_ < s_.size() && s_[i_] == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      if (i_ >= s_.size()) break;
      next();
    }
    // The parser relies on this closing token: it makes the list non-empty and gives errors at the
    // end of the query a position, the text's length.
    out_.push_back({Tok::kEnd, s_.size(), ""});
    return std::move(out_);
  }

 private:
  [[noreturn]] void fail(size_t pos, std::string msg) { throw Failure{pos, std::move(msg)}; }
  // Reads as a NUL past the end. The character tests all reject that value, so the scanning loops
  // stop there without a bounds check of their own.
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  void emit(Tok k, size_t start) { out_.push_back({k, start, std::string(s_.substr(start, i_ - start))}); }

  // Called with i_ on the opening quote. The token keeps both quotes, and unquote later uses the
  // first one to tell raw from escaped text. Errors point at the opening quote, since the place
  // where the text ran out says little.
  void string(char quote) {
    const size_t start = i_++;
    // A raw string has no escapes and may span lines; only the next backquote ends it.
    if (quote == '`') {
      while (i_ < s_.size() && s_[i_] != '`') ++i_;
      if (i_ >= s_.size()) fail(start, "unterminated raw string");
      ++i_;
      emit(Tok::kString, start);
      return;
    }
    while (true) {
      if (i_ >= s_.size() || s_[i_] == '\n') fail(start, "unterminated string");
      const char c = s_[i_];
      if (c == '"') break;
      if (c == '\\') {
        // Steps over the whole escape, so an escaped quote does not end the string.
        escape(i_);
        continue;
      }
      ++i_;
    }
    ++i_;
    emit(Tok::kString, start);
  }

  // Go's escapes in a double-quoted string.
  void escape(size_t at) {
    // i_ enters on the backslash and leaves after the escape's last character. Nothing is decoded
    // here, only checked; errors point at the backslash.
    ++i_;
    if (i_ >= s_.size()) fail(at, "unterminated string");
    const char c = s_[i_++];
    int n = 0;
    int base = 16;
    uint32_t max = 0x10FFFF;
    switch (c) {
      case 'a': case 'b': case 'f': case 'n': case 'r': case 't': case 'v': case '\\': case '"':
        return;
      case 'x': n = 2, max = 255; break;
      case 'u': n = 4; break;
      case 'U': n = 8; break;
      default:
        if (c >= '0' && c <= '7') {
          // Octal has no letter after the backslash, so step back to read this digit again as the
          // first of three. \101 gives 65 and passes; \400 gives 256, above the limit of 255.
          --i_;
          n = 3, base = 8, max = 255;
          break;
        }
        fail(at, "invalid escape sequence in string: \\" + std::string(1, c));
    }
    uint32_t x = 0;
    for (int k = 0; k < n; ++k) {
      const char d = peek();
      // 99 stands for "not a digit" and exceeds either base. It also covers the NUL that peek
      // returns at the end of the text, and v >= base refuses 8 and 9 in octal.
      int v = isDigit(d) ? d - '0' : (d >= 'a' && d <= 'f') ? d - 'a' + 10 : (d >= 'A' && d <= 'F') ? d - 'A' + 10 : 99;
      if (v >= base) fail(at, "invalid escape sequence in string");
      x = x * static_cast<uint32_t>(base) + static_cast<uint32_t>(v);
      ++i_;
    }
    // Refuses values above the limit, and the surrogate range D800 to DFFF, which holds no
    // characters of its own. Eight hex digits still fit in 32 bits, so x cannot have wrapped
    // before this test.
    if (x > max || (x >= 0xD800 && x < 0xE000)) fail(at, "invalid escape sequence in string");
  }

  // A number, a duration (5m, 1.5s, 1h30m) or a byte size (10MiB).
  void numeric() {
    const size_t start = i_;
    // Takes the longest run that could belong to one literal and classifies it afterwards. A sign
    // joins only right after an exponent's e: 1e+5 is one number, while in 0x1e+5 the x shows that
    // e is a hex digit, so the run stops before the plus.
    while (isAlnum(peek()) || peek() == '.' ||
           ((peek() == '+' || peek() == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E') &&
            isDigit(s_[start]) && s_.substr(start, i_ - start).find_first_not_of("0123456789.eE") == std::string_view::npos)) {
      ++i_;
    }
    const std::string_view w = s_.substr(start, i_ - start);
    static const RE2 kNumber(R"(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|0[xX][0-9a-fA-F]+)");
    static const RE2 kDuration(R"((([0-9]+(\.[0-9]*)?|\.[0-9]+)(ns|us|µs|ms|s|m|h|d|w|y))+)");
    static const RE2 kBytes(R"(([0-9]+(\.[0-9]*)?|\.[0-9]+)(B|kB|KB|KiB|MB|MiB|GB|GiB|TB|TiB|PB|PiB|EB|EiB))");
    // The whole run has to match one form. Thus 5m is a duration, 5MB a byte size, and 5mx an
    // error rather than a number followed by a name.
    if (RE2::FullMatch(w, kNumber)) {
      emit(Tok::kNumber, start);
    } else if (RE2::FullMatch(w, kDuration)) {
      emit(Tok::kDuration, start);
    } else if (RE2::FullMatch(w, kBytes)) {
      emit(Tok::kBytes, start);
    } else {
      fail(start, "bad number, duration or byte size " + show(w));
    }
  }

  void next() {
    const size_t start = i_;
    const char c = s_[i_];
    // Moves past the token first and emits then, because emit copies from start up to i_.
    auto one = [&](Tok k, size_t len) {
      i_ += len;
      emit(k, start);
    };
    auto two = [&](std::string_view t) { return s_.substr(i_, t.size()) == t; };
    // Grafana's grammar takes ':' inside names, as in recording rule names.
    if (isAlpha(c) || c == ':') {
      while (isAlnum(peek()) || peek() == ':') ++i_;
      emit(Tok::kIdent, start);
      // Must run after i_ has moved past the name, since beforeCall looks at what follows it. Only
      // the text changes; the token's position stays.
      keywordCase(out_.back().text);
      return;
    }
    if (isDigit(c) || (c == '.' && isDigit(peek(1)))) return numeric();
    switch (c) {
      case '"': case '`': return string(c);
      case '\'': fail(start, "single quotes do not make a string in LogQL");
      case '(': return one(Tok::kLParen, 1);
      case ')': return one(Tok::kRParen, 1);
      case '{': return one(Tok::kLBrace, 1);
      case '}': return one(Tok::kRBrace, 1);
      case ',': return one(Tok::kComma, 1);
      case '[': {
        // The bracket is lexed as one token, so its content is not cut into a number or duration
        // first. Spaces inside the brackets are dropped: [ 5m ] gives the text 5m.
        const size_t close = s_.find(']', i_);
        if (close == std::string_view::npos) fail(start, "unclosed range \"[\"");
        std::string_view d = s_.substr(i_ + 1, close - i_ - 1);
        while (!d.empty() && isSpace(d.front())) d.remove_prefix(1);
        while (!d.empty() && isSpace(d.back())) d.remove_suffix(1);
        if (!validRange(d)) fail(start + 1, "not a valid duration for a range: " + show(d));
        out_.push_back({Tok::kRange, start, std::string(d)});
        i_ = close + 1;
        return;
      }
      default: break;
    }
    // Comes before the one-character operators, or --strict would begin with a minus token.
    if (two("--")) {
      i_ += 2;
      while (isAlnum(peek()) || peek() == '-') ++i_;
      emit(Tok::kFlag, start);
      return;
    }
    // Two-character operators go first, otherwise >= would be read as > and then =. A lone ! is in
    // neither list and ends as an unexpected character.
    for (std::string_view op : {"|=", "|~", "|>", "!=", "!~", "!>", "==", "=~", ">=", "<="}) {
      if (two(op)) return one(Tok::kOp, 2);
    }
    if (std::string_view("|=><+-*/%^").find(c) != std::string_view::npos) return one(Tok::kOp, 1);
    fail(start, "unexpected character " + show(s_.substr(start, 1)));
  }

  // Loki looks keywords up in lower case (Rate(, BY, | JSON): such a word is
  // spelled as the parser knows it. A function's name only where Loki takes
  // it for one, before "(" or a grouping; elsewhere it is a name as written.
  void keywordCase(std::string& w) const {
    bool upper = false;
    for (char ch : w) upper = upper || (ch >= 'A' && ch <= 'Z');
    // A word without capitals is already in the parser's spelling, which spares most words the two
    // lookups.
    if (!upper) return;
    std::string low = w;
    for (char& ch : low) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (std::string_view k : kKeywordTokens) {
      if (k == low) {
        w = std::move(low);
        return;
      }
    }
    for (std::string_view k : kFunctionTokens) {
      if (k == low) {
        if (beforeCall()) w = std::move(low);
        return;
      }
    }
  }

  // Loki's test for a function: "(" next, or "by"/"without" and then "(".
  bool beforeCall() const {
    size_t k = i_;
    auto spaces = [&] {
      while (k < s_.size() && isSpace(s_[k])) ++k;
    };
    // Compares without regard to case and moves k only on a full match, so a failed "by" leaves k
    // in place for "without".
    auto word = [&](std::string_view w) {
      if (s_.size() - k < w.size()) return false;
      for (size_t j = 0; j < w.size(); ++j) {
        char ch = s_[k + j];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != w[j]) return false;
      }
      k += w.size();
      return true;
    };
    spaces();
    if (k < s_.size() && s_[k] == '(') return true;
    // There is no check for a word end, but none is needed: in "bytes (" the test takes "by" and
    // then finds a t where "(" must stand.
    if (!word("by") && !word("without")) return false;
    spaces();
    return k < s_.size() && s_[k] == '(';
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<Token> out_;
};

// Expects a token the lexer has accepted, quotes included. The source text "\\d+" in double quotes
// becomes the regex \d+, while a backquoted `\d+` is taken as it stands.
std::string unquote(std::string_view raw) {
  if (raw.size() < 2) return "";
  std::string_view body = raw.substr(1, raw.size() - 2);
  if (raw.front() == '`') return std::string(body);
  // Escapes were checked by the lexer; a regex check needs only \\ and \".
  std::string out;
  for (size_t k = 0; k < body.size(); ++k) {
    if (body[k] == '\\' && k + 1 < body.size()) {
      const char e = body[++k];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        // Other escapes become a placeholder letter, and the digits of a numeric escape stay
        // behind it. The result is therefore not the exact value, but it is not empty either,
        // which is what the selector's check needs to know.
        default: out.push_back('x'); break;
      }
      continue;
    }
    out.push_back(body[k]);
  }
  return out;
}

// Returns 0 for a token that is not a binary operator, which ends the loop in expr. A higher
// number binds tighter. A plain = or | also gives 0, as these belong to selectors and pipelines.
int precedence(const Token& t) {
  if (t.kind == Tok::kIdent) {
    if (t.text == "or") return 1;
    if (t.text == "and" || t.text == "unless") return 2;
    return 0;
  }
  if (t.kind != Tok::kOp) return 0;
  const std::string& o = t.text;
  if (o == "==" || o == "!=" || o == ">" || o == ">=" || o == "<" || o == "<=") return 3;
  if (o == "+" || o == "-") return 4;
  if (o == "*" || o == "/" || o == "%") return 5;
  if (o == "^") return 6;
  return 0;
}
constexpr int kPowPrec = 6;

std::string describe(const Token& t) {
  if (t.kind == Tok::kEnd) return "end of input";
  return show(t.text);
}

// Each method reads from the current token and leaves the first token it does not own as the
// current one. Methods that return nothing report problems by throwing alone.
class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

  std::unique_ptr<Node> Run() {
    if (cur().kind == Tok::kEnd) fail(0, "no expression found");
    std::unique_ptr<Node> n = expr(0);
    // Whatever expr could not use is an error, so a valid prefix such as "1 2" does not pass as a
    // complete query.
    if (cur().kind != Tok::kEnd) fail(cur().pos, "unexpected " + describe(cur()));
    return n;
  }

 private:
  [[noreturn]] void fail(size_t pos, std::string msg) { throw Failure{pos, std::move(msg)}; }
  const Token& cur() const { return t_[i_]; }
  // Looks ahead without moving; past the end it gives the closing kEnd token.
  const Token& at(size_t k) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  Token take() {
    Token t = t_[i_];
    // Stays on the closing token, so cur() is valid however often this is called.
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }
  // An empty text means that the kind alone has to match.
  bool is(Tok k, std::string_view text = {}) const {
    return cur().kind == k && (text.empty() || cur().text == text);
  }
  bool isWord(std::string_view w) const { return is(Tok::kIdent, w); }
  Token expect(Tok k, std::string_view what) {
    if (cur().kind != k) fail(cur().pos, "unexpected " + describe(cur()) + ", expected " + std::string(what));
    return take();
  }
  void expectWord(std::string_view w) {
    if (!isWord(w)) fail(cur().pos, "unexpected " + describe(cur()) + ", expected " + show(w));
    take();
  }

  // Guards the recursion for as long as a call lasts; the destructor also runs when an exception
  // passes through. A parenthesis costs two levels, one in expr and one in primary, so a number
  // inside 199 of them reaches exactly 400 and one more is refused.
  struct Depth {
    explicit Depth(Parser* p) : p(p) {
      if (++p->depth_ > kMaxDepth) p->fail(p->cur().pos, "expression nested too deeply");
    }
    ~Depth() { --p->depth_; }
    Parser* p;
  };

  std::unique_ptr<Node> make(Node::Kind k, size_t pos, std::string name = "") {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = pos;
    n->name = std::move(name);
    return n;
  }

  // Reads operators of at least minPrec and leaves weaker ones to the caller. In 1 + 2 * 3 the
  // right side of + is read with a minimum of 5, so it takes the * along.
  std::unique_ptr<Node> expr(int minPrec) {
    Depth d(this);
    std::unique_ptr<Node> lhs = primary();
    while (true) {
      // A copy, as its text is still needed for the message and the node after the parser has
      // moved on.
      const Token op = cur();
      const int p = precedence(op);
      if (p == 0 || p < minPrec) break;
      take();
      // The modifiers are checked for form only and leave no trace in the node. Their order is
      // fixed: bool, then on or ignoring, then group_left or group_right, whose label list may be
      // left out.
      if (isWord("bool")) take();
      if (isWord("on") || isWord("ignoring")) {
        take();
        labelList();
        if (isWord("group_left") || isWord("group_right")) {
          take();
          if (is(Tok::kLParen)) labelList();
        }
      }
      // p + 1 makes operators group to the left: 1 - 2 - 3 is (1 - 2) - 3. Power passes p itself
      // and so groups to the right: 2 ^ 3 ^ 2 is 2 ^ (3 ^ 2).
      std::unique_ptr<Node> rhs = expr(p == kPowPrec ? p : p + 1);
      for (const Node* side : {lhs.get(), rhs.get()}) {
        if (!side->metric()) fail(side->pos, "a log query cannot be an operand of " + show(op.text));
      }
      auto n = make(Node::Kind::kBinary, lhs->pos, op.text);
      n->args.push_back(std::move(lhs));
      n->args.push_back(std::move(rhs));
      lhs = std::move(n);
    }
    return lhs;
  }

  // Accepts empty parentheses. After a comma another name must follow, so "(a,)" is an error.
  void labelList() {
    expect(Tok::kLParen, "\"(\"");
    if (is(Tok::kRParen)) {
      take();
      return;
    }
    while (true) {
      expect(Tok::kIdent, "a label name");
      if (is(Tok::kComma)) {
        take();
        continue;
      }
      expect(Tok::kRParen, "\",\" or \")\"");
      return;
    }
  }

  // Returns whether a grouping was read, and moves nothing if the next word is not by or without.
  bool grouping() {
    if (!isWord("by") && !isWord("without")) return false;
    take();
    labelList();
    return true;
  }

  void checkRegex(const Token& t) {
    const std::string pattern = unquote(t.text);
    // When this helper has an answer, the pattern counts as valid and RE2 does not have to compile
    // it.
    if (promql::SimpleRegexMatchesEmpty(pattern)) return;
    RE2::Options o;
    o.set_log_errors(false);
    RE2 re(pattern, o);
    if (!re.ok()) fail(t.pos, "invalid regular expression: " + re.error());
  }

  // {label op "value", ...}
  void selector() {
    // The position of the brace is kept because the last check concerns the selector as a whole,
    // not one matcher.
    const size_t pos = expect(Tok::kLBrace, "\"{\"").pos;
    bool nonEmpty = false;
    while (true) {
      expect(Tok::kIdent, "a label name");
      const Token op = cur();
      if (!(is(Tok::kOp, "=") || is(Tok::kOp, "!=") || is(Tok::kOp, "=~") || is(Tok::kOp, "!~"))) {
        fail(op.pos, "unexpected " + describe(op) + ", expected a label matcher operator");
      }
      take();
      const Token v = expect(Tok::kString, "a string");
      const std::string value = unquote(v.text);
      if (op.text == "=~" || op.text == "!~") checkRegex(v);
      // A matcher counts only if it rules out the empty value: app="x" and app=~".+" do, app=""
      // and app=~".*" do not. Negative matchers do not count at all, so {app!="x"} alone is
      // refused.
      if (op.text == "=") {
        nonEmpty = nonEmpty || !value.empty();
      } else if (op.text == "=~" && promql::SimpleRegexMatchesEmpty(value)) {
        nonEmpty = nonEmpty || !*promql::SimpleRegexMatchesEmpty(value);
      } else if (op.text == "=~") {
        RE2::Options o;
        o.set_log_errors(false);
        // Wrapped in a group so that the anchors hold for the entire pattern; in a|b they would
        // otherwise bind to one branch each.
        RE2 re("^(?:" + value + ")$", o);
        nonEmpty = nonEmpty || (re.ok() && !RE2::FullMatch("", re));
      }
      if (is(Tok::kComma)) {
        take();
        continue;
      }
      expect(Tok::kRBrace, "\",\" or \"}\"");
      break;
    }
    if (!nonEmpty) {
      fail(pos, "queries require at least one regexp or equality matcher that does not have an "
                "empty-compatible value");
    }
  }

  bool isLineFilter() const {
    return cur().kind == Tok::kOp && (cur().text == "|=" || cur().text == "!=" || cur().text == "|~" ||
                                      cur().text == "!~" || cur().text == "|>" || cur().text == "!>");
  }

  void lineFilterValue(const std::string& op) {
    if (isWord("ip")) {
      take();
      expect(Tok::kLParen, "\"(\"");
      expect(Tok::kString, "a string");
      expect(Tok::kRParen, "\")\"");
      return;
    }
    const Token v = expect(Tok::kString, "a string");
    if (op == "|~" || op == "!~") checkRegex(v);
  }

  // Parameters of json and logfmt: a, b="path", ...
  void extractions() {
    // The parameters are optional. A following and, or or stage word is left for the caller rather
    // than taken as a label to extract.
    if (!is(Tok::kIdent) || isWord("or") || isWord("and") || in(kStages, cur().text)) return;
    while (true) {
      expect(Tok::kIdent, "a label name");
      if (is(Tok::kOp, "=")) {
        take();
        expect(Tok::kString, "a string");
      }
      if (!is(Tok::kComma)) return;
      take();
    }
  }

  // A term is a label with its comparison or a filter in parentheses. Strings go with = and !=
  // and, as regexes, with =~ and !~; the ordering operators and == take numbers, durations or byte
  // sizes, as in latency > 10s.
  void labelFilterTerm() {
    Depth d(this);
    if (is(Tok::kLParen)) {
      take();
      labelFilter();
      expect(Tok::kRParen, "\")\"");
      return;
    }
    expect(Tok::kIdent, "a label filter");
    const Token op = cur();
    if (op.kind != Tok::kOp) fail(op.pos, "unexpected " + describe(op) + ", expected a label filter operator");
    take();
    const std::string& o = op.text;
    if (o == "=~" || o == "!~") {
      checkRegex(expect(Tok::kString, "a string"));
      return;
    }
    if (o == "=" || o == "!=") {
      if (is(Tok::kString)) {
        take();
        return;
      }
      if (isWord("ip")) {
        take();
        expect(Tok::kLParen, "\"(\"");
        expect(Tok::kString, "a string");
        expect(Tok::kRParen, "\")\"");
        return;
      }
    } else if (o != "==" && o != ">" && o != ">=" && o != "<" && o != "<=") {
      fail(op.pos, "unexpected " + describe(op) + ", expected a label filter operator");
    }
    // The lexer does not put signs into numbers, so a sign arrives as its own token. Here it may
    // stand before a plain number only.
    if (is(Tok::kOp, "-") || is(Tok::kOp, "+")) {
      take();
      expect(Tok::kNumber, "a number");
      return;
    }
    if (is(Tok::kNumber) || is(Tok::kDuration) || is(Tok::kBytes)) {
      take();
      return;
    }
    fail(cur().pos, "unexpected " + describe(cur()) + ", expected a number, duration or byte size");
  }

  // Joins terms from left to right without ranking and over or. That is enough, as only the form
  // is checked and no tree is built.
  void labelFilter() {
    Depth d(this);
    labelFilterTerm();
    while (isWord("and") || isWord("or") || is(Tok::kComma)) {
      take();
      labelFilterTerm();
    }
  }

  // Pipeline stages; returns whether an unwrap was read.
  bool pipeline(bool allowUnwrap) {
    bool unwrapped = false;
    while (true) {
      if (isLineFilter()) {
        if (unwrapped) fail(cur().pos, "only label filters may follow unwrap");
        const std::string op = take().text;
        lineFilterValue(op);
        // Further values share the first operator: |~ "a" or "b" checks both as regexes.
        while (isWord("or")) {
          take();
          lineFilterValue(op);
        }
        continue;
      }
      // Anything but a pipe ends the pipeline and is left for the caller, for example a range, a
      // closing parenthesis or the end.
      if (!is(Tok::kOp, "|")) return unwrapped;
      take();
      const Token stage = cur();
      if (unwrapped && stage.kind == Tok::kIdent &&
          (at(1).kind != Tok::kOp || stage.text == "unwrap")) {
        fail(stage.pos, "only label filters may follow unwrap");
      }
      if (stage.kind != Tok::kIdent) {
        if (stage.kind == Tok::kLParen) {
          labelFilter();
          continue;
        }
        fail(stage.pos, "unexpected " + describe(stage) + " after \"|\"");
      }
      const std::string& w = stage.text;
      // A label filter is told from a stage by the token after the name: in status >= 500 it is a
      // comparison. Stage words win over labels of the same name. A pipe or a line filter operator
      // after the name does not compare it, so the name is then treated as a stage.
      const bool filter = !in(kStages, w) && at(1).kind == Tok::kOp && at(1).text != "|" &&
                          at(1).text != "|=" && at(1).text != "|~" && at(1).text != "|>";
      if (filter) {
        labelFilter();
        continue;
      }
      take();
      // From here the stage word has been taken, and each branch reads just its own arguments.
      // unpack and decolorize have none.
      if (w == "json") {
        extractions();
      } else if (w == "logfmt") {
        while (is(Tok::kFlag)) {
          const Token f = take();
          if (f.text != "--strict" && f.text != "--keep-empty") fail(f.pos, "unknown logfmt flag " + show(f.text));
        }
        extractions();
      } else if (w == "regexp") {
        checkRegex(expect(Tok::kString, "a string"));
      } else if (w == "pattern" || w == "line_format") {
        expect(Tok::kString, "a string");
      } else if (w == "unpack" || w == "decolorize") {
      } else if (w == "label_format") {
        while (true) {
          expect(Tok::kIdent, "a label name");
          if (!is(Tok::kOp, "=")) fail(cur().pos, "unexpected " + describe(cur()) + ", expected \"=\"");
          take();
          // A bare name renames a label, and a string is a template, whose content is not
          // examined.
          if (is(Tok::kString) || is(Tok::kIdent)) {
            take();
          } else {
            fail(cur().pos, "unexpected " + describe(cur()) + ", expected a label name or a template");
          }
          if (!is(Tok::kComma)) break;
          take();
        }
      } else if (w == "drop" || w == "keep") {
        while (true) {
          expect(Tok::kIdent, "a label name");
          if (is(Tok::kOp, "=") || is(Tok::kOp, "!=") || is(Tok::kOp, "=~") || is(Tok::kOp, "!~")) {
            take();
            expect(Tok::kString, "a string");
          }
          if (!is(Tok::kComma)) break;
          take();
        }
      } else if (w == "unwrap") {
        // Only rangeAggregation allows unwrap; a plain log query passes false.
        if (!allowUnwrap) fail(stage.pos, "unwrap is only allowed inside a range aggregation");
        // The parenthesis decides: in unwrap duration(latency) the word is a conversion, in unwrap
        // duration it is the label itself.
        if ((isWord("duration") || isWord("duration_seconds") || isWord("bytes")) && at(1).kind == Tok::kLParen) {
          take();
          take();
          expect(Tok::kIdent, "a label name");
          expect(Tok::kRParen, "\")\"");
        } else {
          expect(Tok::kIdent, "a label name");
        }
        unwrapped = true;
      } else {
        fail(stage.pos, "unexpected " + describe(stage) + ", expected a parser, a formatter or a label filter");
      }
    }
  }

  // Called when the current token is a range function and the next is "(". The range may stand
  // after the pipeline, after a log query in parentheses, or right after the selector with the
  // pipeline behind it; the three branches below accept these forms.
  std::unique_ptr<Node> rangeAggregation() {
    const Token name = take();
    take();  // (
    const bool quantile = name.text == "quantile_over_time";
    if (quantile) {
      expect(Tok::kNumber, "a number");
      expect(Tok::kComma, "\",\"");
    }
    bool unwrapped = false;
    auto offset = [&] {
      if (isWord("offset")) {
        take();
        if (is(Tok::kOp, "-")) take();
        expect(Tok::kDuration, "a duration");
      }
    };
    if (is(Tok::kLParen)) {
      take();
      selector();
      unwrapped = pipeline(true);
      expect(Tok::kRParen, "\")\"");
      expect(Tok::kRange, "a range");
      offset();
    } else {
      selector();
      // Remembers where the range stood. In rate({app="x"}[5m] | json) the pipeline comes after
      // the range and any offset, so it is read at the end instead.
      const bool before = is(Tok::kRange);
      if (!before) unwrapped = pipeline(true);
      expect(Tok::kRange, "a range such as [5m]");
      offset();
      if (before) unwrapped = pipeline(true);
    }
    expect(Tok::kRParen, "\")\"");
    const bool grouped = grouping();
    // These rules wait until the call has been read, since unwrap and the grouping come after the
    // name. The errors still point at the function's name.
    if (unwrapped && !in(kUnwrapOps, name.text)) {
      fail(name.pos, "invalid aggregation " + name.text + " with unwrap");
    }
    if (!unwrapped && !in(kLineOps, name.text)) {
      fail(name.pos, "invalid aggregation " + name.text + " without unwrap");
    }
    if (grouped && !in(kGroupingOps, name.text)) {
      fail(name.pos, "grouping not allowed for " + name.text + " aggregation");
    }
    // The node has no children: the selector and pipeline inside were checked but are not kept.
    return make(Node::Kind::kRangeAggregation, name.pos, name.text);
  }

  // Unlike a range function this is entered without a "(" after the name, because sum by (app)
  // (...) puts the grouping first.
  std::unique_ptr<Node> vectorAggregation() {
    const Token name = take();
    const bool before = grouping();
    expect(Tok::kLParen, "\"(\"");
    if (name.text == "topk" || name.text == "bottomk") {
      expect(Tok::kNumber, "a number");
      expect(Tok::kComma, "\",\"");
    }
    std::unique_ptr<Node> inner = expr(0);
    if (!inner->metric()) fail(inner->pos, "a log query cannot be aggregated by " + name.text);
    expect(Tok::kRParen, "\")\"");
    // The grouping may stand before or after the parentheses, not both. A second one is left
    // unread and fails in the caller.
    if (!before) grouping();
    auto n = make(Node::Kind::kVectorAggregation, name.pos, name.text);
    n->args.push_back(std::move(inner));
    return n;
  }

  std::unique_ptr<Node> primary() {
    Depth d(this);
    // A reference is enough here although the parser moves on: t_ does not change after
    // construction, so t keeps naming the first token of the expression.
    const Token& t = cur();
    if (t.kind == Tok::kLParen) {
      take();
      std::unique_ptr<Node> inner = expr(0);
      expect(Tok::kRParen, "\")\"");
      auto n = make(Node::Kind::kParen, t.pos);
      n->args.push_back(std::move(inner));
      return n;
    }
    if (t.kind == Tok::kLBrace) {
      auto n = make(Node::Kind::kLogQuery, t.pos);
      selector();
      pipeline(false);
      // Without this test the range would be reported as merely unexpected; the message says what
      // is needed instead.
      if (is(Tok::kRange)) fail(cur().pos, "a range needs a range aggregation such as rate(...)");
      return n;
    }
    if (t.kind == Tok::kNumber) {
      auto n = make(Node::Kind::kLiteral, t.pos);
      take();
      return n;
    }
    // A sign is accepted only directly before a number. In 5 - 3 the minus does not get here,
    // since expr takes it as an operator first.
    if (t.kind == Tok::kOp && (t.text == "-" || t.text == "+") && at(1).kind == Tok::kNumber) {
      auto n = make(Node::Kind::kLiteral, t.pos);
      take();
      take();
      return n;
    }
    if (t.kind == Tok::kIdent) {
      const bool call = at(1).kind == Tok::kLParen;
      if (call && in(kRangeOps, t.text)) return rangeAggregation();
      // No "(" is required here, because a grouping may come first; vectorAggregation asks for the
      // parenthesis itself.
      if (in(kVectorOps, t.text)) return vectorAggregation();
      if (call && t.text == "vector") {
        auto n = make(Node::Kind::kVector, t.pos);
        take();
        take();
        expect(Tok::kNumber, "a number");
        expect(Tok::kRParen, "\")\"");
        return n;
      }
      if (call && t.text == "label_replace") {
        auto n = make(Node::Kind::kLabelReplace, t.pos);
        take();
        take();
        std::unique_ptr<Node> inner = expr(0);
        if (!inner->metric()) fail(inner->pos, "label_replace needs a metric query");
        // Four strings must follow the inner query; their contents are not checked.
        for (int k = 0; k < 4; ++k) {
          expect(Tok::kComma, "\",\"");
          expect(Tok::kString, "a string");
        }
        expect(Tok::kRParen, "\")\"");
        n->args.push_back(std::move(inner));
        return n;
      }
      fail(t.pos, "unexpected " + describe(t) + ", expected a stream selector or an aggregation");
    }
    fail(t.pos, "unexpected " + describe(t) + ", expected an expression");
  }

  std::vector<Token> t_;
  // Index of the current token; take keeps it below the size of t_.
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

ParseResult Parse(std::string_view text) {
  ParseResult r;
  try {
    // The text is lexed completely before parsing starts, so a lexical error near the end is
    // reported ahead of a syntax error near the beginning. Tokens own their text, so the parser
    // does not refer back to the Lexer.
    r.root = Parser(Lexer(text).Run()).Run();
  } catch (const Failure& f) {
    r.root.reset();
    r.error = Error{f.pos, f.message};
  }
  return r;
}

// Returns nothing when the query is valid. A variable's replacement may differ in length from the
// variable, so a position in the substituted text would point to the wrong place in the query;
// OriginOf maps it back.
std::optional<Error> Check(std::string_view query) {
  const promql::Substituted s = promql::SubstituteGrafanaVariables(query);
  ParseResult r = Parse(s.text);
  if (!r.error) return std::nullopt;
  Error e = *r.error;
  e.pos = s.OriginOf(e.pos);
  return e;
}

}  // namespace dashlift::logql
