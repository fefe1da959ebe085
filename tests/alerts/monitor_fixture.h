// The two-threshold metric monitor the monitor tests start from.
#ifndef DASHLIFT_TESTS_CONVERTER_MONITOR_FIXTURE_H_
#define DASHLIFT_TESTS_CONVERTER_MONITOR_FIXTURE_H_

#include "datadog/monitor.h"

namespace dashlift::alerts::fixtures {

inline datadog::Monitor HighMemory() {
  datadog::Monitor m;
  m.Name = "High memory on {{node.name}}";
  m.Type = "query alert";
  m.Query = "avg(last_5m):avg:kubernetes.memory.usage{cluster:prod} by {node} > 1000";
  m.Message = "{{#is_alert}}Memory high{{/is_alert}}\n@slack-ops";
  m.Tags = {"team:infra", "integration:kubernetes", "env:prod"};
  m.Options.Thresholds.Critical = 1000;
  m.Options.Thresholds.Warning = 800;
  m.Options.OnMissingData = "show_no_data";
  return m;
}

}  // namespace dashlift::alerts::fixtures

#endif  // DASHLIFT_TESTS_CONVERTER_MONITOR_FIXTURE_H_
