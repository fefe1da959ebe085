#include "translate/validity.h"

#include "logql/parser.h"
#include "promql/parser.h"

namespace dashlift::translate {

QueryLanguage LanguageOfDatasource(std::string_view type) {
  return type == "loki" ? QueryLanguage::kLogQL : QueryLanguage::kPromQL;
}

std::optional<std::string> QueryProblem(std::string_view expr, QueryLanguage lang) {
  std::string message;
  size_t pos = 0;
  if (lang == QueryLanguage::kPromQL) {
    const std::optional<promql::Error> e = promql::Check(expr);
    if (!e) return std::nullopt;
    message = "invalid PromQL: " + e->message;
    pos = e->pos;
  } else {
    const std::optional<logql::Error> e = logql::Check(expr);
    if (!e) return std::nullopt;
    message = "invalid LogQL: " + e->message;
    pos = e->pos;
  }
  // The text goes on one line of a TODO.
  for (char& c : message) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return message + " at " + std::to_string(pos);
}

Translation Validated(Translation t, QueryLanguage lang) {
  if (!t.ok()) return t;
  std::optional<std::string> problem = QueryProblem(t.expr(), lang);
  if (!problem) return t;
  return Translation::Untranslated(Reason::kInvalidQuery, std::move(*problem));
}

}  // namespace dashlift::translate
