#include "run/ai_verify.h"

#include "run/promtool_run.h"

namespace dashlift::run {

std::vector<todoTarget> todoTargets(const dashboards::Result& result) {
  std::vector<todoTarget> out;
  const std::vector<grafana::Panel>& panels = result.Dashboard.Panels;
  for (size_t p = 0; p < panels.size(); ++p) {
    for (size_t t = 0; t < panels[p].Targets.size(); ++t) {
      const grafana::Target& g = panels[p].Targets[t];
      if (g.Todo.has_value()) out.push_back({p, t, g.Expr, g.Todo});
    }
  }
  return out;
}

std::map<size_t, verify::Failure> differingAnswers(const std::vector<verify::Target>& targets,
                                                   const translate::Catalog& catalog) {
  if (targets.empty()) return {};
  const verify::TestFile tests = verify::BuildExprTests(targets, catalog);
  if (tests.yaml.empty()) return {};
  const std::string promtool = findPromtool();
  if (promtool.empty()) return {};
  StatusOr<std::map<size_t, verify::Failure>> failed = runExprTests(tests, promtool);
  // promtool refusing the file as a whole says nothing about one answer.
  if (!failed.ok()) return {};
  return std::move(*failed);
}

std::string droppedLine(const std::string& provider, const std::string& where,
                        const verify::Failure& f) {
  auto trim = [](std::string s) {
    while (!s.empty() && s.front() == ' ') s.erase(0, 1);
    return s;
  };
  return "  ai [" + provider + "]: answer for " + where + " dropped: differs from Datadog (Datadog value: " +
         trim(f.expected) + ", PromQL value: " + trim(f.got) + ")\n";
}

void dropDifferingAnswers(const std::vector<verify::PanelQuery>& queries,
                          const std::vector<todoTarget>& before, const translate::Catalog& catalog,
                          const std::string& provider, std::FILE* warnings,
                          dashboards::Result* result) {
  std::vector<verify::Target> targets;
  // Runs parallel to targets: of[i] is the snapshot entry behind targets[i], which is how a
  // failing index finds its way back. The pointers stay valid because before is not changed here.
  std::vector<const todoTarget*> of;
  std::vector<grafana::Panel>& panels = result->Dashboard.Panels;
  for (const todoTarget& b : before) {
    const grafana::Panel& panel = panels[b.panel];
    const grafana::Target& g = panel.Targets[b.target];
    if (g.Todo.has_value() || g.Expr == b.expr) continue;  // not repaired
    if (g.Backend != translate::Backend::kPrometheus) continue;
    for (const verify::PanelQuery& q : queries) {
      if (q.panel != panel.ID || q.refId != g.RefID) continue;
      // The paired query keeps its Datadog side; just the label and the PromQL are replaced, so
      // the check measures the answer now in the panel.
      verify::Target t = q.target;
      t.where = "panel \"" + panel.Title + "\" refId " + g.RefID;
      t.promql = g.Expr;
      targets.push_back(std::move(t));
      of.push_back(&b);
      break;
    }
  }
  // Failures are keyed by index in a sorted map, so warnings come out in the order of before.
  for (const auto& [i, f] : differingAnswers(targets, catalog)) {
    const todoTarget& b = *of[i];
    grafana::Target& g = panels[b.panel].Targets[b.target];
    const std::string line = droppedLine(provider, targets[i].where, f);
    std::fwrite(line.data(), 1, line.size(), warnings);
    g.Expr = b.expr;
    g.Todo = b.todo;
    g.Hide = true;
    // One count goes down as the other goes up, so their sum is unchanged.
    --result->Converted;
    ++result->TODOs;
  }
  std::fflush(warnings);
}

}  // namespace dashlift::run
