#include "dashboards/convert.h"

#include <optional>

#include <atomic>
#include <unordered_set>

#include "base/strings.h"
#include "base/utf8.h"
#include "dashboards/layout.h"
#include "dashboards/targets.h"
#include "dashboards/variables.h"
#include "dashboards/widgets.h"
#include "translate/validity.h"

namespace dashlift::dashboards {
namespace {

constexpr size_t kMaxSlugLength = 40;

}  // namespace

std::string slugify(std::string_view s) {
  std::string out;
  bool pending_dash = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    i += n;
    // Lower-casing maps these two non-ASCII letters into ASCII.
    if (r == 0x212A) r = 'k';   // Kelvin sign
    if (r == 0x0130) r = 'i';   // capital I with dot above
    if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      if (pending_dash && !out.empty()) out.push_back('-');
      pending_dash = false;
      out.push_back(static_cast<char>(r));
    } else {
      pending_dash = true;
    }
  }
  if (out.size() > kMaxSlugLength) out.resize(kMaxSlugLength);
  return out;
}

std::string refID(int i) {
  std::string out;
  utf8::Append(&out, static_cast<char32_t>(65 + static_cast<int64_t>(i)));
  return out;
}

std::vector<grafana::Target> normalizeTargets(std::vector<grafana::Target> targets) {
  // Kept targets move down in place; a kept expression is remembered only
  // once it sits where it stays.
  std::unordered_set<std::string_view> seen;
  size_t kept = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    if (seen.count(targets[i].Expr) > 0) continue;
    if (kept != i) targets[kept] = std::move(targets[i]);
    grafana::Target& t = targets[kept];
    seen.insert(t.Expr);
    t.RefID = refID(static_cast<int>(kept));
    if (t.Todo) t.Hide = true;
    ++kept;
  }
  targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(kept), targets.end());
  return targets;
}

namespace {

// A translated expression that Prometheus or Loki would refuse is written as
// a TODO instead, hidden like every other.
void validateTarget(grafana::Target& t) {
  if (t.Todo || t.Expr.empty()) return;
  const translate::Translation checked = translate::Validated(
      translate::Translation::Of(t.Expr), translate::LanguageOf(t.Backend));
  if (checked.ok()) return;
  t.Expr = checked.Text();
  t.Todo = checked.todo();
  t.Hide = true;
}

// spent: dd's own widgets when the caller gives them up; each one's
// definition goes once it is converted, so a big dashboard never holds all
// of its records and all of its panels at once.
Result convertDashboard(const datadog::Dashboard& dd, std::vector<datadog::Widget>* spent,
                        const translate::Catalog& catalog) {
  QueryContext ctx;
  if (catalog.logs.has_value()) ctx.logs = &*catalog.logs;
  for (const datadog::TemplateVariable& v : dd.TemplateVariables) {
    ctx.vars.push_back({v.Name, v.Prefix});
  }

  std::atomic<int32_t> counter{0};
  const NextIDFunc nextID = [&counter]() -> int64_t { return counter.fetch_add(1) + 1; };

  Result res;
  grafana::Dashboard& g = res.Dashboard;
  // One position per panel, made in the same order.
  const std::vector<grafana::GridPos> positions = layOut(dd);
  for (size_t k = 0; k < dd.Widgets.size(); ++k) {
    std::vector<grafana::Panel> panels =
        convertWidget(dd.Widgets[k], nextID, 0, 0, catalog, &ctx);
    for (grafana::Panel& p : panels) g.Panels.push_back(std::move(p));
    if (spent != nullptr) (*spent)[k].Definition = datadog::WidgetDefinition();
  }
  for (size_t i = 0; i < g.Panels.size() && i < positions.size(); ++i) {
    g.Panels[i].GridPos = positions[i];
  }
  for (grafana::Panel& p : g.Panels) {
    p.Targets = normalizeTargets(std::move(p.Targets));
    for (grafana::Target& t : p.Targets) validateTarget(t);
    for (const grafana::Target& t : p.Targets) {
      ++res.TotalTargets;
      if (t.Todo) {
        ++res.TODOs;
      } else {
        ++res.Converted;
      }
    }
  }

  grafana::Annotation builtin;
  builtin.BuiltIn = 1;
  builtin.Datasource = json::Object{{"type", "grafana"}, {"uid", "-- Grafana --"}};
  builtin.Enable = true;
  builtin.Hide = true;
  builtin.IconColor = "rgba(0,211,255,1)";
  builtin.Name = "Annotations & Alerts";
  builtin.Type = "dashboard";
  g.Annotations.List = {builtin};
  g.Description = dd.Description;
  g.Editable = true;
  g.FiscalYearStart = 0;
  g.GraphTooltip = 0;
  g.Links = std::vector<json::Object>{};
  g.Refresh = "30s";
  g.SchemaVersion = 39;
  g.Tags = {"kubernetes", "dashlifted"};
  g.Templating.List = buildVariables(dd.TemplateVariables, catalog);
  g.Time = {"now-1h", "now"};
  g.Timepicker = json::Object::object();
  g.Timezone = "browser";
  g.Title = dd.Title;
  g.UID = slugify(dd.Title);
  g.Version = 1;
  return res;
}

}  // namespace

Result Convert(const datadog::Dashboard& dd, const translate::Catalog& catalog) {
  return convertDashboard(dd, nullptr, catalog);
}

Result Convert(datadog::Dashboard&& dd, const translate::Catalog& catalog) {
  return convertDashboard(dd, &dd.Widgets, catalog);
}

}  // namespace dashlift::dashboards
