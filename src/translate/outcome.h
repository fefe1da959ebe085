// The outcome of translating one query: an expression, or a TODO that says
// why not (a reason kind and its detail). The "# TODO: ..." text is only the
// written form; counting, hiding and repair read the value.
#ifndef DASHLIFT_TRANSLATE_OUTCOME_H_
#define DASHLIFT_TRANSLATE_OUTCOME_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dashlift::translate {

enum class Reason {
  kNoMapping,            // detail: the Datadog metric no table maps
  kParse,                // detail: the text that did not parse
  kTimeShift,            // calendar_shift or month_before around a query
  kFormulaTimeShift,     // a time shift in a formula that has no PromQL form
  kUnsupportedFunction,  // detail: forecast or anomalies
  kFormula,              // detail: the formula; cause: the TODO of a query it uses
  kMissingQuery,         // a formula over a query name the request lacks
  kDataSource,           // detail: a request's data source other than metrics
  kWidgetDataSource,     // detail: a sunburst request's data source
  kCheck,                // detail: a check_status check no table knows
  kEmbeddedTodo,         // detail: the whole written text, which holds the cause's
  kLog,                  // detail: why a log query has no LogQL form (names the construct)
  kAggregator,           // detail: a space aggregator word with no PromQL operator
  kGroupBy,              // detail: a group-by entry that is not a tag key
  kTagKey,               // detail: a filter key that is not a tag key
  kFormulaSyntax,        // detail: formula "<formula>" — what in it does not parse
  kFilterConflict,       // detail: filter <piece> contradicts <metric> (<row's matcher>)
  kInvalidQuery,         // detail: "invalid PromQL: <message> at <offset>" (or LogQL)
  kHistogram,            // detail: aggregator '<agg>' on histogram <metric>: what translates
  kInexact,              // detail: the construct PromQL cannot say exactly, and why
  kMonitorQuery,         // detail: a monitor query that is not agg(window):query op N
  kMonitorType,          // detail: a monitor type with no rule form
};

struct Todo {
  Reason reason = Reason::kParse;
  std::string detail;
  std::vector<Todo> cause;  // the one TODO a kFormula or kEmbeddedTodo rests on

  // The written form: "# TODO: no mapping for 'x'", "# missing", ...
  std::string Text() const;
  // What the written form says after its "# TODO: " ("missing" for
  // kMissingQuery, the whole detail for kEmbeddedTodo).
  std::string Body() const;
  // The word a report counts it under: "no mapping", "parse", "formula",
  // the function's name, ...; "other" when there is none.
  std::string Kind() const;
  // The reason at the root: the innermost cause.
  const Todo& Root() const;

  bool operator==(const Todo&) const = default;
};

// A translated expression, or a TODO.
class Translation {
 public:
  Translation() = default;
  static Translation Of(std::string expr);
  static Translation Untranslated(Reason reason, std::string detail = "");
  static Translation Untranslated(Todo todo);

  bool ok() const { return !todo_.has_value(); }
  // The expression; empty for a TODO.
  const std::string& expr() const { return expr_; }
  // Only when !ok().
  const Todo& todo() const { return *todo_; }
  const std::optional<Todo>& maybeTodo() const { return todo_; }
  // The expression, or the TODO's written form.
  std::string Text() const;

  bool operator==(const Translation&) const = default;

 private:
  std::string expr_;
  std::optional<Todo> todo_;
};

// For text that comes without an outcome (deployed dashboards, a model's
// answer): after leading white space it begins with "#", or it holds "# TODO".
bool LooksLikeTodo(std::string_view text);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_OUTCOME_H_
