#include "translate/promql_scan.h"

#include <array>
#include <string>

namespace dashlift::translate {
namespace {

bool identStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Words after which a parenthesised list holds label names, not expressions.
constexpr std::array<std::string_view, 6> kLabelListWords = {
    "by", "without", "on", "ignoring", "group_left", "group_right"};

// Words that are never a metric name: operators, modifiers, aggregators
// (which may be followed by "by (...)" before their parenthesis) and the
// special float values.
constexpr std::array<std::string_view, 22> kKeywords = {
    "and",   "or",     "unless", "atan2",  "bool",   "offset",       "sum",
    "avg",   "count",  "min",    "max",    "group",  "stddev",       "stdvar",
    "topk",  "bottomk", "quantile", "count_values", "limitk", "limit_ratio",
    "inf",   "nan"};

template <size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view w) {
  for (std::string_view k : words) {
    if (k == w) return true;
  }
  return false;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && space(s[i])) ++i;
  return i;
}

// The index after the string literal that starts at i.
size_t skipString(std::string_view s, size_t i) {
  const char q = s[i];
  for (++i; i < s.size(); ++i) {
    if (q != '`' && s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      return i + 1;
    }
  }
  return s.size();
}

// The index after the bracket that closes the one at i (open is s[i]);
// strings inside are skipped; the end of s when it never closes.
size_t skipGroup(std::string_view s, size_t i) {
  const char open = s[i];
  const char close = open == '(' ? ')' : open == '{' ? '}' : ']';
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = skipString(s, i);
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

// A number or duration token: 5, 1.5e-3, 0x1f, 1h30m.
size_t skipNumber(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if (identChar(c) || c == '.') {
      ++i;
    } else if ((c == '+' || c == '-') && (s[i - 1] == 'e' || s[i - 1] == 'E') &&
               i + 1 < s.size() && digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

bool wordAt(std::string_view s, size_t i, std::string_view w) {
  return s.substr(i, w.size()) == w && (i + w.size() >= s.size() || !identChar(s[i + w.size()]));
}

// The selector's optional matcher list and range from i (just after the
// name, or at "{"), then whether an offset follows.
VectorSelector finishSelector(std::string_view s, size_t begin, size_t i) {
  VectorSelector sel;
  sel.begin = begin;
  size_t j = skipSpace(s, i);
  if (j < s.size() && s[j] == '{') i = skipGroup(s, j);
  j = skipSpace(s, i);
  if (j < s.size() && s[j] == '[') i = skipGroup(s, j);
  sel.end = i;
  sel.hasOffset = wordAt(s, skipSpace(s, i), "offset");
  return sel;
}

}  // namespace

std::vector<VectorSelector> FindVectorSelectors(std::string_view s) {
  std::vector<VectorSelector> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'' || c == '`') {
      i = skipString(s, i);
    } else if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (digit(c) || (c == '.' && i + 1 < s.size() && digit(s[i + 1]))) {
      i = skipNumber(s, i);
    } else if (c == '$') {
      // A Grafana variable ($x, ${x}) stands for a value, never a series.
      ++i;
      if (i < s.size() && s[i] == '{') {
        i = skipGroup(s, i);
      } else {
        while (i < s.size() && identChar(s[i])) ++i;
      }
    } else if (c == '[') {
      i = skipGroup(s, i);  // a subquery's range
    } else if (c == '{') {
      out.push_back(finishSelector(s, i, i));
      i = out.back().end;
    } else if (identStart(c)) {
      const size_t begin = i;
      while (i < s.size() && identChar(s[i])) ++i;
      const std::string word = lower(s.substr(begin, i - begin));
      const size_t next = skipSpace(s, i);
      if (in(kLabelListWords, word)) {
        if (next < s.size() && s[next] == '(') i = skipGroup(s, next);
      } else if (in(kKeywords, word) || (next < s.size() && s[next] == '(')) {
        // an operator, aggregator or function name
      } else {
        out.push_back(finishSelector(s, begin, i));
        i = out.back().end;
      }
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace dashlift::translate
