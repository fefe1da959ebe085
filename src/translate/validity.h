// The last step of every translation: an expression that Prometheus or Loki
// would refuse is not written as a query. Pure; never fails.
#ifndef DASHLIFT_TRANSLATE_VALIDITY_H_
#define DASHLIFT_TRANSLATE_VALIDITY_H_

#include <optional>
#include <string>
#include <string_view>

#include "translate/backend.h"
#include "translate/outcome.h"

namespace dashlift::translate {

// For a datasource type read from a file: "loki" is LogQL, anything else
// PromQL. What this tool converts carries its Backend instead.
QueryLanguage LanguageOfDatasource(std::string_view type);

// Nullopt when expr parses (after Grafana's variables are filled), else
// "invalid PromQL: <message> at <byte offset>" (or "invalid LogQL: ...").
std::optional<std::string> QueryProblem(std::string_view expr, QueryLanguage lang);

// A translated expression that does not parse becomes a TODO saying why;
// TODOs pass unchanged.
Translation Validated(Translation t, QueryLanguage lang);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_VALIDITY_H_
