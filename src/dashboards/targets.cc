#include "dashboards/targets.h"

#include "dashboards/convert.h"
#include "dashboards/widgets.h"
#include "translate/formula.h"
#include "translate/query.h"

namespace dashlift::dashboards {
namespace {

constexpr char kEventsExpr[] = R"(sum(count_over_time({job=~"kubernetes-events"}[$__interval])))";

grafana::Target promTarget(const translate::Translation& q, std::string legend, std::string refId,
                           bool instant) {
  grafana::Target t;
  t.Datasource = grafana::promDS();
  t.Expr = q.Text();
  t.Todo = q.maybeTodo();
  t.LegendFormat = std::move(legend);
  t.RefID = std::move(refId);
  t.Instant = instant;
  return t;
}

}  // namespace

std::vector<grafana::Target> reqToTargets(const datadog::Request& req, bool instant,
                                          const translate::Catalog& catalog) {
  if (req.Queries.empty()) {
    if (req.Q.empty()) return {};
    return {promTarget(translate::buildQuery(catalog, req.Q), "__auto", "A", instant)};
  }

  translate::QueryMap qMap;
  std::vector<grafana::Target> lokiTargets;
  for (const datadog::Query& q : req.Queries) {
    if (q.DataSource == "events") {
      grafana::Target t;
      t.Datasource = grafana::lokiDS();
      t.Expr = kEventsExpr;
      t.LegendFormat = "events";
      t.RefID = refID(static_cast<int>(lokiTargets.size()));
      t.Instant = instant;
      lokiTargets.push_back(std::move(t));
    } else if (q.DataSource == "metrics" || q.DataSource.empty()) {
      if (!q.Query.empty()) qMap.set(q.Name, translate::buildQuery(catalog, q.Query));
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
