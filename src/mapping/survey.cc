#include "mapping/survey.h"

#include <algorithm>
#include <set>

#include "dashboards/widgets.h"
#include "ddquery/parse.h"

namespace dashlift::mapping {
namespace {

// The tag keys a filter matches on (template variables, bare tags and
// "key:*" match on nothing).
void filterKeys(const ddquery::Filter& f, std::vector<std::string>* keys) {
  if (f.kind == ddquery::Filter::Kind::kTerm) {
    const ddquery::Term t = ddquery::ReadTerm(f.text);
    if (f.text.find(':') == std::string::npos || t.all || t.key.empty()) return;
    if (!t.variable && t.value == "*") return;
    keys->push_back(t.key);
    return;
  }
  if (f.kind == ddquery::Filter::Kind::kIn) keys->push_back(f.key);
  for (const ddquery::Filter& c : f.children) filterKeys(c, keys);
}

void visitWidgets(const std::vector<datadog::Widget>& widgets,
                  const std::function<void(const datadog::WidgetDefinition&)>& fn) {
  // Groups nest to any depth: an explicit stack, not recursion.
  std::vector<const datadog::Widget*> stack;
  for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const datadog::Widget* w = stack.back();
    stack.pop_back();
    fn(w->Definition);
    const auto& inner = w->Definition.Widgets;
    for (auto it = inner.rbegin(); it != inner.rend(); ++it) stack.push_back(&*it);
  }
}

}  // namespace

void Survey::AddQuery(std::string_view query, const std::string& file) {
  StatusOr<ddquery::Node> tree = ddquery::Parse(query);
  if (tree.ok()) {
    AddTree(*tree, file);
    return;
  }
  if (StatusOr<ddquery::Monitor> m = ddquery::ParseMonitor(query); m.ok()) {
    AddTree(m->query, file);
  }
}

void Survey::AddTree(const ddquery::Node& tree, const std::string& file) {
  std::set<std::string> seen;
  std::vector<std::string> keys;
  for (const ddquery::Node* q : ddquery::Queries(tree)) {
    // The forms the translator reads: aggregator:metric{filter} [by {keys}].
    if (q->aggregator.empty() || q->hasAggregatorArg) continue;
    const std::string& metric = q->text;
    filterKeys(q->filter, &keys);
    for (const std::string& k : q->by) {
      if (!k.empty()) keys.push_back(k);
    }
    if (catalog_.metrics.find(metric) == catalog_.metrics.end() && seen.insert(metric).second) {
      MetricUse& use = metrics_[metric];
      use.metric = metric;
      ++use.queries;
      if (use.files.size() < kFilesPerMetric &&
          std::find(use.files.begin(), use.files.end(), file) == use.files.end()) {
        use.files.push_back(file);
      }
    }
  }
  for (const std::string& k : keys) {
    if (catalog_.tags.find(k) == catalog_.tags.end()) tagKeys_[k] = true;
  }
}

void Survey::AddDashboard(const datadog::Dashboard& dd, const std::string& file) {
  ++dashboards_;
  visitWidgets(dd.Widgets, [&](const datadog::WidgetDefinition& def) {
    if (!dashboards::isDataWidget(def.Type)) return;
    for (const datadog::Request& req : def.Requests) {
      if (req.Queries.empty()) {
        if (!req.Q.empty()) AddQuery(req.Q, file);
        continue;
      }
      for (const datadog::Query& q : req.Queries) {
        if (q.DataSource == "metrics" || q.DataSource.empty()) AddQuery(q.Query, file);
      }
    }
  });
}

void Survey::AddMonitor(const datadog::Monitor& monitor, const std::string& file) {
  ++monitors_;
  const datadog::Monitor m = datadog::Unwrap(monitor);
  if (m.Type == "query alert" || m.Type == "metric alert") AddQuery(m.Query, file);
}

std::vector<Survey::MetricUse> Survey::Metrics() const {
  std::vector<MetricUse> out;
  for (const auto& [name, use] : metrics_) out.push_back(use);
  std::stable_sort(out.begin(), out.end(),
                   [](const MetricUse& a, const MetricUse& b) { return a.queries > b.queries; });
  return out;
}

std::vector<std::string> Survey::TagKeys() const {
  std::vector<std::string> out;
  for (const auto& [key, seen] : tagKeys_) out.push_back(key);
  return out;
}

namespace {

// The logs: section with the default values, commented out: log queries
// stay TODOs until the user says how the logs land in Loki.
std::string logsSection() {
  const translate::LogsConfig def = translate::DefaultLogsConfig();
  std::string out;
  out += "# How Datadog logs land in Loki. Uncomment to turn log queries and log monitors\n";
  out += "# into LogQL; the values shown are the defaults.\n";
  out += "# logs:\n";
  out += "#   stream_labels:   # Datadog reserved attribute or tag -> Loki stream label\n";
  for (const auto& [tag, label] : def.stream_labels) {
    out += "#     " + translate::YamlScalar(tag) + ": " + translate::YamlScalar(label) + "\n";
  }
  out += "#   attributes: structured_metadata   # how other attributes are reached:\n";
  out += "#                                     # structured_metadata | json | logfmt\n";
  out += "#   default_selector: " + translate::YamlScalar(def.default_selector) +
         "   # when the search names no stream label\n";
  return out;
}

}  // namespace

std::string Survey::Write() const {
  const std::vector<MetricUse> metrics = Metrics();
  const std::vector<std::string> tags = TagKeys();
  std::string out;
  out += "# dashlift mapping file, started by `dashlift mapping init` from " +
         std::to_string(dashboards_) + " dashboard(s) and " + std::to_string(monitors_) +
         " monitor(s).\n";
  out += "# Use it with: dashlift convert --mapping FILE ... (and convert-alerts).\n";
  out += "#\n";
  out += "# Every row below is active. Each metric is pre-filled with the name it gets when\n";
  out += "# Datadog agent metrics reach Mimir through an OpenTelemetry or Alloy Datadog\n";
  out += "# receiver. Edit `prometheus` to the series you really have (a bare name, or an\n";
  out += "# expression written like `dashlift mapping show` prints the built-in rows); add\n";
  out += "# `matcher: 'label=\"value\"'`, `count: true`, `namespaced: false` or\n";
  out += "# `node_join: true` where they apply; for a counter, `type: rate` or `type: count`\n";
  out += "# (the Datadog metric's type; `histogram` for a _bucket series) and `scale: 1000`\n";
  out += "# where Datadog's unit is ms and the series' is seconds. Delete a row to keep its\n";
  out += "# queries as TODOs.\n";
  out += "version: 1\n";
  out += "# Datadog metric -> PromQL, most used first.\n";
  out += metrics.empty() ? "metrics: {}\n" : "metrics:\n";
  for (const MetricUse& m : metrics) {
    std::string files;
    for (const std::string& f : m.files) files += (files.empty() ? "" : ", ") + f;
    if (static_cast<int64_t>(m.files.size()) < m.queries && m.files.size() == kFilesPerMetric) {
      files += ", ...";
    }
    out += "  # " + std::to_string(m.queries) + (m.queries == 1 ? " query: " : " queries: ") +
           files + "\n";
    out += "  " + translate::YamlScalar(m.metric) + ":\n";
    out += "    prometheus: " + translate::YamlScalar(translate::UnderscoreName(m.metric)) + "\n";
  }
  out += "# Datadog tag key -> Prometheus label. Each is pre-filled with the label it is\n";
  out += "# written as now; edit it to the label your series carry.\n";
  out += tags.empty() ? "tags: {}\n" : "tags:\n";
  for (const std::string& k : tags) {
    out += "  " + translate::YamlScalar(k) + ": " +
           translate::YamlScalar(translate::UnderscoreLabel(k)) + "\n";
  }
  out += "# todo: a metric no row maps stays a TODO; underscore: it gets its underscore name.\n";
  out += "unmapped_metrics: todo\n";
  out += logsSection();
  return out;
}

}  // namespace dashlift::mapping
