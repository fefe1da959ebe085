#include "verify/against.h"

#include <algorithm>
#include <map>
#include <set>

#include <re2/re2.h>

#include "base/output_names.h"
#include "verify/targets.h"

namespace dashlift::verify {
namespace {

using nlohmann::json;

std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

const json* arr(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? &*it : nullptr;
}

// A datasource given as {"type": ...}, else "" (a uid or a variable).
std::string dsType(const json& ds) { return str(ds, "type"); }

bool todoText(const std::string& expr) {
  const size_t first = expr.find_first_not_of(" \t\n");
  return first == std::string::npos || expr[first] == '#';
}

bool promType(const std::string& type) { return type.empty() || type == "prometheus"; }

void panels(const json& list, std::vector<GrafanaQuery>* out) {
  if (!list.is_array()) return;
  for (const json& p : list) {
    if (!p.is_object()) continue;
    if (const json* nested = arr(p, "panels")) panels(*nested, out);
    const json* targets = arr(p, "targets");
    if (targets == nullptr) continue;
    const int64_t id = p.contains("id") && p["id"].is_number_integer() ? p["id"].get<int64_t>() : 0;
    const std::string panelDS = p.contains("datasource") ? dsType(p["datasource"]) : "";
    for (const json& t : *targets) {
      GrafanaQuery q;
      q.panel = id;
      q.panelTitle = str(p, "title");
      q.refId = str(t, "refId");
      q.expr = str(t, "expr");
      std::string type = t.contains("datasource") ? dsType(t["datasource"]) : "";
      if (type.empty() || type == "datasource") type = panelDS == "datasource" ? "" : panelDS;
      q.checkable = !todoText(q.expr) && promType(type);
      out->push_back(std::move(q));
    }
  }
}

void grafanaRule(const json& r, std::vector<GrafanaQuery>* out) {
  GrafanaQuery q;
  q.rule = true;
  q.title = str(r, "title");
  if (r.contains("labels")) q.severity = str(r["labels"], "severity");
  const json* data = arr(r, "data");
  const json* query = nullptr;
  if (data != nullptr) {
    for (const json& b : *data) {
      const json model = b.contains("model") ? b["model"] : json();
      if (str(b, "datasourceUid") == "__expr__" || dsType(model.value("datasource", json())) == "__expr__") continue;
      if (str(model, "expr").empty()) continue;
      // The block named A is the one dashlift's reduce reads; else the first.
      if (query == nullptr || str(b, "refId") == "A") query = &b;
    }
  }
  if (query != nullptr) {
    const json& model = (*query)["model"];
    q.expr = str(model, "expr");
    const bool placeholder = r.contains("annotations") && r["annotations"].is_object() &&
                             r["annotations"].contains("todo");
    q.checkable = !placeholder && !todoText(q.expr) &&
                  promType(dsType(model.value("datasource", json())));
  }
  out->push_back(std::move(q));
}

void prometheusGroups(const std::string& path, const json& groups, std::vector<GrafanaQuery>* out) {
  const bool loki = path.ends_with(kLokiSuffix) || path.ends_with("_loki.yml");
  std::map<std::string, std::string> records;
  for (const json& g : groups) {
    if (const json* rules = arr(g, "rules")) {
      for (const json& r : *rules) {
        if (!str(r, "record").empty()) records[str(r, "record")] = str(r, "expr");
      }
    }
  }
  for (const json& g : groups) {
    const json* rules = arr(g, "rules");
    if (rules == nullptr) continue;
    for (const json& r : *rules) {
      if (str(r, "alert").empty()) continue;
      GrafanaQuery q;
      q.rule = true;
      q.title = str(r, "alert");
      if (r.contains("labels")) q.severity = str(r["labels"], "severity");
      const std::string expr = str(r, "expr");
      // A query read through a recording rule of the file is that rule's.
      for (const auto& [name, body] : records) {
        if (RE2::PartialMatch(expr, "(^|[^A-Za-z0-9_:])" + RE2::QuoteMeta(name) + "($|[^A-Za-z0-9_:])")) {
          q.expr = body;
          break;
        }
      }
      if (q.expr.empty()) q.expr = WithoutThreshold(expr);
      q.checkable = !loki && !todoText(q.expr);
      out->push_back(std::move(q));
    }
  }
}

}  // namespace

std::string WithoutThreshold(const std::string& expr) {
  static const RE2 cmp(R"(^\s*(.*?)\s*(?:>=|<=|==|!=|>|<)\s*(?:bool\s+)?[-+]?(?:[0-9]*\.?[0-9]+(?:[eE][-+]?[0-9]+)?|Inf|NaN)\s*$)");
  std::string body;
  if (!RE2::FullMatch(expr, cmp, &body) || body.empty()) return expr;
  // A comparison inside the last parentheses is not the rule's own.
  int depth = 0;
  for (char c : body) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
  }
  return depth == 0 ? body : expr;
}

StatusOr<GrafanaFile> ReadGrafanaFile(const std::string& path, const std::vector<json>& docs) {
  GrafanaFile f;
  f.path = path;
  bool known = false;
  for (const json& doc : docs) {
    const json* dash = nullptr;
    if (doc.is_object() && doc.contains("dashboard") && doc["dashboard"].is_object()) {
      dash = &doc["dashboard"];
    } else if (doc.is_object() && (arr(doc, "panels") != nullptr || doc.contains("templating"))) {
      dash = &doc;
    }
    if (dash != nullptr) {
      known = true;
      f.dashboard = true;
      f.dashboardTitle = str(*dash, "title");
      if (dash->contains("panels")) panels((*dash)["panels"], &f.queries);
      continue;
    }
    if (doc.is_object() && arr(doc, "providers") != nullptr) {
      known = true;
      continue;
    }
    if (const json* groups = arr(doc, "groups")) {
      known = true;
      bool grafana = false;
      for (const json& g : *groups) {
        if (const json* rules = arr(g, "rules")) {
          for (const json& r : *rules) grafana = grafana || r.contains("data");
        }
      }
      if (!grafana) {
        prometheusGroups(path, *groups, &f.queries);
        continue;
      }
      for (const json& g : *groups) {
        if (const json* rules = arr(g, "rules")) {
          for (const json& r : *rules) grafanaRule(r, &f.queries);
        }
      }
      continue;
    }
    if (doc.is_array() && !doc.empty() &&
        std::all_of(doc.begin(), doc.end(), [](const json& r) { return r.is_object() && r.contains("data"); })) {
      known = true;
      for (const json& r : doc) grafanaRule(r, &f.queries);
      continue;
    }
    if (doc.is_object() && doc.contains("data") && doc.contains("condition")) {
      known = true;
      grafanaRule(doc, &f.queries);
      continue;
    }
    if (doc.is_array() && doc.empty()) {  // convert-alerts' file of a monitor without thresholds
      known = true;
      continue;
    }
  }
  if (!known) {
    return Status::Error(path + ": neither a Grafana dashboard, alert rules nor Prometheus rule groups");
  }
  return f;
}

std::vector<Target> PairDashboard(const datadog::Dashboard& dd, const translate::Catalog& catalog,
                                  const GrafanaFile& file, const std::string& input) {
  const std::vector<PanelQuery> ours = DashboardQueries(dd, catalog);
  // The file's panels: id -> title, and how many panels have each title.
  std::map<int64_t, std::string> titleOf;
  std::map<std::string, std::set<int64_t>> byTitle;
  for (const GrafanaQuery& q : file.queries) {
    if (q.rule) continue;
    titleOf[q.panel] = q.panelTitle;
    byTitle[q.panelTitle].insert(q.panel);
  }
  std::map<int64_t, int64_t> panelOf;  // our panel -> the file's
  std::set<int64_t> taken;
  auto match = [&](int64_t id, const std::string& title) -> int64_t {
    if (auto it = panelOf.find(id); it != panelOf.end()) return it->second;
    int64_t found = -1;
    if (auto it = titleOf.find(id); it != titleOf.end() && it->second == title && !taken.contains(id)) {
      found = id;
    } else if (auto t = byTitle.find(title);
               t != byTitle.end() && t->second.size() == 1 && !taken.contains(*t->second.begin())) {
      found = *t->second.begin();
    } else if (titleOf.contains(id) && !taken.contains(id)) {
      found = id;
    }
    if (found >= 0) taken.insert(found);
    panelOf[id] = found;
    return found;
  };
  std::set<size_t> used;
  std::vector<Target> out;
  for (const PanelQuery& q : ours) {
    Target t = q.target;
    t.where = "panel \"" + q.title + "\" refId " + q.refId;
    const int64_t panel = match(q.panel, q.title);
    size_t hit = file.queries.size();
    for (size_t i = 0; i < file.queries.size() && panel >= 0; ++i) {
      const GrafanaQuery& g = file.queries[i];
      if (!g.rule && g.panel == panel && g.refId == q.refId && !used.contains(i)) {
        hit = i;
        break;
      }
    }
    if (hit == file.queries.size()) {
      t.promql.clear();
      t.unchecked = "no matching target in " + file.path;
      out.push_back(std::move(t));
      continue;
    }
    used.insert(hit);
    const GrafanaQuery& g = file.queries[hit];
    if (!g.checkable) continue;  // a TODO or a Loki target, as verify leaves them
    t.promql = g.expr;
    if (t.unchecked == "a Loki target") t.unchecked = "the Datadog query is a log or event query";
    out.push_back(std::move(t));
  }
  for (size_t i = 0; i < file.queries.size(); ++i) {
    const GrafanaQuery& g = file.queries[i];
    if (g.rule || !g.checkable || used.contains(i)) continue;
    Target t;
    t.where = "panel \"" + g.panelTitle + "\" refId " + g.refId;
    t.promql = g.expr;
    t.unchecked = "no Datadog query for it in " + input;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<Target> PairMonitor(const datadog::Monitor& m, std::vector<alerts::AlertRule> rules,
                                const GrafanaFile& file, bool ownFile, const std::string& input) {
  std::set<size_t> used;
  std::vector<Target> out;
  auto find = [&](const alerts::AlertRule& r) -> size_t {
    size_t first = file.queries.size();
    for (size_t i = 0; i < file.queries.size(); ++i) {
      const GrafanaQuery& g = file.queries[i];
      if (!g.rule || used.contains(i) || g.title != r.Name) continue;
      if (g.severity == r.Severity) return i;
      if (first == file.queries.size()) first = i;
    }
    if (first < file.queries.size() || !ownFile || r.Severity.empty()) return first;
    for (size_t i = 0; i < file.queries.size(); ++i) {
      const GrafanaQuery& g = file.queries[i];
      if (g.rule && !used.contains(i) && g.severity == r.Severity) return i;
    }
    return file.queries.size();
  };
  for (alerts::AlertRule& r : rules) {
    const size_t hit = find(r);
    if (hit == file.queries.size()) {
      Target t;
      t.where = "rule \"" + r.Name + "\"";
      t.datadog = m.Query;
      t.unchecked = "no matching target in " + file.path;
      out.push_back(std::move(t));
      continue;
    }
    used.insert(hit);
    const GrafanaQuery& g = file.queries[hit];
    if (!g.checkable || r.Backend == translate::Backend::kLoki) continue;
    if (m.Type == "log alert") {
      Target t;
      t.where = "rule \"" + r.Name + "\"";
      t.datadog = m.Query;
      t.promql = g.expr;
      t.unchecked = "the monitor is a log monitor";
      out.push_back(std::move(t));
      continue;
    }
    r.Todo.reset();
    r.Expr = g.expr;
    r.Backend = translate::Backend::kPrometheus;
    for (Target& t : MonitorTargets(m, {r})) out.push_back(std::move(t));
  }
  for (size_t i = 0; i < file.queries.size(); ++i) {
    const GrafanaQuery& g = file.queries[i];
    if (!g.rule || !g.checkable || used.contains(i)) continue;
    // In a file of many monitors' rules, another monitor's rule is not this one's.
    if (!ownFile) continue;
    Target t;
    t.where = "rule \"" + g.title + "\"";
    t.promql = g.expr;
    t.unchecked = "no Datadog query for it in " + input;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace dashlift::verify
