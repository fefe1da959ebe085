#include "alerts/monitor_logs.h"

#include <re2/re2.h>

#include "alerts/message_template.h"
#include "alerts/monitor.h"
#include "alerts/monitor_text.h"
#include "base/quote.h"
#include "base/strings.h"

namespace dashlift::alerts {
namespace {

constexpr std::string_view kFormulaReason = "formula-based log alert — convert manually";
constexpr std::string_view kSumReason = "log alert with field sum — convert manually";

const RE2& reLast() {
  static const RE2 re(R"re(\.last\("([^"]+)"\)\s*(>|>=|<|<=)\s*([\d.]+))re");
  return re;
}
const RE2& reSearch() {
  static const RE2 re(R"re(^logs\("([^"]+)"\))re");
  return re;
}
const RE2& reRollup() {
  static const RE2 re(R"re(\.rollup\("(\w+)")re");
  return re;
}
const RE2& reOrGroup() {
  static const RE2 re(R"re(\([^)]*\bOR\b[^)]*\))re");
  return re;
}

std::string CountOverTime(const std::string& selector, const std::string& window) {
  return "sum(count_over_time(" + selector + "[" + window + "]))";
}

}  // namespace

LogQuery parseLogQuery(std::string_view query) {
  LogQuery q;
  std::string window, op, number;
  if (RE2::PartialMatch(query, reLast(), &window, &op, &number)) {
    q.window = window;
    q.op = op;
    q.threshold = ParseThreshold(number);
  }
  std::string search;
  if (!RE2::PartialMatch(query, reSearch(), &search)) {
    q.lokiExpr = "# TODO: " + std::string(kFormulaReason);
    q.todo = std::string(kFormulaReason);
    return q;
  }
  std::string rollup = "count";
  RE2::PartialMatch(query, reRollup(), &rollup);
  const std::string selector = datadogSearchToLoki(search);
  if (rollup == "sum") {
    // One line: the \n is a backslash and an n, not a line break.
    q.lokiExpr =
        "# TODO: sum rollup on field — convert manually\\n" + CountOverTime(selector, q.window);
    q.todo = std::string(kSumReason);
    return q;
  }
  // Every other rollup (avg, max, cardinality, ...) is counted.
  q.lokiExpr = CountOverTime(selector, q.window);
  return q;
}

std::string datadogSearchToLoki(std::string_view search) {
  std::string rest(search);
  RE2::GlobalReplace(&rest, reOrGroup(), "");
  std::string matchers;
  for (std::string term : Fields(rest)) {
    bool negated = false;
    if (term[0] == '-') {
      negated = true;
      term.erase(0, 1);
    }
    if (!term.empty() && term[0] == '@') continue;  // a log attribute, not a tag
    const size_t colon = term.find(':');
    if (colon == std::string::npos) continue;  // free text, AND, OR, NOT
    const std::string key = term.substr(0, colon);
    const std::string value = term.substr(colon + 1);
    if (value == "*" || EndsWith(value, ".*")) continue;
    if (!matchers.empty()) matchers += ", ";
    matchers += key + (negated ? "!=" : "=") + Quote(value);
  }
  if (matchers.empty()) return R"({job="unknown"})";
  return "{" + matchers + "}";
}

std::vector<AlertRule> convertLogMonitor(const datadog::Monitor& m, const std::string& noDataState,
                                         const StringMap& labels) {
  const LogQuery q = parseLogQuery(m.Query);
  StringMap critLabels = copyLabels(labels);
  critLabels["severity"] = "critical";
  // No matching lines is a count of zero, never missing data.
  const std::string lokiNoData = noDataState == "Alerting" ? "Alerting" : "OK";
  const std::string window = "last_" + q.window;

  // Tags filter as Loki labels of their own name (datadogSearchToLoki).
  const MessageContext text = messageContext(
      m, false, [](std::string_view tag) { return translate::UnderscoreLabel(tag); });
  AlertRule r;
  r.Name = TitleText(m.Name, text);
  r.Expr = q.lokiExpr;
  r.TimeRangeFrom = WindowToSeconds(window);
  r.Reducer = "sum";
  r.Operator = OpToEvaluator(q.op);
  r.Threshold = q.threshold;
  r.ForDuration = WindowToDuration(window);
  r.Severity = "critical";
  r.Annotations = {{"summary", AnnotationText(m.Name, text)},
                   {"description", DescriptionText(m.Message, text, kMaxDescriptionBytes)}};
  r.Labels = std::move(critLabels);
  r.NoDataState = lokiNoData;
  r.IsTODO = !q.todo.empty();
  r.TODOReason = q.todo;
  r.DatasourceType = "loki";
  return {std::move(r)};
}

}  // namespace dashlift::alerts
