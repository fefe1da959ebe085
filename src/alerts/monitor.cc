#include "alerts/monitor.h"

#include <re2/re2.h>

#include <array>
#include <limits>
#include <utility>

#include "alerts/monitor_text.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "translate/funcs.h"
#include "translate/query.h"

namespace dashlift::alerts {
namespace {

constexpr int64_t kDefaultWindowSeconds = 300;

// Windows Datadog offers in its monitor editor; others go through the
// last_<n><unit> pattern.
constexpr std::array<std::pair<std::string_view, int64_t>, 18> kWindowSeconds = {{
    {"last_1m", 60},
    {"last_2m", 120},
    {"last_5m", 300},
    {"last_10m", 600},
    {"last_15m", 900},
    {"last_30m", 1800},
    {"last_45m", 2700},
    {"last_1h", 3600},
    {"last_2h", 7200},
    {"last_3h", 10800},
    {"last_4h", 14400},
    {"last_6h", 21600},
    {"last_8h", 28800},
    {"last_12h", 43200},
    {"last_1d", 86400},
    {"last_2d", 172800},
    {"last_7d", 604800},
    {"last_1w", 604800},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAggToReducer = {{
    {"avg", "mean"},
    {"sum", "sum"},
    {"max", "max"},
    {"min", "min"},
    {"count", "count"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kOpToEvaluator = {{
    {">", "gt"},
    {">=", "gte"},
    {"<", "lt"},
    {"<=", "lte"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNoDataStates = {{
    {"ok", "OK"},
    {"alert", "Alerting"},
    {"resolve", "OK"},
}};

// A default_zero(...) around the left side of the comparison.
const RE2& reDefaultZeroOuter() {
  static const RE2 re(R"(^default_zero\((.+)\)\s*(?:>|>=|<|<=))");
  return re;
}
const RE2& reThreshold() {
  static const RE2 re(R"(\s*(>|>=|<|<=)\s*([\d.]+)\s*$)");
  return re;
}
const RE2& reChangeOuter() {
  static const RE2 re(R"(^(?:pct_change|change)\(([\w_]+\(last_\w+\))(?:,last_\w+)?\):(.+)$)");
  return re;
}
const RE2& reMonitorOuter() {
  static const RE2 re(R"(^([\w_]+)\(((?:last|current)_\w+)(?:,(?:last|current)_\w+)?\):(.+)$)");
  return re;
}

const RE2& reWindowCount() {
  static const RE2 re(R"(^last_(\d+)([mhd])$)");
  return re;
}

}  // namespace

MonitorQuery ConvertMonitorQuery(std::string_view query, const translate::Catalog& catalog) {
  MonitorQuery q;
  std::string s(query);
  // Only a wrapper at the very start; one further inside is buildQuery's.
  if (RE2::PartialMatch(s, reDefaultZeroOuter())) {
    s = translate::stripFuncWrapper(s, "default_zero");
  }

  re2::StringPiece input(s);
  re2::StringPiece groups[3];
  if (reThreshold().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 3)) {
    q.op = std::string(TrimSpace(std::string_view(groups[1].data(), groups[1].size())));
    q.threshold = ParseThreshold(TrimSpace(std::string_view(groups[2].data(), groups[2].size())));
    s = std::string(TrimSpace(std::string_view(s).substr(0, groups[0].data() - s.data())));
  }

  bool wasChange = false;
  std::string agg, rest;
  if (RE2::FullMatch(s, reChangeOuter(), &agg, &rest)) {
    s = agg + ":" + rest;
    wasChange = true;
  }

  std::string outerAgg, window, inner;
  if (!RE2::FullMatch(s, reMonitorOuter(), &outerAgg, &window, &inner)) {
    q.todo = translate::Todo{translate::Reason::kMonitorQuery, s, {}};
    return q;
  }
  inner = std::string(TrimSpace(inner));
  const std::string lowerAgg = AsciiLower(outerAgg);
  if (lowerAgg == "change" || lowerAgg == "pct_change") {
    std::string agg2, window2, inner2;
    if (RE2::FullMatch(inner, reMonitorOuter(), &agg2, &window2, &inner2)) {
      outerAgg = agg2;
      window = window2;
      inner = std::string(TrimSpace(inner2));
    }
    wasChange = true;
  }
  q.outerAgg = outerAgg;
  q.window = window;
  // pct_change is an increase too: no percentage is formed.
  const translate::Translation t = translate::buildMonitorQuery(
      catalog, inner, WindowToDuration(window), wasChange ? WindowToDuration(window) : "");
  q.promExpr = t.Text();
  q.overWindow = t.ok() && t.expr().find("[" + WindowToDuration(window) + "])") != std::string::npos;
  // avg, min and max over the window read each of Datadog's per-interval
  // counts, whose interval a rule cannot know; only sum is the window's
  // count (docs.datadoghq.com/monitors/guide/as-count-in-monitor-evaluations).
  const std::string timeAgg = AsciiLower(outerAgg);
  if (q.overWindow && !wasChange && timeAgg != "sum" && t.expr().find("increase(") != std::string::npos) {
    const translate::Todo todo{translate::Reason::kInexact,
                               timeAgg + "(" + window + ") of a count: Datadog reads a count per interval " +
                                   "of its own choosing, which a rule cannot match"};
    q.promExpr = todo.Text();
    q.todo = todo;
    q.overWindow = false;
    return q;
  }
  if (!t.ok()) q.todo = t.todo();
  return q;
}

int64_t WindowToSeconds(std::string_view w) {
  std::string window(w);
  constexpr std::string_view kCurrent = "current_";
  if (window.rfind(kCurrent, 0) == 0) window = "last_" + window.substr(kCurrent.size());
  for (const auto& [name, seconds] : kWindowSeconds) {
    if (name == window) return seconds;
  }
  std::string count, unit;
  if (!RE2::FullMatch(window, reWindowCount(), &count, &unit)) return kDefaultWindowSeconds;
  const int64_t per = unit == "m" ? 60 : unit == "h" ? 3600 : 86400;
  // A count that does not fit, or overflows once multiplied, is unrecognised.
  int64_t n = 0;
  for (char c : count) {
    const int digit = c - '0';
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return kDefaultWindowSeconds;
    n = n * 10 + digit;
  }
  if (n > std::numeric_limits<int64_t>::max() / per) return kDefaultWindowSeconds;
  return n * per;
}

std::string WindowToDuration(std::string_view w) {
  const int64_t s = WindowToSeconds(w);
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s >= 86400) return std::to_string(s / 86400) + "d";
  return std::to_string(s / 3600) + "h";
}

std::string DDAggToReducer(std::string_view agg) {
  const std::string lower = AsciiLower(agg);
  for (const auto& [dd, reducer] : kAggToReducer) {
    if (dd == lower) return std::string(reducer);
  }
  return "last";
}

std::string OpToEvaluator(std::string_view op) {
  for (const auto& [dd, evaluator] : kOpToEvaluator) {
    if (dd == op) return std::string(evaluator);
  }
  return "gt";
}

std::string NoDataStateFromOption(std::string_view opt, bool notifyNoData) {
  // "default" is Datadog's legacy evaluation, which raises no-data only
  // when notify_no_data asks for it.
  if (opt.empty() || opt == "default") return notifyNoData ? "NoData" : "OK";
  for (const auto& [dd, state] : kNoDataStates) {
    if (dd == opt) return std::string(state);
  }
  return "NoData";
}

std::string ToResourceName(std::string_view s) {
  std::string out;
  bool in_run = false;
  auto keep = [&](char c) {
    out.push_back(c);
    in_run = false;
  };
  auto drop = [&]() {
    if (!in_run) out.push_back('_');
    in_run = true;
  };
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    i += n;
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      keep(static_cast<char>(r));
    } else if (r == 0x212A) {  // the Kelvin sign lower-cases to k
      keep('k');
    } else if (r == 0x0130) {  // İ lower-cases to i (simple case mapping)
      keep('i');
    } else {
      drop();
    }
  }
  const size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "monitors";
  out = out.substr(begin, out.find_last_not_of('_') - begin + 1);
  if (out[0] >= '0' && out[0] <= '9') out = "m_" + out;
  return out;
}

}  // namespace dashlift::alerts
