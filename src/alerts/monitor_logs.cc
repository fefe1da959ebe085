#include "alerts/monitor_logs.h"

#include <cctype>

#include <re2/re2.h>

#include "alerts/message_template.h"
#include "alerts/monitor.h"
#include "alerts/monitor_text.h"
#include "base/quote.h"
#include "base/strings.h"
#include "translate/catalog.h"
#include "translate/tags.h"

namespace dashlift::alerts {
namespace {

constexpr std::string_view kFormulaReason = "formula-based log alert — convert manually";
constexpr std::string_view kSumReason = "log alert with field sum — convert manually";

// Matches anywhere in the query: .last("15m") >= 100 gives "15m", ">=" and "100". Listing ">"
// before ">=" does no harm, because a digit or dot must follow the operator and so ">" alone
// cannot match there.
const RE2& reLast() {
  static const RE2 re(R"re(\.last\("([^"]+)"\)\s*(>|>=|<|<=)\s*([\d.]+))re");
  return re;
}
// Anchored at the start, so a query that opens with anything but a single logs("...") call is
// reported as a formula.
const RE2& reSearch() {
  static const RE2 re(R"re(^logs\("([^"]+)"\))re");
  return re;
}
const RE2& reRollup() {
  static const RE2 re(R"re(\.rollup\("(\w+)")re");
  return re;
}
// Matches a parenthesised group holding the upper-case word OR, as in (env:a OR env:b).
const RE2& reOrGroup() {
  static const RE2 re(R"re(\([^)]*\bOR\b[^)]*\))re");
  return re;
}

// A LogQL range: a whole number of one unit.
const RE2& reLogQLDuration() {
  static const RE2 re(R"(\d+(ms|s|m|h|d|w|y))");
  return re;
}

// A cursor over the call chain of a log monitor query.
class ChainReader {
 public:
  explicit ChainReader(std::string_view s) : s_(s) {}

  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
  }
  // A mismatch consumes nothing but white space, so a caller can try one token and then another,
  // as Args does with ")" and ",".
  bool Eat(std::string_view t) {
    Space();
    if (s_.substr(i_, t.size()) != t) return false;
    i_ += t.size();
    return true;
  }
  // A method name: letters and '_'.
  std::string Name() {
    // Gives an empty name when the next character is neither a letter nor "_"; the parser then
    // matches no known method and gives up.
    Space();
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }
  // A double-quoted argument; \" inside stands for a quote, any other
  // backslash stays for the search syntax to read.
  bool String(std::string* out) {
    // Reads "a\"b" as a"b. Without a closing quote it returns false and leaves partial text in
    // out, which Args throws away.
    Space();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    out->clear();
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
        out->push_back('"');
        ++i_;
      } else if (s_[i_] == '"') {
        ++i_;
        return true;
      } else {
        out->push_back(s_[i_]);
      }
    }
    return false;
  }
  // "(" then zero or more strings separated by "," then ")".
  bool Args(std::vector<std::string>* args) {
    // Arguments are appended, so the caller passes an empty vector. "()" succeeds with none, while
    // a trailing comma fails because a string must follow it.
    if (!Eat("(")) return false;
    if (Eat(")")) return true;
    for (;;) {
      std::string a;
      if (!String(&a)) return false;
      args->push_back(std::move(a));
      if (Eat(")")) return true;
      if (!Eat(",")) return false;
    }
  }
  std::string_view Rest() {
    Space();
    return s_.substr(i_);
  }

 private:
  // A view, not a copy: the query text must outlive the reader and whatever Rest returns.
  std::string_view s_;
  size_t i_ = 0;
};

// The outer sum merges the matching streams into one series: {service="web"} and "5m" give
// sum(count_over_time({service="web"}[5m])).
std::string CountOverTime(const std::string& selector, const std::string& window) {
  return "sum(count_over_time(" + selector + "[" + window + "]))";
}


// What differs between the two ways a log monitor becomes its one rule.
struct LogRuleParts {
  std::string expr;  // LogQL, or the "# TODO: ..." text
  std::string todo;
  std::string window;  // e.g. "5m"
  std::string op;
  double threshold = 0;
  const char* reducer;
};

// The one critical rule of a log monitor. No matching lines is a count of
// zero, never missing data, so only an explicit Alerting is kept.
AlertRule logRule(const datadog::Monitor& m, const std::string& noDataState,
                  const StringMap& labels, const MessageContext& text, LogRuleParts parts) {
  // Log queries write a bare "5m", while the window helpers read the metric form "last_5m".
  const std::string window = "last_" + parts.window;
  AlertRule r;
  r.Name = TitleText(m.Name, text);
  r.Expr = std::move(parts.expr);
  r.TimeRangeFrom = WindowToSeconds(window);
  r.Reducer = parts.reducer;
  r.Operator = OpToEvaluator(parts.op);
  r.Threshold = parts.threshold;
  r.ForDuration = WindowToDuration(window);
  r.Severity = "critical";
  r.Annotations = {{"summary", AnnotationText(m.Name, text)},
                   {"description", DescriptionText(m.Message, text, kMaxDescriptionBytes)}};
  r.Labels = copyLabels(labels);
  r.Labels["severity"] = "critical";
  r.NoDataState = noDataState == "Alerting" ? "Alerting" : "OK";
  if (!parts.todo.empty()) r.Todo = translate::Todo{translate::Reason::kLog, std::move(parts.todo), {}};
  r.Backend = translate::BackendOf("logs", true);
  return r;
}

}  // namespace

// Finds each part with its own search over the text. The window and comparison are read first,
// since the expression needs the window and the early returns still hand both to the rule. Without
// a match they keep the defaults of LogQuery.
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
    q.todo = std::string(kFormulaReason);
    q.lokiExpr = translate::Todo{translate::Reason::kLog, q.todo, {}}.Text();
    return q;
  }
  // Stays "count" when the query names no rollup.
  std::string rollup = "count";
  RE2::PartialMatch(query, reRollup(), &rollup);
  const LokiSelector sel = datadogSearchToLoki(search);
  if (!sel.todo.empty()) {
    q.todo = sel.todo;
    q.lokiExpr = translate::Todo{translate::Reason::kLog, q.todo, {}}.Text();
    return q;
  }
  const std::string& selector = sel.selector;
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

// Builds one matcher per usable term: service:web -env:dev error gives {service="web",
// env!="dev"}, with "error" dropped as free text.
LokiSelector datadogSearchToLoki(std::string_view search) {
  std::string rest(search);
  RE2::GlobalReplace(&rest, reOrGroup(), "");
  std::string matchers;
  for (std::string term : Fields(rest)) {
    bool negated = false;
    // Reading term[0] relies on Fields giving no empty terms. A lone "-" becomes empty after the
    // erase, hence the test below.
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
    // One unusable key gives up the whole selector, as leaving out its matcher would silently
    // count more lines than the monitor does.
    if (!translate::IsTagKey(key)) {
      return {"", "log search key " + Quote(key) + " is not a tag key"};
    }
    if (!matchers.empty()) matchers += ", ";
    matchers += translate::UnderscoreLabel(key) + (negated ? "!=" : "=") + Quote(value);
  }
  // LogQL does not accept an empty {} selector, so a placeholder matcher stands in.
  if (matchers.empty()) return {R"({job="unknown"})", ""};
  return {"{" + matchers + "}", ""};
}

// Every early return leaves ok false with some parts perhaps filled in, so callers must test ok
// before reading the rest.
LogMonitorQuery parseLogMonitorQuery(std::string_view query) {
  LogMonitorQuery q;
  ChainReader r(query);
  std::vector<std::string> search;
  if (r.Name() != "logs" || !r.Args(&search) || search.size() != 1) return q;
  q.logs.search = search[0];
  bool haveLast = false;
  // The calls may come in any order. logs("service:web").rollup("count").by("host,env").last("5m")
  // > 10 gives the search service:web, a count grouped by host and env, the window 5m, and > 10.
  while (r.Eat(".")) {
    const std::string method = r.Name();
    std::vector<std::string> args;
    if (!r.Args(&args)) return q;
    if (method == "index") continue;  // Loki has no indexes to pick
    if (method == "rollup" && (args.size() == 1 || args.size() == 2)) {
      q.logs.aggregation = args[0];
      if (args.size() == 2) q.logs.metric = args[1];
    } else if (method == "by") {
      for (const std::string& a : args) {
        // Accepts both .by("a", "b") and .by("a,b"), and skips empty names.
        for (std::string_view f : Split(a, ",")) {
          if (!TrimSpace(f).empty()) q.logs.group_by.push_back({std::string(TrimSpace(f)), 0});
        }
      }
    } else if (method == "last" && args.size() == 1) {
      q.window = args[0];
      haveLast = true;
    } else {
      return q;
    }
  }
  static const RE2 reCondition(R"((>=|<=|>|<)\s*(-?[0-9.]+))");
  std::string number;
  // The window has a default, so only haveLast tells a missing .last() from a real 5m. The full
  // match refuses text after the number, such as a second comparison.
  if (!haveLast || !RE2::FullMatch(r.Rest(), reCondition, &q.op, &number)) return q;
  q.threshold = ParseThreshold(number);
  q.ok = true;
  return q;
}

std::vector<AlertRule> convertLogMonitorMapped(const datadog::Monitor& m,
                                               const std::string& noDataState,
                                               const StringMap& labels,
                                               const translate::LogsConfig& cfg) {
  const LogMonitorQuery q = parseLogMonitorQuery(m.Query);
  if (!q.ok) return convertLogMonitor(m, noDataState, labels);
  std::string todo;
  std::string expr;
  // The window is put into the LogQL text as its range, so a form like "1h30m" is turned away here
  // with a reason that names it.
  if (!RE2::FullMatch(q.window, reLogQLDuration())) {
    todo = "log alert window " + Quote(q.window) + " is not a LogQL duration";
  } else {
    const translate::LogQLResult r = translate::TranslateLogQuery(q.logs, cfg, {}, q.window);
    if (r.ok()) {
      expr = r.expr;
    } else {
      todo = r.todo;
    }
  }
  // Tags reach the rule's series as the stream labels of the logs section,
  // or as the labels the translation names them.
  const MessageContext text = messageContext(m, false, [&cfg](std::string_view tag) {
    // The configured labels are looked up with the tag as written, "@" included. Only a tag not
    // found there loses its "@", so @http.status becomes http_status.
    if (auto it = cfg.stream_labels.find(tag); it != cfg.stream_labels.end()) return it->second;
    if (tag.size() > 1 && tag.front() == '@') tag.remove_prefix(1);
    return translate::UnderscoreLabel(tag);
  });
  std::string shown = todo.empty() ? expr : translate::Todo{translate::Reason::kLog, todo, {}}.Text();
  return {logRule(m, noDataState, labels, text,
                  {std::move(shown), std::move(todo), q.window, q.op, q.threshold, "last"})};
}

std::vector<AlertRule> convertLogMonitor(const datadog::Monitor& m, const std::string& noDataState,
                                         const StringMap& labels) {
  const LogQuery q = parseLogQuery(m.Query);
  // Tags filter as Loki labels of their own name (datadogSearchToLoki).
  const MessageContext text = messageContext(
      m, false, [](std::string_view tag) { return translate::UnderscoreLabel(tag); });
  return {logRule(m, noDataState, labels, text,
                  {q.lokiExpr, q.todo, q.window, q.op, q.threshold, "sum"})};
}

}  // namespace dashlift::alerts
