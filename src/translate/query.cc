#include "translate/query.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "translate/catalog.h"
#include "translate/funcs.h"
#include "translate/promql_expr.h"
#include "translate/tags.h"

namespace dashlift::translate {
namespace {

// Wrappers nest by recursion; past this depth a query is left as a parse
// TODO rather than risking the stack on a hostile input.
constexpr int kMaxNesting = 64;

struct Patterns {
  RE2 funcStrip{R"(\.(as_count|as_rate|rollup|fill)\([^)]*\))"};
  RE2 topWrap{R"(^top\((.+),\s*\d+,\s*['"].+['"],\s*['"].+['"]\)$)"};
  // Shifts by a calendar or a month: no fixed PromQL offset says that.
  RE2 timeShift{R"(^(calendar_shift|month_before)\()"};
  RE2 fullQuery{R"(^(\w+):([\w.]+)\{([^}]*)\}(?:\s+by\s+\{([^}]*)\})?$)"};
  RE2 innerMetric{R"((\w+)\{([^}]*)?\})"};
  RE2 metricBeforeWindow{R"((\w+)\[)"};
  // A Datadog query form still present after the wrapper rewrites.
  RE2 datadogForm{R"(\w+:[\w.]+\{)"};
  // A fixed matcher of one label, capturing the label.
  RE2 singleMatcher{R"(\s*([a-zA-Z_]\w*)\s*(?:=~|!~|!=|=)\s*"(?:[^"\\]|\\.)*"\s*)"};
  // A count rollup, captured as written.
  RE2 countRollup{R"((\.rollup\(\s*count\s*(?:,\s*\d+\s*)?\)))"};
  // A sum rollup with its own interval, capturing the interval.
  RE2 sumRollup{R"(\.rollup\(\s*sum\s*,\s*(\d+)\s*\))"};
};

const Patterns& patterns() {
  static const Patterns* const p = new Patterns;
  return *p;
}

// Datadog's percentile space aggregators (distribution metrics) and the
// quantile each stands for.
struct Percentile {
  std::string_view agg;
  std::string_view quantile;
};
constexpr Percentile kPercentiles[] = {{"p50", "0.5"},  {"p75", "0.75"}, {"p90", "0.9"},
                                       {"p95", "0.95"}, {"p99", "0.99"}, {"p999", "0.999"}};

// PromQL aggregation operators that take the series alone.
constexpr std::string_view kPromAggregators[] = {"avg",    "sum",    "min",   "max",
                                                 "count",  "stddev", "stdvar", "group"};

std::string_view percentileQuantile(std::string_view agg) {
  for (const Percentile& p : kPercentiles) {
    if (p.agg == agg) return p.quantile;
  }
  return {};
}

bool isPromAggregator(std::string_view agg) {
  for (std::string_view a : kPromAggregators) {
    if (a == agg) return true;
  }
  return false;
}

// The variables with matchers of their own, whatever the dashboard says.
bool isBuiltinVariable(std::string_view name) {
  return name == "scope" || name == "cluster" || name == "host" || name == "node";
}

Translation parseTODO(std::string_view s) {
  return Translation::Untranslated(Reason::kParse, std::string(s));
}

bool isDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') ||
         (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// Underscores may only separate digits (or follow a base prefix).
bool underscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X' || s[1] == 'b' ||
                                       s[1] == 'B' || s[1] == 'o' || s[1] == 'O')) {
    i = 2;
    saw = '0';
    hex = s[1] == 'x' || s[1] == 'X';
  }
  for (; i < s.size(); ++i) {
    if (isDigit(s[i], hex)) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Whether s reads in full as a 64-bit float the way Go's strconv.ParseFloat
// accepts it: decimal or hexadecimal (with a p exponent), optional sign,
// "inf", "infinity", "nan"; out-of-range values do not count.
bool parsesAsFloat(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return true;
  if (EqualFold(s, "nan")) return true;

  size_t i = 0;
  bool hex = false;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    hex = true;
    i = 2;
  }
  bool digits = false, underscores = false, dot = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) return false;
      dot = true;
    } else if (isDigit(c, hex)) {
      digits = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i < body.size() && (hex ? (body[i] == 'p' || body[i] == 'P')
                              : (body[i] == 'e' || body[i] == 'E'))) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < body.size() && (isDigit(body[i], false) || body[i] == '_'); ++i) {
      if (body[i] == '_') {
        underscores = true;
      } else {
        expDigits = true;
      }
    }
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a p exponent
  }
  if (i != body.size()) return false;
  if (underscores && !underscoresOK(s)) return false;

  std::string plain;
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  errno = 0;
  const double v = std::strtod(plain.c_str(), nullptr);
  return !(errno == ERANGE && std::isinf(v));
}

// What a query translates with: the catalog, the dashboard's variables and,
// for a monitor, its window (a PromQL duration; empty in panels).
struct Env {
  const Catalog& catalog;
  const std::vector<TemplateVariable>& vars;
  std::string_view window = {};
  bool groupsOnly = false;  // only which groups there are matters (buildGroupsQuery)
};

// The tag labels a row's query uses: its own tags (and a histogram's
// upper_bound, which is le) over the catalog's table. *own holds them when
// the row has any.
const Catalog& rowLabels(const Catalog& catalog, const MetricRow& row, Catalog* own) {
  if (row.tags.empty() && row.type != MetricType::kHistogram) return catalog;
  own->tags = catalog.tags;
  own->values = catalog.values;
  if (row.type == MetricType::kHistogram) own->tags["upper_bound"] = "le";
  for (const auto& [k, v] : row.tags) own->tags[k] = v;
  return *own;
}

// The series as Datadog shows the row's type: a count per interval (in
// panels Grafana's $__interval), a per-second rate, or the series as is.
// as_count()/as_rate() turn a rate or count into the other; on a row without
// a type they say the metric is one of the two (they change nothing on a
// gauge), so as_count() asks for the count per interval and as_rate() for
// the rate per second. A monitor counts
// over its own window. Datadog's meaning of both modifiers:
// docs.datadoghq.com/metrics/custom_metrics/type_modifiers, and of the
// interval they count over: docs.datadoghq.com/dashboards/functions/rollup.
PromExpr counted(PromExpr series, const MetricRow& row, bool asCount, bool asRate,
                 std::string_view window) {
  auto over = [&](const char* fn, std::string_view range) {
    series.range = std::string(range);
    return PromExpr::Call(fn, {std::move(series)});
  };
  const std::string_view countWindow = window.empty() ? "$__interval" : window;
  const std::string_view rateWindow = window.empty() ? "$__rate_interval" : window;
  enum { kSeries, kIncrease, kRate } as = asCount ? kIncrease : asRate ? kRate : kSeries;
  switch (row.type) {
    case MetricType::kRate: as = asCount ? kIncrease : kRate; break;
    case MetricType::kCount: as = asRate ? kRate : kIncrease; break;
    case MetricType::kHistogram: as = kRate; break;
    case MetricType::kGauge: break;
  }
  if (as == kIncrease) return over("increase", countWindow);
  if (as == kRate) return over("rate", rateWindow);
  return series;
}

// e * scale, in parentheses unless e is one term.
PromExpr scaled(PromExpr e, bool term, double scale) {
  return PromExpr::Binary("*", term ? std::move(e) : PromExpr::Paren(std::move(e)),
                          PromExpr::Number(NumberText(scale)));
}

// The printed tree, also left in *tree when the caller asks for it.
Translation emit(PromExpr e, std::optional<PromExpr>* tree) {
  Translation t = Translation::Of(PrintPromQL(e));
  if (tree != nullptr) *tree = std::move(e);
  return t;
}

// Whether s is made of whole count_not_null(...) or diff(...) calls and
// numbers joined by + - * /: text around a rewritten call would otherwise
// reach the PromQL as written.
bool onlyRewrittenCalls(std::string_view s) {
  auto wholeCall = [](std::string_view p) {
    for (std::string_view fn : {"count_not_null", "diff"}) {
      if (p.starts_with(fn) && p.size() > fn.size() && p[fn.size()] == '(' &&
          matchingParen(p, static_cast<std::ptrdiff_t>(fn.size())) ==
              static_cast<std::ptrdiff_t>(p.size()) - 1) {
        return true;
      }
    }
    return false;
  };
  const arithmeticSplit split = splitTopLevelArithmetic(TrimSpace(s));
  if (split.parts.empty()) return false;
  bool call = false;
  for (const std::string& raw : split.parts) {
    const std::string_view p = TrimSpace(raw);
    if (wholeCall(p)) {
      call = true;
    } else if (!parsesAsFloat(p)) {
      return false;
    }
  }
  return call;
}

// A matcher a template variable put there (label=~"$name").
bool isVariableMatcher(const labelPart& p) {
  return p.raw.empty() && (p.op == "=~" || p.op == "!~") && !p.val.empty() && p.val[0] == '$';
}

Translation build(const Env& env, std::string_view ddQ, std::string_view rateWindow, int depth,
                  std::optional<PromExpr>* tree = nullptr);

std::string arithmetic(const Env& env, std::string_view s, int depth,
                       std::optional<PromExpr>* tree = nullptr) {
  const arithmeticSplit split = splitTopLevelArithmetic(s);
  if (split.parts.size() < 2 || split.ops.size() != split.parts.size() - 1) return "";
  std::vector<std::string> translated;
  std::vector<PromExpr> trees;
  for (const std::string& raw : split.parts) {
    const std::string_view part = TrimSpace(raw);
    if (parsesAsFloat(part)) {
      translated.emplace_back(part);
      trees.push_back(PromExpr::Number(std::string(part)));
      continue;
    }
    std::optional<PromExpr> partTree;
    Translation q = build(env, part, "", depth + 1, &partTree);
    if (!q.ok()) return "";
    PromExpr e = partTree ? std::move(*partTree) : PromExpr::Raw(q.expr());
    // "or" binds looser than any arithmetic operator; a bracketed sum keeps
    // its brackets (a / (b + c)).
    const bool bracketed = part.front() == '(' &&
                           matchingParen(part, 0) == static_cast<std::ptrdiff_t>(part.size()) - 1;
    if (q.expr().find(" or ") != std::string::npos ||
        (bracketed && splitTopLevelArithmetic(q.expr()).parts.size() > 1)) {
      translated.push_back("(" + q.expr() + ")");
      trees.push_back(PromExpr::Paren(std::move(e)));
    } else {
      translated.push_back(q.expr());
      trees.push_back(std::move(e));
    }
  }
  // A grouped query against one without groups: Datadog applies the
  // ungrouped value to every group, PromQL needs on() and the grouped side.
  // Read left to right, so only where every operator binds alike.
  auto rank = [](const std::string& op) { return op == "+" || op == "-" ? 0 : 1; };
  bool alike = true;
  for (const std::string& op : split.ops) alike = alike && rank(op) == rank(split.ops[0]);
  enum Shape { kNumber, kUngrouped, kGrouped };
  auto shape = [&](size_t i) {
    if (parsesAsFloat(TrimSpace(split.parts[i]))) return kNumber;
    return translated[i].find(" by (") != std::string::npos ? kGrouped : kUngrouped;
  };
  Shape left = shape(0);
  PromExpr out = std::move(trees[0]);
  for (size_t i = 0; i < split.ops.size(); ++i) {
    const Shape right = shape(i + 1);
    std::string modifier;
    if (alike && left == kGrouped && right == kUngrouped) modifier = " on() group_left";
    if (alike && left == kUngrouped && right == kGrouped) modifier = " on() group_right";
    // Datadog drops the points where a divisor is 0; PromQL would give +Inf
    // or NaN, which a monitor's comparison reads as a value.
    const std::string& operand = translated[i + 1];
    PromExpr rhs = std::move(trees[i + 1]);
    if (split.ops[i] == "/" && right != kNumber &&
        operand.find_first_not_of("0123456789.eE+-*/() ") != std::string::npos) {
      const bool primary = operand.front() == '(' &&
                           matchingParen(operand, 0) == static_cast<std::ptrdiff_t>(operand.size()) - 1;
      if (!primary && splitTopLevelArithmetic(operand).parts.size() != 1) {
        rhs = PromExpr::Paren(std::move(rhs));
      }
      rhs = PromExpr::Paren(PromExpr::Binary("!=", std::move(rhs), PromExpr::Number("0")));
    }
    // group_left/group_right read a "(" after them as their label list.
    if (!modifier.empty() && PrintPromQL(rhs).front() == '(') modifier += "()";
    out = PromExpr::Binary(split.ops[i], std::move(out), std::move(rhs), modifier);
    left = std::max(left, right);
  }
  std::string text = PrintPromQL(out);
  if (tree != nullptr) *tree = std::move(out);
  return text;
}

// The argument of the wrapper call `name(` starting in s, translated alone;
// nullopt when there is no such call or its parenthesis is not closed.
std::optional<Translation> translateWrapperArg(const Env& env, std::string_view s,
                                               std::string_view name, int depth,
                                               std::optional<PromExpr>* tree = nullptr) {
  const std::ptrdiff_t idx = findWordFuncStart(s, name);
  if (idx < 0) return std::nullopt;
  const std::ptrdiff_t openAt = idx + static_cast<std::ptrdiff_t>(name.size());
  const std::ptrdiff_t closeAt = matchingParen(s, openAt);
  if (closeAt < 0) return std::nullopt;
  return build(env, s.substr(openAt + 1, closeAt - openAt - 1), "", depth + 1, tree);
}

std::string matcherText(const labelPart& p) {
  if (!p.raw.empty()) return p.raw;
  return p.label + p.op + "\"" + promqlQuoteEscape(p.val) + "\"";
}

Translation build(const Env& env, std::string_view ddQ, std::string_view rateWindow, int depth,
                  std::optional<PromExpr>* tree) {
  const Catalog& catalog = env.catalog;
  const Patterns& re = patterns();
  if (depth > kMaxNesting) return parseTODO(TrimSpace(ddQ));

  // 1-2. Counting flags, then the suffix functions go.
  const bool applyIncrease = !rateWindow.empty();
  const bool hasAsCount = ddQ.find(".as_count()") != std::string_view::npos;
  const bool hasAsRate = ddQ.find(".as_rate()") != std::string_view::npos;
  std::string stripped(ddQ);
  RE2::GlobalReplace(&stripped, re.funcStrip, "");
  std::string s(TrimSpace(stripped));

  // 3. Outer parentheses.
  while (s.size() > 2 && s[0] == '(' &&
         matchingParen(s, 0) == static_cast<std::ptrdiff_t>(s.size()) - 1) {
    s = std::string(TrimSpace(std::string_view(s).substr(1, s.size() - 2)));
  }

  // 4. A top list: its inner query is translated alone.
  if (std::string inner; RE2::FullMatch(s, re.topWrap, &inner)) {
    s = std::string(TrimSpace(inner));
  }

  // 5. Time shifts without a fixed offset have no direct translation.
  if (RE2::PartialMatch(s, re.timeShift)) {
    return Translation::Untranslated(Reason::kTimeShift);
  }

  // 6. Smoothing has no PromQL counterpart; it goes. exclude_null(q) as the
  // whole query leaves out q's groups that lack a by label; inside
  // arithmetic each part reaches this on its own.
  s = stripFuncWrapper(s, "autosmooth");
  if (findWordFuncStart(s, "exclude_null") == 0 &&
      matchingParen(s, 12) == static_cast<std::ptrdiff_t>(s.size()) - 1) {
    auto arg = translateWrapperArg(env, s, "exclude_null", depth);
    if (!arg->ok()) return *arg;
    std::optional<std::string> kept = ExcludeNull(arg->expr());
    if (!kept) return Translation::Untranslated(Reason::kUnsupportedFunction, "exclude_null");
    return Translation::Of(*kept);
  }
  if (findWordFuncStart(s, "exclude_null") >= 0) {
    if (std::string a = arithmetic(env, s, depth, tree); !a.empty()) return Translation::Of(a);
  }
  s = stripFuncWrapper(s, "exclude_null");

  // 7. hour_before(q), day_before(q), week_before(q) as the whole query: q
  // that much earlier. Inside arithmetic each part reaches this on its own.
  for (const TimeShift& shift : kTimeShifts) {
    if (findWordFuncStart(s, shift.fn) != 0 ||
        matchingParen(s, static_cast<std::ptrdiff_t>(shift.fn.size())) !=
            static_cast<std::ptrdiff_t>(s.size()) - 1) {
      continue;
    }
    std::optional<PromExpr> argTree;
    auto arg = translateWrapperArg(env, s, shift.fn, depth, &argTree);
    if (!arg->ok()) return *arg;
    PromExpr shifted = argTree ? std::move(*argTree) : PromExpr::Raw(arg->expr());
    AddOffset(&shifted, shift.offset);
    return emit(std::move(shifted), tree);
  }
  // 8. default_zero(q) as the whole query; inside arithmetic each part
  // reaches this on its own, so nothing after the call is lost. Datadog's
  // default_zero has no effect on a window without points, so a grouped q
  // gets no unlabelled zero series beside its groups
  // (docs.datadoghq.com/dashboards/functions/interpolation).
  if (findWordFuncStart(s, "default_zero") == 0 &&
      matchingParen(s, 12) == static_cast<std::ptrdiff_t>(s.size()) - 1) {
    std::optional<PromExpr> argTree;
    auto arg = translateWrapperArg(env, s, "default_zero", depth, &argTree);
    if (!arg->ok()) return *arg;
    PromExpr zeroed = argTree ? std::move(*argTree) : PromExpr::Raw(arg->expr());
    if (arg->expr().find(") by (") != std::string::npos) return emit(std::move(zeroed), tree);
    return emit(PromExpr::Binary("or", PromExpr::Paren(std::move(zeroed)),
                                 PromExpr::Call("vector", {PromExpr::Number("0")})),
                tree);
  }

  // 9-10.
  if (findWordFuncStart(s, "forecast") >= 0) {
    return Translation::Untranslated(Reason::kUnsupportedFunction, "forecast");
  }
  if (findWordFuncStart(s, "anomalies") >= 0) {
    return Translation::Untranslated(Reason::kUnsupportedFunction, "anomalies");
  }

  // 11. count_not_null and diff become PromQL around their translated
  // argument; an argument's TODO text stays in place and fails step 12.
  const std::string beforeRewrite = s;
  bool argTodo = false;
  s = transformFuncWrapper(s, "count_not_null", [&](std::string_view inner) {
    const Translation q = build(env, inner, "", depth + 1);
    argTodo = argTodo || !q.ok();
    return q.ok() ? "count(" + q.expr() + ")" : q.Text();
  });
  s = transformFuncWrapper(s, "diff", [&](std::string_view inner) {
    std::optional<PromExpr> t;
    const Translation q = build(env, inner, "", depth + 1, &t);
    argTodo = argTodo || !q.ok();
    if (!q.ok()) return q.Text();
    // Each point less the one an interval before, as DiffOf writes it.
    PromExpr now = t ? std::move(*t) : PromExpr::Raw(q.expr());
    PromExpr before = now;
    AddOffset(&before, "$__interval");
    return PrintPromQL(PromExpr::Paren(PromExpr::Binary("-", PromExpr::Paren(std::move(now)),
                                                        PromExpr::Paren(std::move(before)))));
  });

  // 12. The query grammar, else arithmetic, else a rewrite that left pure
  // PromQL, else a parse TODO.
  std::string ddAgg, ddMetric, fStr, byStr;
  if (!RE2::FullMatch(TrimSpace(s), re.fullQuery, &ddAgg, &ddMetric, &fStr, &byStr)) {
    if (std::string a = arithmetic(env, s, depth, tree); !a.empty()) return Translation::Of(a);
    if (s != beforeRewrite && !argTodo &&
        !RE2::PartialMatch(s, re.datadogForm) && onlyRewrittenCalls(beforeRewrite)) {
      return Translation::Of(std::string(TrimSpace(s)));
    }
    return parseTODO(s);
  }

  // 13. The catalog is the only way a metric gets translated.
  MetricRow fallback;
  const MetricRow* mapping = catalog.FindMetric(ddMetric, &fallback);
  if (mapping == nullptr) return Translation::Untranslated(Reason::kNoMapping, ddMetric);

  // 13b. A sum rollup of a per-second rate adds up Datadog's rollup points,
  // so its value depends on how often the metric is sampled and on the
  // interval Datadog enforces for the time frame (never below its default:
  // docs.datadoghq.com/dashboards/functions/rollup); PromQL sees neither.
  if (std::string secs; hasAsRate && RE2::PartialMatch(ddQ, re.sumRollup, &secs)) {
    return Translation::Untranslated(
        Reason::kInexact, ".as_rate().rollup(sum, " + secs +
                              ") adds up Datadog's rollup points, which PromQL does not see");
  }

  // A count rollup counts the points Datadog stores, one per sampling.
  if (std::string written; RE2::PartialMatch(ddQ, re.countRollup, &written)) {
    return Translation::Untranslated(
        Reason::kInexact, written + " counts Datadog's points, which PromQL does not see");
  }

  Catalog ownLabels;
  const Catalog& labels = rowLabels(catalog, *mapping, &ownLabels);

  // 14-15. Matchers from the filter, the row's fixed matcher in front.
  parsedFilter filter = parseFilter(fStr, labels, env.vars);
  if (!filter.badKey.empty()) return Translation::Untranslated(Reason::kTagKey, filter.badKey);
  std::vector<labelPart> labelParts;
  std::string fixedLabel;
  if (!mapping->matcher.empty()) {
    std::string_view extra = mapping->matcher;
    if (extra.front() == '{') extra = extra.substr(1, extra.size() >= 2 ? extra.size() - 2 : 0);
    labelParts.push_back({std::string(extra), "", "", ""});
    RE2::FullMatch(extra, re.singleMatcher, &fixedLabel);
    // A matcher that is part of what the metric is (resource="cpu"): no
    // filter may ask for another value.
    if (!mapping->matcherDefault) {
      if (std::optional<std::string> bad = DropAgreeingMatchers(extra, &filter.parts)) {
        return Translation::Untranslated(Reason::kFilterConflict,
                                         "filter " + *bad + " contradicts " + ddMetric + " (" +
                                             std::string(TrimSpace(extra)) + ")");
      }
    }
  }
  // key:a,key:b asks for a series carrying both tags; a label holds one value.
  for (size_t i = 0; i < filter.parts.size(); ++i) {
    const labelPart& a = filter.parts[i];
    if (!a.raw.empty() || a.op != "=" || isVariableMatcher(a)) continue;
    for (size_t j = i + 1; j < filter.parts.size(); ++j) {
      const labelPart& b = filter.parts[j];
      if (b.raw.empty() && b.op == "=" && b.label == a.label && b.val != a.val) {
        return Translation::Untranslated(
            Reason::kFilterConflict, "filter " + a.text + "," + b.text +
                                         " asks for a series with both tags: a label holds one value");
      }
    }
  }
  // node-exporter series carry no node label: a host the filter names is
  // matched on kube_node_info in the node join (step 22).
  std::vector<std::string> nodeMatchers;
  if (mapping->nodeJoin) {
    std::erase_if(filter.parts, [&](const labelPart& p) {
      if (!p.raw.empty() || p.label != "node" || isVariableMatcher(p)) return false;
      nodeMatchers.push_back("node" + p.op + "\"" + promqlQuoteEscape(p.val) + "\"");
      return true;
    });
  }
  labelParts.insert(labelParts.end(), filter.parts.begin(), filter.parts.end());

  // 16. Template variables.
  bool needsNodeJoin = false;
  std::string nodeJoinOp, nodeJoinVal;
  for (const templateVarRef& tv : filter.tvars) {
    const std::string op = tv.neg ? "!~" : "=~";
    if (!isBuiltinVariable(tv.name)) {
      const TemplateVariable* v = FindVariable(env.vars, tv.name);
      if (v == nullptr) continue;
      const std::string label = VariableLabel(labels, *v);
      if (label == "namespace" && !mapping->namespaced) continue;
      if (label == "node" && mapping->nodeJoin) {
        needsNodeJoin = true;
        nodeJoinOp = op;
        nodeJoinVal = VariableReference(v->name);
      } else {
        labelParts.push_back({"", label, op, VariableReference(v->name)});
      }
    } else if (tv.name == "scope") {
      if (mapping->namespaced) labelParts.push_back({"", "namespace", op, "$scope"});
    } else if (tv.name == "cluster") {
      labelParts.push_back({"", "cluster", op, "$cluster"});
    } else if (tv.name == "host" || tv.name == "node") {
      // The dashboard's own variable: $host stays $host (the label is node).
      if (mapping->nodeJoin) {
        needsNodeJoin = true;
        nodeJoinOp = op;
        nodeJoinVal = VariableReference(tv.name);
      } else {
        labelParts.push_back({"", "node", op, VariableReference(tv.name)});
      }
    }
  }

  // 17. One matcher per label: the first wins, except that the query's own
  // matcher on a default matcher's label replaces it (condition:false on a
  // condition="true" row asks for the other condition, not for both), and
  // that variables do not crowd each other out: like Datadog's filters,
  // $scope and $kube_namespace both apply. A value written in the filter
  // beats every variable of its label.
  if (!fixedLabel.empty() && mapping->matcherDefault) {
    for (size_t i = 1; i < labelParts.size(); ++i) {
      if (labelParts[i].raw.empty() && labelParts[i].label == fixedLabel) {
        labelParts.erase(labelParts.begin());
        break;
      }
    }
  }
  std::set<std::string, std::less<>> valueLabels;
  for (const labelPart& p : labelParts) {
    if (p.raw.empty() && !isVariableMatcher(p)) valueLabels.insert(p.label);
  }
  std::vector<labelPart> kept;
  std::set<std::string, std::less<>> seen;
  for (labelPart& p : labelParts) {
    if (isVariableMatcher(p)) {
      if (valueLabels.contains(p.label)) continue;
      if (seen.insert(matcherText(p)).second) kept.push_back(std::move(p));
      continue;
    }
    const std::string& key = p.label.empty() ? p.raw : p.label;
    if (seen.insert(key).second) kept.push_back(std::move(p));
  }

  // 18-19. The series with the matchers in place: a bare name's selector,
  // else the row's expression with them merged into its own selectors.
  std::vector<std::string> selParts;
  for (const labelPart& p : kept) selParts.push_back(matcherText(p));
  PromExpr inner;
  if (IsMetricName(mapping->prometheus)) {
    inner = PromExpr::Selector(mapping->prometheus, selParts);
  } else if (mapping->prometheus.find('(') == std::string::npos) {
    inner = PromExpr::Raw(mapping->prometheus +
                          (selParts.empty() ? "" : "{" + Join(selParts, ", ") + "}"));
  } else {
    const std::string joined = Join(selParts, ", ");
    std::string text =
        replaceAllFunc(mapping->prometheus, re.innerMetric, [&](const std::string_view* g) {
          const std::string_view existing = g[2];
          std::string merged;
          if (!existing.empty() && !joined.empty()) {
            merged = std::string(existing) + ", " + joined;
          } else if (!joined.empty()) {
            merged = joined;
          } else {
            merged = std::string(existing);
          }
          return std::string(g[1]) + "{" + merged + "}";
        });
    if (text == mapping->prometheus && !selParts.empty()) {
      text = replaceAllFunc(mapping->prometheus, re.metricBeforeWindow,
                            [&](const std::string_view* g) {
                              return std::string(g[1]) + "{" + joined + "}[";
                            });
    }
    inner = PromExpr::Raw(std::move(text));
  }

  // 20. Counting, then the row's scale into Datadog's unit. The scale goes
  // on each series, inside the aggregation: count(...) then stays a count
  // of series; a histogram's goes on the quantile (step 24).
  const bool histogram = mapping->type == MetricType::kHistogram;
  if (applyIncrease) {
    inner.range = std::string(rateWindow);
    inner = PromExpr::Call("increase", {std::move(inner)});
  } else {
    inner = counted(std::move(inner), *mapping, hasAsCount, hasAsRate, env.window);
  }
  if (mapping->scale != 1 && !histogram && !mapping->count) {
    // A bare name's series is one term: a selector or a function call.
    inner = scaled(std::move(inner), IsMetricName(mapping->prometheus), mapping->scale);
  }

  // 21. Grouping.
  std::vector<std::string> byLabels;
  if (!byStr.empty()) {
    size_t start = 0;
    for (;;) {
      const size_t comma = byStr.find(',', start);
      const std::string_view piece =
          TrimSpace(std::string_view(byStr).substr(start, comma == std::string::npos
                                                              ? std::string::npos
                                                              : comma - start));
      if (!piece.empty() && !IsTagKey(piece)) {
        return Translation::Untranslated(Reason::kGroupBy, std::string(piece));
      }
      if (!piece.empty()) byLabels.push_back(labels.Label(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // 22. node-exporter series carry only instance (internal IP:9100); the
  // node name comes from kube_node_info. A host filter or a by {host} joins
  // it too; only a $host variable adds node to the grouping.
  bool byNode = false;
  for (const std::string& l : byLabels) byNode = byNode || l == "node";
  if (needsNodeJoin || (mapping->nodeJoin && (byNode || !nodeMatchers.empty()))) {
    // $cluster comes with $host; a join for a host filter or a by {host}
    // has only the query's own cluster filter.
    std::string clusterSel = needsNodeJoin ? "cluster=~\"$cluster\"" : "";
    for (const labelPart& p : kept) {
      if (p.label == "cluster" && p.raw.empty()) {
        clusterSel = matcherText(p);
        break;
      }
    }
    std::vector<std::string> nodeSel;
    if (!clusterSel.empty()) nodeSel.push_back(clusterSel);
    if (needsNodeJoin) {
      nodeSel.push_back("node" + nodeJoinOp + "\"" + promqlQuoteEscape(nodeJoinVal) + "\"");
    }
    nodeSel.insert(nodeSel.end(), nodeMatchers.begin(), nodeMatchers.end());
    PromExpr info = PromExpr::Selector("kube_node_info", std::move(nodeSel));
    info.braces = true;
    PromExpr join = PromExpr::Call(
        "label_replace", {std::move(info), PromExpr::String("\"instance\""),
                          PromExpr::String("\"$1:9100\""), PromExpr::String("\"internal_ip\""),
                          PromExpr::String("\"(.*)\"")});
    inner = PromExpr::Binary("*", PromExpr::Paren(std::move(inner)), std::move(join),
                             " on(instance) group_left(node)");
    inner.multiline = true;
    if (needsNodeJoin && !byNode) byLabels.push_back("node");
  }

  // 23-24. Aggregation.
  std::string aggFn = ddAgg;
  for (char& c : aggFn) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (mapping->count && mapping->prometheus.find('(') == std::string::npos) {
    // Datadog's metric is a count per tag set of its check; only their sum
    // is the number of series PromQL counts.
    if (aggFn != "sum" && !env.groupsOnly) {
      return Translation::Untranslated(
          Reason::kInexact, "aggregator '" + ddAgg + "' on a count of " + mapping->prometheus +
                                " series: Datadog reduces its counts per tag set, which PromQL "
                                "does not see");
    }
    return emit(PromExpr::Aggregate("count", {std::move(inner)}, std::move(byLabels)), tree);
  }
  if (histogram) {
    // A percentile over the buckets of every series it aggregates.
    const std::string_view q = percentileQuantile(aggFn);
    if (q.empty()) {
      return Translation::Untranslated(Reason::kHistogram,
                                       "aggregator '" + ddAgg + "' on histogram " + ddMetric +
                                           ": only percentiles (p50 ... p999) translate");
    }
    std::vector<std::string> bucketBy = {"le"};
    for (const std::string& l : byLabels) {
      if (l != "le") bucketBy.push_back(l);
    }
    PromExpr buckets = PromExpr::Aggregate("sum", {std::move(inner)}, std::move(bucketBy));
    buckets.groupingFirst = true;
    PromExpr out = PromExpr::Call("histogram_quantile",
                                  {PromExpr::Number(std::string(q)), std::move(buckets)});
    if (mapping->scale != 1) out = scaled(std::move(out), true, mapping->scale);
    return emit(std::move(out), tree);
  }
  if (const std::string_view q = percentileQuantile(aggFn); !q.empty()) {
    return emit(PromExpr::Aggregate("quantile", {PromExpr::Number(std::string(q)), std::move(inner)},
                                    std::move(byLabels)),
                tree);
  }
  if (isPromAggregator(aggFn)) {
    return emit(PromExpr::Aggregate(aggFn, {std::move(inner)}, std::move(byLabels)), tree);
  }
  return Translation::Untranslated(Reason::kAggregator, ddAgg);
}

}  // namespace

Translation buildQuery(const Catalog& catalog, std::string_view ddQ, std::string_view rateWindow,
                       const std::vector<TemplateVariable>& vars) {
  return build(Env{catalog, vars}, ddQ, rateWindow, 0);
}

Translation buildGroupsQuery(const Catalog& catalog, std::string_view ddQ,
                             const std::vector<TemplateVariable>& vars) {
  return build(Env{catalog, vars, {}, true}, ddQ, "", 0);
}

Translation buildMonitorQuery(const Catalog& catalog, std::string_view ddQ,
                              std::string_view window, std::string_view rateWindow) {
  static const std::vector<TemplateVariable> kNoVars;
  return build(Env{catalog, kNoVars, window}, ddQ, rateWindow, 0);
}

std::string VariableLabel(const Catalog& catalog, const TemplateVariable& v) {
  std::string_view tag = v.prefix.empty() ? v.name : v.prefix;
  if (tag.size() > 1 && tag.front() == '@') tag.remove_prefix(1);
  return catalog.Label(tag);
}

std::string buildArithmeticQuery(const Catalog& catalog, std::string_view s) {
  static const std::vector<TemplateVariable> kNoVars;
  return arithmetic(Env{catalog, kNoVars}, s, 0);
}

arithmeticSplit splitTopLevelArithmetic(std::string_view s) {
  arithmeticSplit out;
  int64_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '}') {
      --depth;
    } else if ((c == '+' || c == '-' || c == '*' || c == '/') && depth == 0 && i > 0 &&
               i + 1 < s.size() && s[i - 1] == ' ' && s[i + 1] == ' ') {
      const std::string_view part = TrimSpace(s.substr(start, i - start));
      if (part.empty()) continue;
      out.parts.emplace_back(part);
      out.ops.emplace_back(1, c);
      start = i + 2;
    }
  }
  if (start < s.size()) {
    const std::string_view rest = TrimSpace(s.substr(start));
    if (!rest.empty()) out.parts.emplace_back(rest);
  }
  return out;
}

}  // namespace dashlift::translate
