// Where a query runs. Decided once, from the Datadog data source and the
// mapping; only the Grafana writer turns it into a datasource object.
#ifndef DASHLIFT_TRANSLATE_BACKEND_H_
#define DASHLIFT_TRANSLATE_BACKEND_H_

#include <string_view>
#include <vector>

namespace dashlift::translate {

enum class Backend { kPrometheus, kLoki, kMixed };

enum class QueryLanguage { kPromQL, kLogQL };

// Logs on Loki when the mapping has a logs section (without one they stay
// TODOs on Prometheus), events on Loki, metrics and anything else on
// Prometheus.
Backend BackendOf(std::string_view dataSource, bool logsMapped);

// A panel's: the one its targets share, mixed when they differ, Prometheus
// when there are none.
Backend Common(const std::vector<Backend>& backends);

// LogQL on Loki; PromQL otherwise.
QueryLanguage LanguageOf(Backend b);

}  // namespace dashlift::translate

#endif  // DASHLIFT_TRANSLATE_BACKEND_H_
