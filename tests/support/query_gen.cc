/*
 * Grows random queries by recursive descent: each generator method returns the text of one grammar
 * piece and picks the pieces inside it by drawing from a seeded Rng. PromGen and LogGen hold a
 * reference to the same Rng that the top-level functions use for mutation, so one stream of draws
 * decides the whole output. A depth argument rises with each nesting and forces a leaf past a
 * limit, which bounds the recursion. The results are not checked here: even before mutation, some
 * combinations break type or syntax rules.
 */
#include "support/query_gen.h"

#include <random>
#include <string_view>

namespace dashlift::testing {
namespace {

// Each draw advances g_, so adding, removing or reordering a draw, or changing the length of a
// table, changes what a given seed yields from there on.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // Returns 0 to n - 1. The test for 0 matters because n - 1 would wrap to the largest size_t.
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(g_); }
  // below(100) gives 0 to 99, so 0 is never true, 100 is always true, and 30 is true for 30 of the
  // 100 values.
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <typename T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  std::mt19937_64 g_;
};

// Keywords such as sum, by and offset stand among the names, as do names that merely begin like
// one (Inf_x, bool_x), to test where a parser tells a keyword from an identifier.
const char* const kMetrics[] = {"up", "http_requests_total", "node:cpu:rate5m", "x", "sum", "by",
                                "offset", "Inf_x", "a_b_c", "job:up:sum", "rate", "bool_x"};
const char* const kLabels[] = {"job", "instance", "le", "a", "__name__", "by", "on", "bool",
                               "group_left", "without", "x1", "A"};
// The three quote styles, empty and match-all patterns, an unclosed regex group, good and bad
// escapes, and dashboard variables that stay as plain text inside the quotes.
const char* const kValues[] = {"\"api\"", "'db'", "`raw\\d`", "\"\"", "\".*\"", "\".+\"",
                               "\"a|b\"", "\"(\"", "\"\\\\d+\"", "\"\\n\"", "\"\\d\"", "\"x\\\"y\"",
                               "\"\\u00e9\"", "\"$host\"", "\"${env}\"", "'\\''", "\"[[dc]]\""};
const char* const kMatchOps[] = {"=", "!=", "=~", "!~"};
// Some entries are meant to be refused: 5M has an unknown unit, 1.5m a fraction, and the $__
// variables are no durations until something fills them in.
const char* const kDurations[] = {"5m", "1h", "30s", "1h30m", "2d", "1w", "1y", "100ms", "$__interval",
                                  "$__rate_interval", "$__range", "0s", "1m30s", "90m", "5M", "1.5m"};
// The tail of the list probes the edges of number syntax: leading zeros (010, 08), an exponent
// without digits (1e) and a hex prefix without digits (0x).
const char* const kNumbers[] = {"1", "0.5", "100", "1e3", "0x1F", "Inf", "NaN", ".5", "5.", "-1",
                                "1e-3", "010", "08", "1e", "0x"};
const char* const kRangeFns[] = {"rate", "irate", "increase", "delta", "idelta", "deriv", "changes",
                                 "resets", "avg_over_time", "min_over_time", "max_over_time",
                                 "sum_over_time", "count_over_time", "last_over_time",
                                 "stddev_over_time", "present_over_time", "absent_over_time"};
const char* const kVecFns[] = {"abs", "ceil", "floor", "exp", "sqrt", "ln", "log2", "log10", "sgn",
                               "sort", "sort_desc", "timestamp", "absent", "histogram_count",
                               "histogram_sum", "deg", "rad", "cos", "sinh"};
const char* const kTimeFns[] = {"hour", "minute", "month", "year", "day_of_week", "day_of_month",
                                "day_of_year", "days_in_month"};
// SUM is there because PromQL keywords ignore case.
const char* const kAggs[] = {"sum", "avg", "min", "max", "count", "group", "stddev", "stdvar", "SUM"};
const char* const kBinOps[] = {"+", "-", "*", "/", "%", "^", "==", "!=", ">", "<", ">=", "<=",
                               "and", "or", "unless", "atan2"};
// Tokens for mutate(), which serves both languages, so LogQL pieces such as |= and json also land
// in PromQL text.
const char* const kJunk[] = {"(", ")", "{", "}", "[", "]", ",", "by", "offset", "@", "bool", "5m",
                             "\"", "=", "~", "!", ":", "1", "x", "on(a)", "group_left", "#",
                             "|=", "|", "json", "`", "'", "$", "[5m:]", "without"};

class PromGen {
 public:
  explicit PromGen(Rng& r) : r_(r) {}

  std::string selector() {
    std::string s;
    const bool name = r_.chance(80);
    if (name) s = r_.pick(kMetrics);
    if (!name || r_.chance(50)) {
      s += "{";
      // Without a metric name there must be at least one matcher, so n is 1 or 2; with a name it
      // is 0 to 2, and up{} can appear. A lone matcher such as {job=""} is still possible, which
      // Prometheus refuses because it matches the empty value.
      const size_t n = name ? r_.below(3) : 1 + r_.below(2);
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) s += r_.chance(80) ? ", " : ",";
        s += std::string(r_.pick(kLabels)) + r_.pick(kMatchOps) + r_.pick(kValues);
      }
      // PromQL accepts one trailing comma after the last matcher, hence the n > 0 condition: {,}
      // would not be valid.
      if (n > 0 && r_.chance(5)) s += ",";
      s += "}";
    }
    return s;
  }

  std::string grouping() {
    std::string s = "(";
    const size_t n = r_.below(3);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += ", ";
      s += r_.pick(kLabels);
    }
    return s + ")";
  }

  // Appends to a finished selector, range or subquery, the places where PromQL allows these. Both
  // can apply, as in up offset -5m @ end(). The @ values include a negative and a huge timestamp.
  std::string modifiers(std::string e) {
    if (r_.chance(10)) e += std::string(" offset ") + (r_.chance(20) ? "-" : "") + r_.pick(kDurations);
    if (r_.chance(5)) {
      const char* const at[] = {" @ 1609746000", " @ start()", " @ end()", " @ -5", " @ 1e20"};
      e += r_.pick(at);
    }
    return e;
  }

  std::string matrix(int depth) {
    // Past depth 2 this is always a plain selector with a range, which ends the recursion;
    // otherwise 30 percent become a subquery such as (up)[1h:30s], or (up)[1h:] with the default
    // step.
    if (depth > 2 || r_.chance(70)) {
      return modifiers(selector() + "[" + r_.pick(kDurations) + "]");
    }
    std::string step = r_.chance(50) ? std::string(":") + r_.pick(kDurations) : ":";
    return modifiers("(" + vector(depth + 1) + ")[" + r_.pick(kDurations) + step + "]");
  }

  std::string scalar(int depth) {
    // Past depth 3 only a number literal is left. The operators in case 3 are drawn from the full
    // list, so 1 and 2 or 1 == 2 can come out, which PromQL refuses between scalars.
    switch (depth > 3 ? 0 : r_.below(5)) {
      case 0: return r_.pick(kNumbers);
      case 1: return "scalar(" + vector(depth + 1) + ")";
      case 2: return r_.chance(50) ? "time()" : "pi()";
      case 3: return "(" + scalar(depth + 1) + " " + r_.pick(kBinOps) + " " + scalar(depth + 1) + ")";
      default: return "-" + scalar(depth + 1);
    }
  }

  std::string vector(int depth) {
    // Kinds 0 and 1 are both selectors and 5 and 6 both binary operations, which doubles their
    // share to 2 in 12. Past depth 3 only a selector is left; a call at depth 3 passes 4 to its
    // arguments, so every branch ends there.
    const size_t kind = depth > 3 ? 0 : r_.below(12);
    switch (kind) {
      case 0:
      case 1: return modifiers(selector());
      case 2: return std::string(r_.pick(kRangeFns)) + "(" + matrix(depth + 1) + ")";
      case 3: return std::string(r_.pick(kVecFns)) + "(" + vector(depth + 1) + ")";
      case 4: {
        std::string agg = r_.pick(kAggs);
        std::string mod = r_.chance(50) ? std::string(r_.chance(70) ? " by " : " without ") + grouping() : "";
        std::string body = "(" + vector(depth + 1) + ")";
        if (r_.chance(10)) {
          const char* const p[] = {"topk(5, ", "bottomk(3, ", "quantile(0.9, ", "count_values(\"v\", "};
          agg = "";
          body = std::string(r_.pick(p)) + vector(depth + 1) + ")";
        }
        // PromQL takes the grouping clause on either side of the body: sum by (job) (up) and
        // sum(up) by (job) mean the same.
        return r_.chance(50) ? agg + mod + " " + body : agg + body + mod;
      }
      case 5:
      case 6: {
        std::string op = r_.pick(kBinOps);
        std::string mod;
        // bool is added whatever the operator is, so up + bool x can occur; PromQL allows it on
        // comparisons only.
        if (r_.chance(15)) mod += " bool";
        if (r_.chance(20)) {
          mod += std::string(r_.chance(50) ? " on" : " ignoring") + grouping();
          // group_left and group_right are built only behind on or ignoring, since PromQL does not
          // accept them alone. A full case reads up == bool on(job) group_left(a) x.
          if (r_.chance(40)) mod += std::string(r_.chance(50) ? " group_left" : " group_right") +
                                    (r_.chance(50) ? grouping() : "");
        }
        const std::string rhs = r_.chance(30) ? scalar(depth + 1) : vector(depth + 1);
        return vector(depth + 1) + " " + op + mod + " " + rhs;
      }
      case 7: return "(" + vector(depth + 1) + ")";
      case 8: {
        // The names carry their opening parenthesis, and the tests below must match it. clamp_max
        // and clamp_min have no test of their own and use the last return, vector then scalar; a
        // new name without its own branch would get those arguments too.
        const char* const fns[] = {"clamp_max(", "clamp_min(", "round(", "histogram_quantile(",
                                   "predict_linear(", "label_replace(", "label_join(", "vector(",
                                   "holt_winters(", "clamp(", "quantile_over_time("};
        const std::string f = r_.pick(fns);
        if (f == "histogram_quantile(") return f + scalar(depth + 1) + ", " + vector(depth + 1) + ")";
        if (f == "predict_linear(") return f + matrix(depth + 1) + ", " + scalar(depth + 1) + ")";
        if (f == "holt_winters(") return f + matrix(depth + 1) + ", 0.5, 0.5)";
        if (f == "quantile_over_time(") return f + scalar(depth + 1) + ", " + matrix(depth + 1) + ")";
        if (f == "label_replace(") return f + vector(depth + 1) + ", \"dst\", \"$1\", \"src\", \"(.*)\")";
        if (f == "label_join(") return f + vector(depth + 1) + ", \"dst\", \",\", \"a\", \"b\")";
        if (f == "vector(") return f + scalar(depth + 1) + ")";
        if (f == "clamp(") return f + vector(depth + 1) + ", 0, 1)";
        if (f == "round(") return f + vector(depth + 1) + (r_.chance(50) ? ", 0.1)" : ")");
        return f + vector(depth + 1) + ", " + scalar(depth + 1) + ")";
      }
      case 9: return std::string(r_.pick(kTimeFns)) + (r_.chance(30) ? "()" : "(" + vector(depth + 1) + ")");
      case 10: return "-" + vector(depth + 1);
      // This yields a range vector where callers expect an instant one, so a surrounding call such
      // as abs(sum(up)[5m:]) is a type error for the parser to find.
      default: return modifiers(std::string(r_.pick(kAggs)) + "(" + vector(depth + 1) + ")[" +
                                r_.pick(kDurations) + ":]");
    }
  }

 private:
  Rng& r_;
};

// Makes one or two edits. The result can still be valid, or even unchanged when the swap picks the
// same byte twice.
std::string mutate(Rng& r, std::string e) {
  const size_t n = 1 + r.below(2);
  // An erase can leave nothing, and e.size() - 1 would then wrap, so the loop stops on empty text.
  for (size_t k = 0; k < n && !e.empty(); ++k) {
    const size_t at = r.below(e.size() + 1);
    switch (r.below(4)) {
      // at can equal e.size(), which suits an insertion at the end but not an erase. For "up" and
      // at = 2, min gives 1 and the last byte goes.
      case 0: e.erase(std::min(at, e.size() - 1), 1); break;
      case 1: e.insert(at, r.pick(kJunk)); break;
      case 2: {
        const size_t len = 1 + r.below(6);
        const size_t from = r.below(e.size());
        // substr shortens the piece at the end of the text, so from + len may run past it.
        const std::string piece = e.substr(from, len);
        e.insert(at, piece);
        break;
      }
      default: {
        const size_t a = r.below(e.size());
        const size_t b = r.below(e.size());
        std::swap(e[a], e[b]);
        break;
      }
    }
  }
  return e;
}

// LogQL.
const char* const kStreamLabels[] = {"job", "app", "service_name", "namespace", "level", "env"};
const char* const kLogValues[] = {"\"api\"", "\"db\"", "\".+\"", "\"$service\"", "`raw`",
                                  "\"a|b\"", "\"\"", "\"${env:regex}\""};
const char* const kLineOps[] = {"|=", "!=", "|~", "!~"};
const char* const kLineValues[] = {"\"error\"", "`timeout`", "\"(?i)fail\"", "\"a\\\"b\""};
const char* const kParsers[] = {"json", "logfmt", "unpack", "pattern \"<ip> <_>\"",
                                "regexp \"(?P<status>\\\\d+)\"", "json status=\"code\"",
                                "logfmt --strict", "json a, b"};
// Entries include whole conditions joined by and, or and a comma, which LogQL reads as and.
const char* const kLabelFilters[] = {"status >= 500", "level=\"error\"", "duration > 10s",
                                     "status != 200", "bytes > 1KB", "level=~\"warn|error\"",
                                     "a=\"b\" and c!=\"d\"", "a=\"b\" or c=\"d\"", "__error__=\"\"",
                                     "status >= 400 , status < 500"};
const char* const kRangeAggs[] = {"rate", "count_over_time", "bytes_rate", "bytes_over_time",
                                  "absent_over_time"};
const char* const kUnwrapAggs[] = {"sum_over_time", "avg_over_time", "max_over_time", "min_over_time",
                                   "stddev_over_time", "stdvar_over_time", "first_over_time",
                                   "last_over_time", "rate", "rate_counter"};
const char* const kVecAggs[] = {"sum", "avg", "min", "max", "count", "stddev", "stdvar"};
const char* const kLogDurations[] = {"5m", "1h", "$__auto", "$__interval", "30s", "1h30m", "$__range"};
const char* const kLogBinOps[] = {"+", "-", "*", "/", "%", "^", "==", "!=", ">", "<", ">=", "<=",
                                  "and", "or", "unless"};

class LogGen {
 public:
  explicit LogGen(Rng& r) : r_(r) {}

  std::string selector() {
    // The first matcher selects something: Loki refuses a selector that
    // matches the empty value only.
    const char* const first[] = {"\"api\"", "\".+\"", "\"$service\"", "`raw`"};
    // With the first matcher non-empty, the extra ones may take any entry of kLogValues, even "",
    // and the selector still meets Loki's rule.
    std::string s = "{" + std::string(r_.pick(kStreamLabels)) + (r_.chance(50) ? "=" : "=~") + r_.pick(first);
    const size_t n = r_.below(3);
    for (size_t i = 0; i < n; ++i) {
      s += ", ";
      s += std::string(r_.pick(kStreamLabels)) + r_.pick(kMatchOps) + r_.pick(kLogValues);
    }
    return s + "}";
  }

  // Adds 0 to 3 stages, then the unwrap if allowed. *unwrapped is written only when an unwrap was
  // added, so the caller must set it to false first.
  std::string pipeline(bool allowUnwrap, bool* unwrapped) {
    std::string s;
    const size_t n = r_.below(4);
    for (size_t i = 0; i < n; ++i) {
      switch (r_.below(6)) {
        case 0:
          s += std::string(" ") + r_.pick(kLineOps) + " " + r_.pick(kLineValues);
          // Chains a second text onto the same line filter, as in |= "error" or `timeout`.
          if (r_.chance(20)) s += std::string(" or ") + r_.pick(kLineValues);
          break;
        case 1: s += std::string(" | ") + r_.pick(kParsers); break;
        case 2: s += std::string(" | ") + r_.pick(kLabelFilters); break;
        case 3: s += " | line_format \"{{.status}} {{ .msg }}\""; break;
        case 4: s += r_.chance(50) ? " | label_format dst=src" : " | label_format a=\"{{.b}}\""; break;
        default: s += r_.chance(50) ? " | drop a, b" : " | decolorize"; break;
      }
    }
    // unwrap goes last because LogQL allows only label filters after it, like the __error__ test
    // in the last entry.
    if (allowUnwrap) {
      const char* const u[] = {" | unwrap bytes", " | unwrap duration(latency)", " | unwrap bytes(size)",
                               " | unwrap latency | __error__=\"\""};
      s += r_.pick(u);
      *unwrapped = true;
    }
    return s;
  }

  std::string logRange(bool unwrap) {
    bool u = false;
    return "(" + selector() + pipeline(unwrap, &u) + ")"; 
  }

  std::string metric(int depth) {
    // Past depth 2 only a range aggregation over log lines is left, which nests no further metric.
    switch (depth > 2 ? 0 : r_.below(6)) {
      case 0: {
        bool u = false;
        return std::string(r_.pick(kRangeAggs)) + "(" + selector() + pipeline(false, &u) + " [" +
               r_.pick(kLogDurations) + "])";
      }
      case 1: {
        bool u = false;
        const std::string fn = r_.pick(kUnwrapAggs);
        std::string out = fn + "(" + selector() + pipeline(true, &u) + " [" + r_.pick(kLogDurations) + "])";
        // Loki groups a range aggregation only where it reads an unwrapped value.
        if (r_.chance(30) && fn != "sum_over_time" && fn != "rate") out += " by (job)";
        return out;
      }
      case 2: {
        std::string agg = r_.pick(kVecAggs);
        std::string mod = r_.chance(50) ? std::string(r_.chance(70) ? " by " : " without ") + "(job, level)" : "";
        return r_.chance(50) ? agg + mod + " (" + metric(depth + 1) + ")" : agg + "(" + metric(depth + 1) + ")" + mod;
      }
      // The left side is always a metric; only the right can be the literal 2.
      case 3: return metric(depth + 1) + " " + r_.pick(kLogBinOps) + (r_.chance(10) ? " bool " : " ") +
                     (r_.chance(30) ? std::string("2") : metric(depth + 1));
      case 4: return r_.chance(50) ? "topk(5, " + metric(depth + 1) + ")" : "quantile_over_time(0.99, " +
                                                                                selector() + " | unwrap latency [5m])";
      default: return "(" + metric(depth + 1) + ")";
    }
  }

  std::string expr() {
    if (r_.chance(30)) {
      bool u = false;
      return selector() + pipeline(false, &u);
    }
    return metric(0);
  }

 private:
  Rng& r_;
};

}  // namespace

// Draws run strictly one expression after another, so for one seed a smaller count gives a prefix
// of a larger one. Scalars start at depth 1 and vectors at 0, so vectors can nest one level
// deeper. Duplicates are kept.
std::vector<std::string> GeneratePromql(uint64_t seed, size_t count) {
  Rng r(seed);
  PromGen g(r);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string e = r.chance(15) ? g.scalar(1) : g.vector(0);
    if (r.chance(40)) e = mutate(r, e);
    out.push_back(std::move(e));
  }
  return out;
}

// About 40 percent are mutated, log queries and metric queries alike, and the result has exactly
// count entries.
std::vector<std::string> GenerateLogql(uint64_t seed, size_t count) {
  Rng r(seed);
  LogGen g(r);
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string e = g.expr();
    if (r.chance(40)) e = mutate(r, e);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace dashlift::testing
