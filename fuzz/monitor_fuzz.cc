// Any bytes given to the monitor path must give rules or an error, never a
// crash: parse, convert, build the Grafana rules, write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "alerts/monitor_convert.h"
#include "alerts/monitor_output.h"
#include "datadog/monitor.h"
#include "grafana/alert_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto m = dashlift::datadog::ParseMonitor(bytes);
  if (!m.ok()) return 0;
  auto result = dashlift::alerts::ConvertMonitor(*m, "fuzz", dashlift::translate::BuiltinCatalog());
  std::vector<dashlift::grafana::AlertRule> rules;
  for (const auto& rule : result.Rules) {
    rules.push_back(dashlift::alerts::BuildGrafanaAlertRule(rule, "fuzz", "", "mimir", "loki"));
  }
  (void)dashlift::grafana::WriteAlertRules(rules);
  return 0;
}
