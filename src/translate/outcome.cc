#include "translate/outcome.h"

#include "base/quote.h"
#include "base/strings.h"

#include <cctype>

namespace dashlift::translate {

std::string Todo::Text() const {
  if (reason == Reason::kMissingQuery) return "# missing";
  if (reason == Reason::kEmbeddedTodo) return detail;
  return "# TODO: " + Body();
}

std::string Todo::Body() const {
  switch (reason) {
    case Reason::kNoMapping: return "no mapping for '" + detail + "'";
    case Reason::kParse: return "parse '" + detail + "'";
    case Reason::kTimeShift: return "time-shift \u2014 add 'offset' modifier manually";
    case Reason::kFormulaTimeShift: return "time-shift";
    case Reason::kUnsupportedFunction:
      if (detail == "anomalies") {
        return "anomalies() has no PromQL equivalent \u2014 use Grafana ML or threshold "
               "alerting";
      }
      return detail + "() has no PromQL equivalent";
    case Reason::kFormula: {
      std::string why;
      if (!cause.empty()) {
        const Todo& inner = cause.front();
        why = inner.reason == Reason::kMissingQuery ? inner.Text()
                                                    : std::string(TrimSpace(inner.Body()));
      }
      return "formula " + Quote(detail) + " \u2014 " + why;
    }
    case Reason::kMissingQuery: return "missing";
    // Log queries reach this only when the mapping has no logs: section,
    // which is what would make them LogQL.
    case Reason::kDataSource:
      if (detail == "logs") return "data_source=\"logs\" needs a logs: section in the mapping file";
      return "data_source=" + Quote(detail) + " has no Prometheus equivalent";
    case Reason::kWidgetDataSource:
      if (detail == "logs") {
        return "sunburst uses data_source=\"logs\" \u2014 needs a logs: section in the mapping file";
      }
      return "sunburst uses data_source=" + Quote(detail) + " \u2014 no Prometheus equivalent";
    case Reason::kCheck: return "check \"" + detail + "\"";
    case Reason::kEmbeddedTodo: return detail;
    case Reason::kAggregator: return "aggregator '" + detail + "' has no PromQL equivalent";
    case Reason::kGroupBy: return "group by " + Quote(detail) + " is not a tag key";
    case Reason::kTagKey: return "filter key " + Quote(detail) + " is not a tag key";
    case Reason::kMonitorQuery: return "cannot parse monitor query: " + Quote(detail);
    case Reason::kMonitorType:
      return "monitor type " + Quote(detail) + " has no Prometheus/Loki equivalent";
    case Reason::kLog:
    case Reason::kFormulaSyntax:
    case Reason::kFilterConflict:
    case Reason::kInvalidQuery:
    case Reason::kHistogram:
    case Reason::kInexact: return detail;
  }
  return "";
}

namespace {

// The leading letters, digits, '-' and '_' of s; "other" when there are none.
std::string leadingWord(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '-' ||
                            s[end] == '_')) {
    ++end;
  }
  return end == 0 ? "other" : std::string(s.substr(0, end));
}

}  // namespace

std::string Todo::Kind() const {
  switch (reason) {
    case Reason::kNoMapping: return "no mapping";
    case Reason::kParse: return "parse";
    case Reason::kTimeShift:
    case Reason::kFormulaTimeShift: return "time-shift";
    case Reason::kUnsupportedFunction: return leadingWord(detail);
    case Reason::kFormula:
    case Reason::kFormulaSyntax: return "formula";
    case Reason::kMissingQuery:
    case Reason::kEmbeddedTodo: return "other";
    case Reason::kDataSource: return "data_source";
    case Reason::kWidgetDataSource: return "sunburst";
    case Reason::kCheck: return "check";
    case Reason::kAggregator:
    case Reason::kHistogram: return "aggregator";
    case Reason::kGroupBy: return "group";
    case Reason::kTagKey:
    case Reason::kFilterConflict: return "filter";
    case Reason::kInvalidQuery: return "invalid";
    case Reason::kMonitorQuery: return "cannot";
    case Reason::kMonitorType: return "monitor type";
    // Their detail is a sentence that starts by naming the construct.
    case Reason::kLog:
    case Reason::kInexact: return leadingWord(detail);
  }
  return "other";
}

const Todo& Todo::Root() const {
  const Todo* t = this;
  while (!t->cause.empty()) t = &t->cause.front();
  return *t;
}

Translation Translation::Of(std::string expr) {
  Translation t;
  t.expr_ = std::move(expr);
  return t;
}

Translation Translation::Untranslated(Reason reason, std::string detail) {
  return Untranslated(Todo{reason, std::move(detail), {}});
}

Translation Translation::Untranslated(Todo todo) {
  Translation t;
  t.todo_ = std::move(todo);
  return t;
}

std::string Translation::Text() const { return todo_ ? todo_->Text() : expr_; }

bool LooksLikeTodo(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  return (!t.empty() && t.front() == '#') || t.find("# TODO") != std::string_view::npos;
}

}  // namespace dashlift::translate
