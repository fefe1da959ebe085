#include "alerts/monitor_output.h"

#include <limits>
#include <utility>

namespace dashlift::alerts {
namespace {

// The data source uid by which Grafana knows its own server-side expressions, as opposed to a
// query sent to a real data source.
constexpr const char* kExprUID = "__expr__";
constexpr int64_t kIntervalMs = 1000;
constexpr int64_t kMaxDataPoints = 43200;
constexpr int64_t kPlaceholderTimeRange = 300;
// PromQL for a constant 0. It needs no metric to exist, so the placeholder has a value to compare.
constexpr const char* kPlaceholderExpr = "vector(0)";

json::Object Datasource(const std::string& type, const std::string& uid) {
  return json::Object{{"type", type}, {"uid", uid}};
}

// The time range is left at its default, as an expression block works on another block's result
// and fetches nothing.
grafana::AlertQueryBlock ExprBlock(const char* refID, json::Object model) {
  grafana::AlertQueryBlock b;
  b.RefID = refID;
  b.DatasourceUID = kExprUID;
  b.Model = std::move(model);
  return b;
}

}  // namespace

// Finite, because JSON has no way to write infinity.
const double kPlaceholderThreshold = std::numeric_limits<double>::max() / 2;

grafana::AlertQueryBlock alertQueryBlock(const std::string& dsUID, translate::Backend backend,
                                         const std::string& expr, int64_t timeRangeFrom) {
  grafana::AlertQueryBlock b;
  b.RefID = "A";
  b.DatasourceUID = dsUID;
  // Seconds back from now: 300 covers the last five minutes up to the present.
  b.RelativeTimeRange = {timeRangeFrom, 0};
  if (backend == translate::Backend::kLoki) {
    b.Model = json::Object{{"datasource", Datasource("loki", dsUID)},
                           {"expr", expr},
                           {"intervalMs", kIntervalMs},
                           {"maxDataPoints", kMaxDataPoints},
                           {"queryType", "range"},
                           {"refId", "A"}};
  } else {
    // Not instant, so Prometheus returns a series of points over the range, as the Loki range
    // query does, for block B to reduce.
    b.Model = json::Object{{"datasource", Datasource("prometheus", dsUID)},
                           {"expr", expr},
                           {"instant", false},
                           {"intervalMs", kIntervalMs},
                           {"maxDataPoints", kMaxDataPoints},
                           {"refId", "A"}};
  }
  return b;
}

grafana::AlertQueryBlock alertReduceBlock(const std::string& reducer) {
  return ExprBlock("B", json::Object{{"datasource", Datasource(kExprUID, kExprUID)},
                                     {"expression", "A"},
                                     {"reducer", reducer.empty() ? "last" : reducer},
                                     {"refId", "B"},
                                     {"type", "reduce"}});
}

// Takes Grafana's evaluator name, such as "gt", and not the ">" of the Datadog query; the
// converters have already mapped it.
grafana::AlertQueryBlock alertThresholdBlock(const std::string& op, double threshold) {
  json::Object condition = {
      {"evaluator", json::Object{{"params", json::Object::array({threshold})},
                                 {"type", op.empty() ? "gt" : op}}},
      {"operator", json::Object{{"type", "and"}}},
      {"query", json::Object{{"params", json::Object::array({"C"})}}},
      {"reducer", json::Object{{"params", json::Object::array()}, {"type", "last"}}},
      {"type", "query"}};
  return ExprBlock("C", json::Object{{"conditions", json::Object::array({condition})},
                                     {"datasource", Datasource(kExprUID, kExprUID)},
                                     {"expression", "B"},
                                     {"refId", "C"},
                                     {"type", "threshold"}});
}

std::string TodoNote(const translate::Todo& todo) {
  switch (todo.reason) {
    case translate::Reason::kLog:
    case translate::Reason::kInvalidQuery:
    case translate::Reason::kMonitorQuery:
    case translate::Reason::kMonitorType:
    case translate::Reason::kMissingQuery:
    case translate::Reason::kEmbeddedTodo: return todo.Body();
    // A reason not listed above, including one added later, gets the prefix here.
    default: return "TODO: " + todo.Body();
  }
}

grafana::AlertRule BuildGrafanaAlertRule(AlertRule r, const std::string& groupName,
                                         const std::string& folderUID, const std::string& mimirUID,
                                         const std::string& lokiUID) {
  // An absent backend compares unequal to kLoki and so picks the Mimir data source, in line with
  // the Prometheus default used for the query block.
  std::string dsUID = r.Backend == translate::Backend::kLoki ? lokiUID : mimirUID;
  std::string expr = r.Expr;
  // Must run before the blocks are built from these fields. Title, labels, pending period and
  // no-data state stay those of the monitor.
  if (r.Todo) {
    // 0 > 8.98e+307 is always false: the rule exists, but never fires.
    r.Reducer = "last";
    r.Operator = "gt";
    r.TimeRangeFrom = kPlaceholderTimeRange;
    r.Threshold = kPlaceholderThreshold;
    r.Backend = translate::Backend::kPrometheus;
    r.Annotations["todo"] = TodoNote(*r.Todo);
    expr = kPlaceholderExpr;
    dsUID = mimirUID;
  }

  grafana::AlertRule out;
  out.Title = r.Name;
  out.RuleGroup = groupName;
  out.FolderUID = folderUID;
  out.Condition = "C";
  out.Data.push_back(alertQueryBlock(dsUID, r.Backend.value_or(translate::Backend::kPrometheus), expr, r.TimeRangeFrom));
  out.Data.push_back(alertReduceBlock(r.Reducer));
  out.Data.push_back(alertThresholdBlock(r.Operator, r.Threshold));
  // The rule for an unsupported monitor type arrives without a duration, so it waits "5m".
  out.For = r.ForDuration.empty() ? "5m" : r.ForDuration;
  out.Labels = std::move(r.Labels);
  out.Annotations = std::move(r.Annotations);
  out.NoDataState = r.NoDataState.empty() ? "NoData" : r.NoDataState;
  out.ExecErrState = "Error";
  out.IsPaused = false;
  return out;
}

}  // namespace dashlift::alerts
