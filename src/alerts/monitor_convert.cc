#include "alerts/monitor_convert.h"

#include "alerts/message_template.h"
#include "alerts/monitor.h"
#include "alerts/monitor_logs.h"
#include "alerts/monitor_text.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "translate/validity.h"

namespace dashlift::alerts {
namespace {

constexpr std::string_view kIntegrationPrefix = "integration:";

// Critical and warning rules share one parsed query, so the value to compare with comes in as its
// own argument and q.threshold is left aside.
AlertRule MetricRule(const datadog::Monitor& m, const MonitorQuery& q, double threshold,
                     const std::string& severity, const std::string& noDataState,
                     const StringMap& labels, const translate::Catalog& catalog) {
  const MessageContext text = messageContext(
      m, severity == "warning", [&catalog](std::string_view tag) { return catalog.Label(tag); });
  // The suffixed name feeds both the title and the summary, which keeps the two rules of one
  // monitor apart.
  const std::string name = severity == "warning" ? m.Name + " (warning)" : m.Name;
  AlertRule r;
  r.Name = TitleText(name, text);
  r.Expr = q.promExpr;
  r.TimeRangeFrom = WindowToSeconds(q.window);
  r.Reducer = DDAggToReducer(q.outerAgg);
  // A sum over the window of a count over the window adds up overlapping
  // windows; the last point is the window's count, as Datadog sums it
  // (docs.datadoghq.com/monitors/guide/as-count-in-monitor-evaluations).
  if (q.overWindow && r.Reducer == "sum") r.Reducer = "last";
  r.Operator = OpToEvaluator(q.op);
  r.Threshold = threshold;
  // The window serves twice: last_90m is queried over 5400 seconds but gives a pending period of
  // "1h", as WindowToDuration truncates.
  r.ForDuration = WindowToDuration(q.window);
  r.Severity = severity;
  r.Annotations = {{"summary", AnnotationText(name, text)},
                   {"description", DescriptionText(m.Message, text, kMaxDescriptionBytes)}};
  r.Labels = copyLabels(labels);
  r.Labels["severity"] = severity;  // the rule's own severity beats a tag's
  r.NoDataState = noDataState;
  r.Todo = q.todo;
  r.Backend = translate::Backend::kPrometheus;
  return r;
}

// A translated expression that Prometheus or Loki would refuse makes the
// rule a TODO, as an untranslated query does.
void validateRule(AlertRule& r) {
  if (r.Todo || r.Expr.empty()) return;
  const translate::Translation checked = translate::Validated(
      translate::Translation::Of(r.Expr), translate::LanguageOf(r.Backend.value_or(translate::Backend::kPrometheus)));
  if (checked.ok()) return;
  r.Expr = checked.Text();
  r.Todo = checked.todo();
}

}  // namespace

MonitorResult ConvertMonitor(datadog::Monitor m, const std::string& groupName,
                             const translate::Catalog& catalog) {
  m = datadog::Unwrap(std::move(m));
  const std::string noDataState = NoDataStateFromOption(m.Options.OnMissingData, m.Options.NotifyNoData);
  StringMap labels = LabelsFromTags(m.Tags);

  std::vector<AlertRule> rules;
  if (m.Type == "log alert") {
    rules = catalog.logs ? convertLogMonitorMapped(m, noDataState, labels, *catalog.logs)
                         : convertLogMonitor(m, noDataState, labels);
  } else if (m.Type == "query alert" || m.Type == "metric alert") {
    rules = convertMetricMonitor(m, noDataState, labels, catalog);
  } else {
    AlertRule r;
    r.Name = TitleText(m.Name, messageContext(m, false, [&catalog](std::string_view tag) {
                         return catalog.Label(tag);
                       }));
    r.NoDataState = noDataState;
    r.Labels = std::move(labels);
    r.Todo = translate::Todo{translate::Reason::kMonitorType, m.Type, {}};
    rules.push_back(std::move(r));
  }

  for (AlertRule& r : rules) validateRule(r);

  MonitorResult result;
  result.ResourceName = ToResourceName(m.Name);
  result.GroupName = groupName;
  result.Integration = integrationFromTags(m.Tags);
  for (const AlertRule& r : rules) {
    if (r.Todo) {
      result.TODO = r.Todo;
      break;
    }
  }
  result.Rules = std::move(rules);
  return result;
}

std::vector<AlertRule> convertMetricMonitor(const datadog::Monitor& m,
                                            const std::string& noDataState,
                                            const StringMap& labels,
                                            const translate::Catalog& catalog) {
  // The number in the query is not used: thresholds come from the options.
  const MonitorQuery q = ConvertMonitorQuery(m.Query, catalog);
  std::vector<AlertRule> rules;
  const auto& thresholds = m.Options.Thresholds;
  if (thresholds.Critical) {
    rules.push_back(
        MetricRule(m, q, *thresholds.Critical, "critical", noDataState, labels, catalog));
  }
  if (thresholds.Warning) {
    rules.push_back(
        MetricRule(m, q, *thresholds.Warning, "warning", noDataState, labels, catalog));
  }
  return rules;
}

StringMap LabelsFromTags(const std::vector<std::string>& tags) {
  StringMap labels;
  for (const std::string& tag : tags) {
    // Only the first colon splits: "team:a:b" gives team = "a:b", and "env:" keeps the label env
    // with an empty value.
    const size_t colon = tag.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = toSafeLabelKey(std::string_view(tag).substr(0, colon));
    if (key.empty()) continue;
    labels[key] = tag.substr(colon + 1);
  }
  return labels;
}

std::string toSafeLabelKey(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return "";
  return translate::UnderscoreLabel(s);
}

std::string integrationFromTags(const std::vector<std::string>& tags) {
  for (const std::string& tag : tags) {
    // A bare "integration:" tag ends the search and gives the same empty result as having no such
    // tag.
    if (StartsWith(tag, kIntegrationPrefix)) return tag.substr(kIntegrationPrefix.size());
  }
  return "";
}

std::string GroupFromTagsOrFile(const std::vector<std::string>& tags, std::string_view path) {
  for (const std::string& tag : tags) {
    if (StartsWith(tag, kIntegrationPrefix)) return tag.substr(kIntegrationPrefix.size());
  }
  const std::string file = BaseName(path);
  const size_t sep = file.find("__");
  // "web_app__cpu.json" gives "web app". A name that starts with "__" has no group part and goes
  // on to the ".json" step.
  if (sep != std::string::npos && sep > 0) {
    std::string group(file.substr(0, sep));
    for (char& c : group) {
      if (c == '_') c = ' ';
    }
    return group;
  }
  constexpr std::string_view kJson = ".json";
  // The size test comes first so that the subtraction cannot wrap around for names shorter than
  // the suffix.
  if (file.size() >= kJson.size() && file.substr(file.size() - kJson.size()) == kJson) {
    return std::string(file.substr(0, file.size() - kJson.size()));
  }
  return std::string(file);
}

// Both thresholds are passed whichever rule is rendered, and either may be absent. They come from
// the options, also for log monitors, whose rule compares with the number in the query.
MessageContext messageContext(const datadog::Monitor& m, bool warning,
                              std::function<std::string(std::string_view)> label) {
  MessageContext c;
  c.warning = warning;
  c.threshold = m.Options.Thresholds.Critical;
  c.warnThreshold = m.Options.Thresholds.Warning;
  c.label = std::move(label);
  return c;
}

StringMap copyLabels(const StringMap& m) { return m; }


}  // namespace dashlift::alerts
