#include "promql/grafana_vars.h"

#include <algorithm>
#include <array>
#include <utility>

namespace dashlift::promql {
namespace {

// What Grafana puts for its own variables; durations as an auto-sized
// panel would have them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kBuiltins = {{
    {"__interval", "1m"},
    {"__rate_interval", "4m"},
    {"__range", "1h"},
    {"__auto", "1m"},
    {"__interval_ms", "60000"},
    {"__range_s", "3600"},
    {"__range_ms", "3600000"},
}};

constexpr std::string_view kValue = "x";       // regex-safe, a name, a label value
constexpr std::string_view kDuration = "5m";   // in a range or after offset
constexpr std::string_view kNumber = "1";      // an operand or a scalar parameter

// Functions and aggregators whose arguments other than the vector are numbers.
constexpr std::array<std::string_view, 12> kScalarParams = {
    "topk",         "bottomk", "quantile",  "quantile_over_time", "histogram_quantile", "round",
    "clamp",        "clamp_min", "clamp_max", "predict_linear",   "holt_winters",       "histogram_fraction"};

// ASCII only, as the lexers read names; no locale lookup per byte. A table:
// the scan below asks it of every byte of every query checked.
constexpr std::array<bool, 256> kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return t;
}();
bool isWord(char c) { return kWordByte[static_cast<unsigned char>(c)]; }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

struct Var {
  size_t end = 0;  // one past the reference
  std::string_view name;
  std::string_view format;
};

// A reference at q[i] ('$' or '['), or nullopt-like empty name.
Var parseVar(std::string_view q, size_t i) {
  Var v;
  if (q[i] == '$') {
    if (i + 1 < q.size() && q[i + 1] == '{') {
      size_t j = i + 2;
      while (j < q.size() && isWord(q[j])) ++j;
      if (j == i + 2) return v;
      const std::string_view name = q.substr(i + 2, j - i - 2);
      size_t k = j;
      if (k < q.size() && q[k] == '.') {  // ${var.field}
        while (k < q.size() && q[k] != ':' && q[k] != '}') ++k;
      }
      std::string_view format;
      if (k < q.size() && q[k] == ':') {
        const size_t f = k + 1;
        while (k < q.size() && q[k] != '}') ++k;
        format = q.substr(f, k - f);
      }
      if (k >= q.size() || q[k] != '}') return v;
      v.end = k + 1;
      v.name = name;
      v.format = format;
      return v;
    }
    size_t j = i + 1;
    while (j < q.size() && isWord(q[j])) ++j;
    if (j == i + 1) return v;
    v.end = j;
    v.name = q.substr(i + 1, j - i - 1);
    return v;
  }
  // [[var]] or [[var:format]]
  if (q.substr(i, 2) != "[[") return v;
  size_t j = i + 2;
  while (j < q.size() && isWord(q[j])) ++j;
  if (j == i + 2) return v;
  const std::string_view name = q.substr(i + 2, j - i - 2);
  std::string_view format;
  if (j < q.size() && q[j] == ':') {
    const size_t f = j + 1;
    while (j < q.size() && isWord(q[j])) ++j;
    format = q.substr(f, j - f);
  }
  if (q.substr(j, 2) != "]]") return v;
  v.end = j + 2;
  v.name = name;
  v.format = format;
  return v;
}

std::string_view builtin(std::string_view name) {
  for (const auto& [n, value] : kBuiltins) {
    if (n == name) return value;
  }
  return {};
}

}  // namespace

size_t Substituted::OriginOf(size_t pos) const {
  if (pos >= text.size()) return originalSize;
  size_t shiftFrom = 0;  // text[shiftFrom] came from query[shiftTo]
  size_t shiftTo = 0;
  for (const Replacement& r : replaced) {
    if (pos < r.at) break;
    if (pos < r.at + r.size) return r.from;
    shiftFrom = r.at + r.size;
    shiftTo = r.to;
  }
  return shiftTo + (pos - shiftFrom);
}

Substituted SubstituteGrafanaVariables(std::string_view q) {
  Substituted out;
  out.originalSize = q.size();
  // Most queries have no variable: the text as it is.
  if (q.find('$') == std::string_view::npos && q.find("[[") == std::string_view::npos) {
    out.text.assign(q);
    return out;
  }
  out.text.reserve(q.size());
  // Past the last "$" or "[" nothing is replaced: the rest is copied as it is.
  size_t lastRef = q.size() - 1;
  while (q[lastRef] != '$' && q[lastRef] != '[') --lastRef;
  static constexpr std::string_view kDoubleQuoted = "\"x\"";
  static constexpr std::string_view kSingleQuoted = "'x'";
  static_assert(kValue == "x");
  char quote = 0;
  int brackets = 0;
  int braces = 0;
  // Views into q or into the constant values above.
  std::vector<std::string_view> parens;  // the word before each open "("
  parens.reserve(16);
  out.replaced.reserve(4);
  std::string_view lastWord;             // the last word outside strings
  char lastSignificant = 0;              // the last non-space character outside strings
  size_t copied = 0;                     // q[copied, i) is still to be appended
  auto flush = [&](size_t upTo) {
    out.text.append(q.substr(copied, upTo - copied));
    copied = upTo;
  };
  for (size_t i = 0; i <= lastRef;) {
    const char c = q[i];
    if (quote != 0) {
      // Only an escape, the quote and a reference matter inside a string.
      size_t j = i;
      while (j < q.size() && q[j] != '\\' && q[j] != quote && q[j] != '$' && q[j] != '[') ++j;
      if (j != i) {
        i = j;
        continue;
      }
      if (c == '\\' && quote != '`' && i + 1 < q.size()) {
        i += 2;
        continue;
      }
      if (c == quote) {
        // The string ends here; it must not open another.
        quote = 0;
        lastWord = {};
        lastSignificant = c;
        ++i;
        continue;
      }
    }
    if (quote == 0 && isWord(c)) {
      // A word at once; a run of q, unless it continues a substituted value.
      size_t j = i + 1;
      while (j < q.size() && isWord(q[j])) ++j;
      if (i == 0 || !isWord(q[i - 1])) {
        lastWord = q.substr(i, j - i);
      } else if (lastWord.data() + lastWord.size() == q.data() + i) {
        lastWord = std::string_view(lastWord.data(), lastWord.size() + (j - i));
      } else {
        lastWord = {};  // unreachable: a reference never ends next to a letter
      }
      lastSignificant = q[j - 1];
      i = j;
      continue;
    }
    if (c == '$' || (c == '[' && q.substr(i, 2) == "[[")) {
      const Var v = parseVar(q, i);
      // $1 is a regex group reference (label_replace), never a variable.
      if (!v.name.empty() && !isAsciiDigit(v.name[0])) {
        std::string_view value = builtin(v.name);
        if (value.empty()) {
          if (quote != 0) {
            value = kValue;
          } else if (brackets > 0 || lastWord == "offset") {
            value = kDuration;
          } else if ((lastSignificant != 0 && braces == 0 &&
                      std::string_view("+-*/%^<>=").find(lastSignificant) != std::string_view::npos) ||
                     ((lastSignificant == '(' || lastSignificant == ',') && !parens.empty() &&
                      std::find(kScalarParams.begin(), kScalarParams.end(), parens.back()) !=
                          kScalarParams.end())) {
            value = kNumber;
          } else if (v.format == "doublequote" || v.format == "json") {
            value = kDoubleQuoted;
          } else if (v.format == "singlequote") {
            value = kSingleQuoted;
          } else {
            value = kValue;
          }
        }
        flush(i);
        out.replaced.push_back({out.text.size(), value.size(), i, v.end});
        out.text.append(value);
        if (quote == 0) {
          lastSignificant = 'x';
          lastWord = value;
        }
        i = v.end;
        copied = i;
        continue;
      }
    }
    if (quote == 0) {
      if (c == '"' || c == '\'' || c == '`') {
        quote = c;
        lastWord = {};
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']' && brackets > 0) {
        --brackets;
      } else if (c == '{') {
        ++braces;
      } else if (c == '}' && braces > 0) {
        --braces;
      } else if (c == '(') {
        parens.push_back(lastWord);
      } else if (c == ')' && !parens.empty()) {
        parens.pop_back();
      }
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        if (c != '(') lastWord = {};
      }
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') lastSignificant = c;
    }
    ++i;
  }
  flush(q.size());
  return out;
}

std::vector<VariableRef> FindGrafanaVariables(std::string_view q) {
  std::vector<VariableRef> out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '$' && !(q[i] == '[' && q.substr(i, 2) == "[[")) continue;
    const Var v = parseVar(q, i);
    if (v.name.empty() || isAsciiDigit(v.name[0])) continue;
    out.push_back({std::string(v.name), i});
    i = v.end - 1;
  }
  return out;
}

}  // namespace dashlift::promql
