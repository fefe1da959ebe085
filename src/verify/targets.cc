#include "verify/targets.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "dashboards/convert.h"
#include "dashboards/targets.h"
#include "dashboards/widgets.h"
#include "ddquery/eval.h"
#include "ddquery/parse.h"

namespace dashlift::verify {
namespace {

bool metricQuery(const datadog::Query& q) { return q.DataSource == "metrics" || q.DataSource.empty(); }

// The Datadog side of each target reqToTargets makes of req, in its order,
// or nothing when the two cannot be paired.
std::vector<Target> datadogSide(const datadog::Request& req, const std::string& where) {
  std::vector<Target> out;
  auto add = [&](std::string datadog, std::map<std::string, std::string> queries = {}) {
    Target t;
    t.where = where;
    t.datadog = std::move(datadog);
    t.queries = std::move(queries);
    out.push_back(std::move(t));
  };
  if (req.Queries.empty()) {
    if (req.Q.empty()) return out;
    const std::vector<std::string_view> series = dashboards::splitSeries(req.Q);
    if (series.size() <= 1) {
      add(req.Q);
    } else {
      for (std::string_view s : series) add(std::string(s));
    }
    return out;
  }
  std::map<std::string, std::string> named;
  for (const datadog::Query& q : req.Queries) {
    if (metricQuery(q) && !q.Query.empty()) named[q.Name] = q.Query;
  }
  if (!req.Formulas.empty()) {
    for (const datadog::Formula& f : req.Formulas) {
      add(f.Formula, named);
      // A name with no metric query stays in the PromQL as written.
      for (const datadog::Query& q : req.Queries) {
        if (named.contains(q.Name)) continue;
        if (!RE2::PartialMatch(f.Formula, "\\b" + RE2::QuoteMeta(q.Name) + "\\b")) continue;
        out.back().unchecked = "the formula reads " +
                               (q.DataSource.empty() ? std::string("an empty metric")
                                                     : "the " + q.DataSource) +
                               " query " + q.Name;
        break;
      }
    }
  } else {
    // One target per named query with an expression, as the query map
    // keeps them: first place, last text.
    std::vector<std::string> order;
    std::map<std::string, std::string> text;
    for (const datadog::Query& q : req.Queries) {
      if (q.DataSource == "events" || (metricQuery(q) && q.Query.empty())) continue;
      if (!text.contains(q.Name)) order.push_back(q.Name);
      text[q.Name] = metricQuery(q) ? q.Query : "";
    }
    for (const std::string& n : order) add(text[n]);
  }
  for (const datadog::Query& q : req.Queries) {
    if (q.DataSource == "events") add("");  // the fixed Loki query
  }
  return out;
}

void widgetTargets(const std::vector<datadog::Widget>& widgets, const translate::Catalog& catalog,
                   const dashboards::QueryContext& ctx, std::vector<Target>* out) {
  for (const datadog::Widget& w : widgets) {
    const datadog::WidgetDefinition& def = w.Definition;
    if (def.Type == "group") {
      widgetTargets(def.Widgets, catalog, ctx, out);
      continue;
    }
    if (!dashboards::isDataWidget(def.Type)) continue;
    const std::string where = "panel \"" + def.Title + "\"";
    std::set<std::string> seen;  // the panel keeps an expression once
    for (const datadog::Request& req : def.Requests) {
      const std::vector<grafana::Target> targets = dashboards::reqToTargets(req, false, catalog, &ctx);
      std::vector<Target> dd = datadogSide(req, where);
      const bool paired = dd.size() == targets.size();
      for (size_t i = 0; i < targets.size(); ++i) {
        const grafana::Target& g = targets[i];
        if (!seen.insert(g.Expr).second) continue;
        if (g.Todo.has_value() || g.Backend != translate::Backend::kPrometheus) continue;
        Target t = paired ? dd[i] : Target{where, "", "", {}, ""};
        t.promql = g.Expr;
        if (!paired) t.unchecked = "the request's targets and queries do not pair";
        out->push_back(std::move(t));
      }
    }
  }
}

void widgetQueries(const std::vector<datadog::Widget>& widgets, const translate::Catalog& catalog,
                   const dashboards::QueryContext& ctx, int64_t* id, std::vector<PanelQuery>* out) {
  for (const datadog::Widget& w : widgets) {
    const datadog::WidgetDefinition& def = w.Definition;
    const int64_t panel = ++*id;
    if (def.Type == "group") {
      widgetQueries(def.Widgets, catalog, ctx, id, out);
      continue;
    }
    if (def.Type == "check_status") {
      // Its target counts the check's series; Datadog's side is no query.
      PanelQuery q;
      q.panel = panel;
      q.title = def.Title;
      q.refId = "A";
      q.target.where = "panel \"" + def.Title + "\"";
      q.target.unchecked = "a check status widget, not a metric query";
      out->push_back(std::move(q));
      continue;
    }
    if (!dashboards::isDataWidget(def.Type)) continue;
    const std::string where = "panel \"" + def.Title + "\"";
    std::set<std::string> seen;
    int kept = 0;
    for (const datadog::Request& req : def.Requests) {
      const std::vector<grafana::Target> targets = dashboards::reqToTargets(req, false, catalog, &ctx);
      std::vector<Target> dd = datadogSide(req, where);
      const bool paired = dd.size() == targets.size();
      for (size_t i = 0; i < targets.size(); ++i) {
        const grafana::Target& g = targets[i];
        if (!seen.insert(g.Expr).second) continue;
        PanelQuery q;
        q.panel = panel;
        q.title = def.Title;
        q.refId = dashboards::refID(kept++);
        q.expr = g.Expr;
        q.prometheus = !g.Todo.has_value() && g.Backend == translate::Backend::kPrometheus;
        q.target = paired ? dd[i] : Target{where, "", "", {}, ""};
        if (!paired) q.target.unchecked = "the request's targets and queries do not pair";
        // A Loki target's Datadog side is a log or event query.
        if (g.Backend == translate::Backend::kLoki) q.target.unchecked = "a Loki target";
        out->push_back(std::move(q));
      }
    }
  }
}

}  // namespace

std::vector<PanelQuery> DashboardQueries(const datadog::Dashboard& dd,
                                         const translate::Catalog& catalog) {
  dashboards::QueryContext ctx;
  if (catalog.logs.has_value()) ctx.logs = &*catalog.logs;
  for (const datadog::TemplateVariable& v : dd.TemplateVariables) ctx.vars.push_back({v.Name, v.Prefix});
  std::vector<PanelQuery> out;
  int64_t id = 0;
  widgetQueries(dd.Widgets, catalog, ctx, &id, &out);
  return out;
}

std::vector<Target> DashboardTargets(const datadog::Dashboard& dd,
                                     const translate::Catalog& catalog) {
  dashboards::QueryContext ctx;
  if (catalog.logs.has_value()) ctx.logs = &*catalog.logs;
  for (const datadog::TemplateVariable& v : dd.TemplateVariables) ctx.vars.push_back({v.Name, v.Prefix});
  std::vector<Target> out;
  widgetTargets(dd.Widgets, catalog, ctx, &out);
  return out;
}

std::vector<Target> MonitorTargets(const datadog::Monitor& m,
                                   const std::vector<alerts::AlertRule>& rules) {
  std::vector<Target> out;
  const StatusOr<ddquery::Monitor> parsed = ddquery::ParseMonitor(m.Query);
  for (const alerts::AlertRule& r : rules) {
    if (r.Todo || r.Expr.empty() || r.Backend != translate::Backend::kPrometheus) continue;
    Target t;
    t.where = "rule \"" + r.Name + "\"";
    t.datadog = m.Query;
    t.promql = r.Expr;
    // The rule's expression is the monitor's query; Grafana reduces it over
    // the window and compares the threshold.
    if (!parsed.ok()) {
      t.unchecked = "the monitor query does not parse: " + parsed.status().message();
    } else if (!parsed->change.empty()) {
      t.unchecked = parsed->change + "() monitors compare two windows";
    } else {
      t.datadog = ddquery::Print(parsed->query);
      // as_count() monitors aggregate each query over the window before the
      // arithmetic; sum is the aggregation that gives the window's count
      // (docs.datadoghq.com/monitors/guide/as-count-in-monitor-evaluations).
      const std::vector<const ddquery::Node*> queries = ddquery::Queries(parsed->query);
      const bool allCounted =
          !queries.empty() && std::all_of(queries.begin(), queries.end(), [](const ddquery::Node* q) {
            return std::any_of(q->children.begin(), q->children.end(),
                               [](const ddquery::Node& m) { return m.text == "as_count"; });
          });
      if (parsed->timeAgg == "sum" && allCounted) t.window = ddquery::WindowSeconds(parsed->window);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace dashlift::verify
