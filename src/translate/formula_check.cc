#include "translate/formula_check.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "base/quote.h"

namespace dashlift::translate {
namespace {

// Parentheses nest by recursion; a formula deeper than this is refused
// rather than risking the stack.
constexpr int kMaxFormulaNesting = 64;

// Datadog's formula functions: those applyFormula rewrites and those it keeps
// as written. Sorted for the binary search.
constexpr std::string_view kFunctions[] = {
    "abs",           "anomalies",      "autosmooth",    "bottom",        "bottom10",
    "bottom15",      "bottom20",       "bottom5",       "calendar_shift", "clamp_max",
    "clamp_min",     "count_nonzero",  "count_not_null", "cumsum",       "cutoff_max",
    "cutoff_min",    "day_before",     "default_zero",  "derivative",    "diff",
    "dt",            "ewma_10",        "ewma_20",       "ewma_3",        "ewma_5",
    "exclude_null",  "fill",           "forecast",      "hour_before",   "integral",
    "log10",         "log2",           "median_3",      "median_5",      "median_7",
    "median_9",      "monotonic_diff", "month_before",  "outliers",      "per_hour",
    "per_minute",    "per_second",     "percentile",    "rate",          "reduce",
    "robust_trend",  "rollup",         "throughput",    "timeshift",     "top",
    "top10",         "top15",          "top20",         "week_before",
};

static_assert(std::is_sorted(std::begin(kFunctions), std::end(kFunctions)));

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

class Checker {
 public:
  Checker(std::string_view s, const QueryMap& qMap) : s_(s), qMap_(qMap) {}

  std::string Run() {
    Expr(0);
    skipSpace();
    if (err_.empty() && i_ < s_.size()) {
      fail(s_[i_] == ')' ? "\")\" without \"(\"" : "unexpected " + fragment());
    }
    return err_;
  }

 private:
  void fail(std::string why) {
    if (err_.empty()) err_ = std::move(why) + " at " + std::to_string(failAt_ ? *failAt_ : i_);
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool eat(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // What stands at the current position, for a message.
  std::string fragment() const {
    if (i_ >= s_.size()) return "end";
    size_t n = 1;
    if (isLetter(s_[i_])) {
      while (i_ + n < s_.size() && (isLetter(s_[i_ + n]) || isDigit(s_[i_ + n]))) ++n;
    }
    return Quote(s_.substr(i_, std::min<size_t>(n, 40)));
  }

  // expr := unary (binop unary)*
  void Expr(int depth) {
    if (depth > kMaxFormulaNesting) return fail("nesting deeper than " + std::to_string(kMaxFormulaNesting));
    Unary(depth);
    while (err_.empty() && binaryOperator()) Unary(depth);
  }

  bool binaryOperator() {
    skipSpace();
    if (i_ >= s_.size()) return false;
    const std::string_view rest = s_.substr(i_);
    for (std::string_view op : {"<=", ">=", "==", "!="}) {
      if (rest.starts_with(op)) {
        i_ += op.size();
        return true;
      }
    }
    if (std::string_view("+-*/%^<>").find(rest[0]) != std::string_view::npos) {
      ++i_;
      return true;
    }
    return false;
  }

  void Unary(int depth) {
    while (eat('-') || eat('+')) {
    }
    Primary(depth);
  }

  void Primary(int depth) {
    skipSpace();
    if (i_ >= s_.size()) return fail("an operand missing");
    const char c = s_[i_];
    if (c == '(') {
      ++i_;
      Expr(depth + 1);
      if (err_.empty() && !eat(')')) fail("\"(\" without \")\"");
      return;
    }
    if (isDigit(c) || (c == '.' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1]))) return Number();
    if (!isLetter(c)) return fail("unexpected " + fragment());
    const size_t start = i_;
    while (i_ < s_.size() && (isLetter(s_[i_]) || isDigit(s_[i_]))) ++i_;
    const std::string_view word = s_.substr(start, i_ - start);
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '(') {
      if (!IsFormulaFunction(word)) {
        failAt_ = start;
        return fail("unknown function " + Quote(word));
      }
      ++i_;
      Arguments(depth + 1);
      return;
    }
    if (!qMap_.knows(word)) {
      failAt_ = start;
      fail("unknown name " + Quote(word));
    }
  }

  // Digits with an optional fraction and exponent.
  void Number() {
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && isDigit(s_[j])) {
        i_ = j;
        while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
      }
    }
    if (i_ < s_.size() && (isLetter(s_[i_]) || s_[i_] == '.')) fail("malformed number");
  }

  // args := arg ("," arg)* ")"; arg := expr | 'text' | "text" | { * }
  void Arguments(int depth) {
    if (depth > kMaxFormulaNesting) return fail("nesting deeper than " + std::to_string(kMaxFormulaNesting));
    if (eat(')')) return;
    for (;;) {
      skipSpace();
      if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
        QuotedText();
      } else if (i_ < s_.size() && s_[i_] == '{') {
        AllGroups();
      } else {
        Expr(depth);
      }
      if (!err_.empty()) return;
      if (eat(')')) return;
      if (!eat(',')) return fail(i_ >= s_.size() ? "\"(\" without \")\"" : "unexpected " + fragment());
    }
  }

  // A quoted argument ('mean', "desc", '-1w'): no quote or backslash inside.
  void QuotedText() {
    const char q = s_[i_];
    const size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\\' || s_[i_] == '\n') {
        failAt_ = start;
        return fail("malformed quoted text");
      }
      ++i_;
    }
    if (i_ >= s_.size()) {
      failAt_ = start;
      return fail("unterminated quoted text");
    }
    ++i_;
  }

  // { * }: every group, as percentile() takes it.
  void AllGroups() {
    const size_t start = i_++;
    if (eat('*') && eat('}')) return;
    failAt_ = start;
    fail("\"{\" other than { * }");
  }

  std::string_view s_;
  const QueryMap& qMap_;
  size_t i_ = 0;
  std::optional<size_t> failAt_;
  std::string err_;
};

}  // namespace

bool IsFormulaFunction(std::string_view name) {
  return std::binary_search(std::begin(kFunctions), std::end(kFunctions), name);
}

std::string CheckFormula(std::string_view formula, const QueryMap& qMap) {
  return Checker(formula, qMap).Run();
}

}  // namespace dashlift::translate
