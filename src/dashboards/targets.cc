#include "dashboards/targets.h"

#include <algorithm>

#include <re2/re2.h>

#include "dashboards/convert.h"
#include "dashboards/widgets.h"
#include "translate/formula.h"
#include "translate/query.h"

namespace dashlift::dashboards {
namespace {

// Grafana picks the step of a log range from the panel's interval.
constexpr char kLogRange[] = "$__auto";
constexpr char kEventsExpr[] = R"(sum(count_over_time({job=~"kubernetes-events"}[$__interval])))";

grafana::Target promTarget(const translate::Translation& q, std::string legend, std::string refId,
                           bool instant) {
  grafana::Target t;
  t.Expr = q.Text();
  t.Todo = q.maybeTodo();
  t.LegendFormat = std::move(legend);
  t.RefID = std::move(refId);
  t.Instant = instant;
  return t;
}

bool logOnly(const datadog::Request& req) {
  return !req.Queries.empty() &&
         std::all_of(req.Queries.begin(), req.Queries.end(),
                     [](const datadog::Query& q) { return q.DataSource == "logs"; });
}

std::vector<grafana::Target> logTargets(const datadog::Request& req, bool instant,
                                        const translate::LogsConfig& logs,
                                        const std::vector<translate::TemplateVariable>& vars) {
  translate::QueryMap qMap;
  qMap.setLogQL();
  for (const datadog::Query& q : req.Queries) {
    translate::LogQuerySpec lq;
    lq.search = q.Search;
    lq.aggregation = q.Compute.Aggregation;
    lq.metric = q.Compute.Metric;
    for (const datadog::GroupBy& g : q.GroupBy) lq.group_by.push_back({g.Facet, g.Limit});
    const translate::LogQLResult r =
        translate::TranslateLogQuery(lq, logs, vars, kLogRange);
    qMap.set(q.Name, r.ok() ? translate::Translation::Of(r.expr)
                            : translate::Translation::Untranslated(translate::Reason::kLog, r.todo));
  }
  std::vector<grafana::Target> out;
  if (!req.Formulas.empty()) {
    for (size_t i = 0; i < req.Formulas.size(); ++i) {
      const datadog::Formula& f = req.Formulas[i];
      // Datadog's formula functions (week_before, derivative, top, ...)
      // have no LogQL form; plain arithmetic combines as it does for metrics.
      static const RE2 reFunc(R"(([A-Za-z_]\w*)\s*\()");
      // default_zero(f) alone is f or 0 where f has no value.
      static const RE2 reDefaultZero(R"(\s*default_zero\((.*)\)\s*)");
      std::string inner;
      if (RE2::FullMatch(f.Formula, reDefaultZero, &inner) && !RE2::PartialMatch(inner, reFunc)) {
        const translate::Translation e = translate::applyFormula(inner, qMap);
        out.push_back(promTarget(e.ok() ? translate::Translation::Of("(" + e.expr() + ") or vector(0)") : e,
                                 orDefault(f.Alias, "__auto"), refID(static_cast<int>(i)),
                                 instant));
        continue;
      }
      std::string fn;
      const translate::Translation expr =
          RE2::PartialMatch(f.Formula, reFunc, &fn)
              ? translate::Translation::Untranslated(translate::Todo{
                    translate::Reason::kFormula,
                    f.Formula,
                    {translate::Todo{translate::Reason::kLog,
                                     "function " + fn +
                                         "() over log queries has no LogQL equivalent",
                                     {}}}})
              : translate::applyFormula(f.Formula, qMap);
      out.push_back(promTarget(expr, orDefault(f.Alias, "__auto"), refID(static_cast<int>(i)),
                               instant));
    }
  } else {
    for (const translate::QueryMap::Entry& e : qMap.entries()) {
      out.push_back(promTarget(e.second, "__auto", refID(static_cast<int>(out.size())), instant));
    }
  }
  const translate::Backend backend = translate::BackendOf(req.Queries.front().DataSource, true);
  for (grafana::Target& t : out) t.Backend = backend;
  return out;
}

}  // namespace

std::vector<std::string_view> splitSeries(std::string_view q) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t start = 0;
  for (size_t i = 0; i <= q.size(); ++i) {
    const char c = i < q.size() ? q[i] : ',';
    if (quote != 0 && i < q.size()) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if ((c == ')' || c == '}' || c == ']') && depth > 0) {
      --depth;
    } else if (c == ',' && (depth == 0 || i == q.size())) {
      std::string_view part = q.substr(start, i - start);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (!part.empty()) out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

std::vector<grafana::Target> reqToTargets(const datadog::Request& req, bool instant,
                                          const translate::Catalog& catalog,
                                          const QueryContext* ctx) {
  static const std::vector<translate::TemplateVariable> kNoVars;
  const std::vector<translate::TemplateVariable>& vars = ctx != nullptr ? ctx->vars : kNoVars;
  const translate::LogsConfig* logs = ctx != nullptr ? ctx->logs : nullptr;
  if (req.Queries.empty()) {
    if (req.Q.empty()) return {};
    const std::vector<std::string_view> series = splitSeries(req.Q);
    if (series.size() <= 1) {
      return {promTarget(translate::buildQuery(catalog, req.Q, "", vars), "__auto", "A", instant)};
    }
    std::vector<grafana::Target> out;
    for (std::string_view one : series) {
      out.push_back(promTarget(translate::buildQuery(catalog, std::string(one), "", vars), "__auto",
                               refID(static_cast<int>(out.size())), instant));
    }
    return out;
  }

  // With a logs section, a request of log queries alone becomes LogQL
  // targets on Loki; formulas over them combine like metric formulas.
  if (logs != nullptr && logOnly(req)) return logTargets(req, instant, *logs, vars);

  translate::QueryMap qMap;
  std::vector<grafana::Target> lokiTargets;
  for (const datadog::Query& q : req.Queries) {
    if (logs != nullptr && q.DataSource == "logs") {
      qMap.set(q.Name, translate::Translation::Untranslated(
                           translate::Reason::kLog, "log query beside metric queries in one request"));
    } else if (q.DataSource == "events") {
      grafana::Target t;
      t.Backend = translate::BackendOf(q.DataSource, logs != nullptr);
      t.Expr = kEventsExpr;
      t.LegendFormat = "events";
      t.RefID = refID(static_cast<int>(lokiTargets.size()));
      t.Instant = instant;
      lokiTargets.push_back(std::move(t));
      qMap.declare(q.Name);
    } else if (q.DataSource == "metrics" || q.DataSource.empty()) {
      if (q.Query.empty()) {
        qMap.declare(q.Name);
      } else {
        translate::Translation t = translate::buildQuery(catalog, q.Query, "", vars);
        if (!t.ok()) qMap.setGroups(q.Name, translate::buildGroupsQuery(catalog, q.Query, vars));
        qMap.set(q.Name, std::move(t));
      }
    } else {
      qMap.set(q.Name, translate::Translation::Untranslated(translate::Reason::kDataSource,
                                                            q.DataSource));
    }
  }

  if (!lokiTargets.empty() && qMap.empty() && req.Formulas.empty()) return lokiTargets;

  std::vector<grafana::Target> out;
  if (!req.Formulas.empty()) {
    for (size_t i = 0; i < req.Formulas.size(); ++i) {
      const datadog::Formula& f = req.Formulas[i];
      out.push_back(promTarget(translate::applyFormula(f.Formula, qMap),
                               orDefault(f.Alias, "__auto"),
                               refID(static_cast<int>(i)), instant));
    }
  } else {
    for (const translate::QueryMap::Entry& e : qMap.entries()) {
      out.push_back(promTarget(e.second, "__auto", refID(static_cast<int>(out.size())), instant));
    }
  }
  out.insert(out.end(), lokiTargets.begin(), lokiTargets.end());
  return out;
}

}  // namespace dashlift::dashboards
