// Log searches come from the dashboard as free text: whatever they hold, the
// translation must return LogQL or a TODO, never crash or hang, with every
// attribute format and with dashboard variables to resolve.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "translate/log_search.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace dashlift::translate;
  std::string_view search(reinterpret_cast<const char*>(data), size);
  static const std::vector<LogVariable> vars = {{"svc", "service"}, {"env", ""}};
  LogsConfig cfg = DefaultLogsConfig();
  for (LogAttributes a : {LogAttributes::kStructuredMetadata, LogAttributes::kJson,
                          LogAttributes::kLogfmt}) {
    cfg.attributes = a;
    (void)TranslateLogSearch(search, cfg, vars, {"@http.status_code"});
  }
  LogQuerySpec q;
  q.search = std::string(search);
  q.aggregation = "pc95";
  q.metric = "@duration";
  q.group_by = {{"service", 5}, {"@http.url", 0}};
  (void)TranslateLogQuery(q, cfg, vars, "$__auto");
  return 0;
}
