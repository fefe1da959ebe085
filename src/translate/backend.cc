/*
 * Picks the store a query runs against from its data source name, folds the picks of several
 * targets into one, and derives the query language from a pick.
 */
#include "translate/backend.h"

namespace dashlift::translate {

Backend BackendOf(std::string_view dataSource, bool logsMapped) {
  if (dataSource == "events") return Backend::kLoki;
  if (dataSource == "logs" && logsMapped) return Backend::kLoki;
  return Backend::kPrometheus;
}

Backend Common(const std::vector<Backend>& backends) {
  if (backends.empty()) return Backend::kPrometheus;
  for (Backend b : backends) {
    if (b != backends.front()) return Backend::kMixed;
  }
  return backends.front();
}

QueryLanguage LanguageOf(Backend b) {
  // kMixed gets PromQL too.
  return b == Backend::kLoki ? QueryLanguage::kLogQL : QueryLanguage::kPromQL;
}

}  // namespace dashlift::translate
