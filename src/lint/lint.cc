/*
 * Checks dashboards and alert rules and reports what would break or was left untranslated. Add
 * recognises a document by its shape, not its file name, and passes it to dashboard, grafanaRule
 * or prometheusGroups, which append to findings_. The first two also record uids in uids_, shared
 * by all files, so Finish has to come after the last Add to report repeats. FormatText and
 * FormatJson then render the sorted list.
 */
#include "lint/lint.h"

#include <algorithm>
#include <set>
#include <string_view>

#include <re2/re2.h>

#include "promql/grafana_vars.h"
#include "translate/outcome.h"
#include "translate/validity.h"

namespace dashlift::lint {
namespace {

using nlohmann::json;

// Grafana's dashboard grid is 24 columns wide.
constexpr int64_t kGridColumns = 24;

// An absent key, a value of another type and a non-object all give "", so callers cannot tell them
// from an empty string.
std::string str(const json& o, std::string_view key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The pointer leads into o and is valid only while o lives unchanged.
const json* arr(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? &*it : nullptr;
}

// Fractions are cut off toward zero, so 3.7 reads as 3.
std::optional<int64_t> num(const json& o, std::string_view key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The first line of a TODO text, without its "# TODO:".
std::string todoText(std::string_view expr) {
  std::string_view t = expr.substr(0, expr.find('\n'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '#')) t.remove_prefix(1);
  if (t.starts_with("TODO:")) t.remove_prefix(5);
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  return std::string(t);
}

// The variable a data source uid names ("${ds}", "$ds"), or "".
std::string datasourceVariable(const json& ds) {
  // A data source may be a bare string or an object with a uid; both forms are accepted.
  const std::string uid = ds.is_string() ? ds.get<std::string>() : str(ds, "uid");
  const std::vector<promql::VariableRef> refs = promql::FindGrafanaVariables(uid);
  return refs.empty() ? "" : refs.front().name;
}

// A Loki rule's expression, as far as text shows: a pipeline or a line
// filter after a stream selector.
bool looksLikeLogql(std::string_view expr) {
  // Finds a closing brace followed by |, != or !~, as in {app="x"} |= "err". prometheusGroups asks
  // only after both parsers have rejected the text, to choose which message to show.
  static const RE2 kPipe(R"(\}\s*(\||!=|!~))");
  return RE2::PartialMatch(expr, kPipe);
}

// Points into the document being checked and owns nothing but its label, so it must not outlive
// that document.
struct Panel {
  const json* p;
  std::string where;
};

// Builds a label such as panel 4 "CPU", leaving out the id or title when it is missing.
std::string panelWhere(const json& p) {
  std::string w = "panel";
  if (auto id = num(p, "id")) w += " " + std::to_string(*id);
  const std::string title = str(p, "title");
  if (!title.empty()) w += " " + quoted(title);
  return w;
}

}  // namespace

// The first matching shape wins, so the order of the tests matters. The returned kind tells the
// caller what the document was taken for.
Kind Linter::Add(const std::string& file, const json& doc) {
  // An export that wraps the dashboard in an outer object; the checks run on the inner one.
  if (doc.is_object() && doc.contains("dashboard") && doc["dashboard"].is_object()) {
    dashboard(file, doc["dashboard"]);
    return Kind::kDashboard;
  }
  if (doc.is_object() && (arr(doc, "panels") != nullptr || doc.contains("templating"))) {
    dashboard(file, doc);
    return Kind::kDashboard;
  }
  // Recognised so that it is not reported as unknown, but it has nothing to check here.
  if (doc.is_object() && arr(doc, "providers") != nullptr) return Kind::kDashboardProvider;
  if (const json* groups = arr(doc, "groups")) {
    // Prometheus and Grafana rule files both have a groups array. A single group with a folder, or
    // a single rule with data or a condition, marks the whole file as Grafana's.
    bool grafana = false;
    for (const json& g : *groups) {
      if (g.contains("folder")) grafana = true;
      if (const json* rules = arr(g, "rules")) {
        for (const json& r : *rules) {
          if (r.contains("data") || r.contains("condition")) grafana = true;
        }
      }
    }
    if (!grafana) {
      prometheusGroups(file, *groups);
      return Kind::kPrometheusRules;
    }
    for (const json& g : *groups) {
      if (const json* rules = arr(g, "rules")) {
        for (const json& r : *rules) grafanaRule(file, r);
      }
    }
    return Kind::kProvisionedRules;
  }
  // all_of holds for an empty array, so without the emptiness test [] would pass as a list of
  // rules.
  if (doc.is_array() && !doc.empty() &&
      std::all_of(doc.begin(), doc.end(), [](const json& r) { return r.is_object() && r.contains("data"); })) {
    for (const json& r : doc) grafanaRule(file, r);
    return Kind::kGrafanaRules;
  }
  if (doc.is_object() && doc.contains("data") && doc.contains("condition")) {
    grafanaRule(file, doc);
    return Kind::kGrafanaRules;
  }
  findings_.push_back({Severity::kWarning, file, "", "", std::nullopt, "unknown-document",
                       "skipped: neither a Grafana dashboard, alert rules nor Prometheus rule groups"});
  return Kind::kUnknown;
}

void Linter::uid(const std::string& file, const std::string& what, const json& v) {
  // Documents without a uid are skipped; otherwise they would all count as duplicates of one
  // another.
  if (!v.is_string() || v.get<std::string>().empty()) return;
  uids_[v.get<std::string>()].push_back({file, what});
}

void Linter::dashboard(const std::string& file, const json& d) {
  // A missing uid is passed as null, which uid ignores.
  uid(file, "dashboard " + quoted(str(d, "title")), d.contains("uid") ? d["uid"] : json());
  // The variables the dashboard defines, with their data source type for
  // the datasource kind.
  std::map<std::string, std::string> defined;
  if (d.contains("templating")) {
    if (const json* list = arr(d["templating"], "list")) {
      for (const json& v : *list) {
        const std::string name = str(v, "name");
        // For a datasource variable the query field holds the plugin type, such as prometheus.
        // Other variables map to "", which still counts as defined.
        if (!name.empty()) defined[name] = str(v, "type") == "datasource" ? str(v, "query") : "";
      }
    }
  }
  auto add = [&](Severity s, const std::string& where, const std::string& refId,
                 std::optional<size_t> pos, const char* check, std::string msg) {
    findings_.push_back({s, file, where, refId, pos, check, std::move(msg)});
  };
  auto undefinedVars = [&](const std::string& text, const std::string& where, const std::string& refId) {
    // Reports a variable once per expression, however often it is used there.
    std::set<std::string> seen;
    for (const promql::VariableRef& ref : promql::FindGrafanaVariables(text)) {
      // Names starting with "__" are Grafana's built-ins, such as $__interval, which no dashboard
      // defines. The insert comes last so that only reported names enter the set.
      if (ref.name.starts_with("__") || defined.count(ref.name) > 0 || !seen.insert(ref.name).second) continue;
      add(Severity::kError, where, refId, ref.pos, "undefined-variable",
          "variable $" + ref.name + " is used but not defined in the dashboard's templating");
    }
  };
  // The data source type of ds: its own, or its variable's.
  auto typeOf = [&](const json& ds) -> std::string {
    // With a uid of ${ds} and a datasource variable ds whose query is prometheus, the result is
    // prometheus. Without any variable the lookup is for "", which is never a key of defined, so
    // the type stays empty.
    std::string type = str(ds, "type");
    if (!type.empty()) return type;
    const std::string var = datasourceVariable(ds);
    auto it = defined.find(var);
    return it != defined.end() ? it->second : "";
  };
  auto checkDatasource = [&](const json& ds, const std::string& where, const std::string& refId) {
    const std::string var = datasourceVariable(ds);
    // Only references to variables are checked; a literal uid is not looked up.
    if (!var.empty() && !var.starts_with("__") && defined.count(var) == 0) {
      add(Severity::kError, where, refId, std::nullopt, "undefined-datasource-variable",
          "data source names variable $" + var + ", which the dashboard does not define");
    }
  };

  // Panels at each level: the top, and inside each collapsed row.
  std::vector<std::vector<Panel>> levels(1);
  if (const json* panels = arr(d, "panels")) {
    for (const json& p : *panels) {
      // levels is indexed afresh each time, because adding a row's level below can move the
      // vectors.
      levels[0].push_back({&p, panelWhere(p)});
      if (const json* inner = arr(p, "panels")) {
        // A row's panels get a level of their own, so the overlap check compares them only with
        // each other.
        levels.emplace_back();
        for (const json& q : *inner) levels.back().push_back({&q, panelWhere(q)});
      }
    }
  }
  for (const std::vector<Panel>& level : levels) {
    for (const Panel& panel : level) {
      const json& p = *panel.p;
      const json panelDs = p.contains("datasource") ? p["datasource"] : json();
      checkDatasource(panelDs, panel.where, "");
      if (const json* targets = arr(p, "targets")) {
        for (const json& t : *targets) {
          const std::string refId = str(t, "refId");
          // A target without a data source, or with a null one, inherits the panel's.
          const json ds = t.contains("datasource") && !t["datasource"].is_null() ? t["datasource"] : panelDs;
          // Only the target's own data source is checked here. The panel's was checked above and
          // would otherwise be reported again for each target.
          if (t.contains("datasource")) checkDatasource(t["datasource"], panel.where, refId);
          const std::string expr = str(t, "expr");
          if (expr.empty()) continue;
          // Tested before the other checks, so a placeholder gives one warning and no errors about
          // its text.
          if (translate::LooksLikeTodo(expr)) {
            add(Severity::kWarning, panel.where, refId, std::nullopt, "todo", "not translated: " + todoText(expr));
            continue;
          }
          // Runs before the type filter, so variables are checked whatever the data source is.
          undefinedVars(expr, panel.where, refId);
          const std::string type = typeOf(ds);
          // An expression is parsed only when its language is known from the data source type.
          if (type != "prometheus" && type != "loki") continue;
          const translate::QueryLanguage lang = translate::LanguageOfDatasource(type);
          if (std::optional<std::string> problem = translate::QueryProblem(expr, lang)) {
            // "... at N": the offset goes into its own field.
            const size_t at = problem->rfind(" at ");
            std::optional<size_t> pos;
            if (at != std::string::npos) {
              pos = std::stoul(problem->substr(at + 4));
              problem->resize(at);
            }
            add(Severity::kError, panel.where, refId, pos,
                lang == translate::QueryLanguage::kPromQL ? "invalid-promql" : "invalid-logql", *problem);
          }
        }
      }
    }
    // The grid: 24 columns, no two panels on the same cell.
    struct Box {
      int64_t x, y, w, h;
      const Panel* panel;
    };
    std::vector<Box> boxes;
    for (const Panel& panel : level) {
      const json& p = *panel.p;
      if (!p.contains("gridPos") || !p["gridPos"].is_object()) continue;
      const json& g = p["gridPos"];
      // Missing fields count as 0, so a gridPos without a width or height is reported as off the
      // grid.
      const Box b{num(g, "x").value_or(0), num(g, "y").value_or(0), num(g, "w").value_or(0),
                  num(g, "h").value_or(0), &panel};
      // x=12 with w=12 ends at 24 and fits; x=13 with w=12 ends at 25 and does not. There is no
      // lower limit on the page, so y + h is not tested.
      if (b.x < 0 || b.y < 0 || b.w <= 0 || b.h <= 0 || b.x + b.w > kGridColumns) {
        add(Severity::kWarning, panel.where, "", std::nullopt, "off-grid",
            "gridPos x=" + std::to_string(b.x) + " y=" + std::to_string(b.y) + " w=" +
                std::to_string(b.w) + " h=" + std::to_string(b.h) + " is off the 24-column grid");
        // A misplaced panel is left out of boxes and causes no overlap findings.
        continue;
      }
      // Comparing only with earlier panels reports each overlapping pair once, on the later of the
      // two.
      for (const Box& o : boxes) {
        // Edges are half-open: a panel at x=0 with w=12 and one at x=12 only touch, because 12 <
        // 12 is false.
        if (b.x < o.x + o.w && o.x < b.x + b.w && b.y < o.y + o.h && o.y < b.y + b.h) {
          add(Severity::kWarning, panel.where, "", std::nullopt, "overlap",
              "overlaps " + o.panel->where);
        }
      }
      boxes.push_back(b);
    }
  }
}

void Linter::grafanaRule(const std::string& file, const json& r) {
  const std::string where = "rule " + quoted(str(r, "title"));
  uid(file, where, r.contains("uid") ? r["uid"] : json());
  auto add = [&](Severity s, const std::string& refId, std::optional<size_t> pos, const char* check,
                 std::string msg) { findings_.push_back({s, file, where, refId, pos, check, std::move(msg)}); };
  // Gathered in full first, because a condition or expression may name a query listed after it.
  std::set<std::string> refIds;
  const json* data = arr(r, "data");
  if (data != nullptr) {
    for (const json& q : *data) refIds.insert(str(q, "refId"));
  }
  const std::string condition = str(r, "condition");
  // The emptiness test is needed as well: a query without a refId puts "" into the set, which an
  // absent condition would match.
  if (condition.empty() || refIds.count(condition) == 0) {
    add(Severity::kError, "", std::nullopt, "missing-condition",
        "condition " + quoted(condition) + " names no query of the rule");
  }
  if (r.contains("annotations") && r["annotations"].is_object() && !str(r["annotations"], "todo").empty()) {
    add(Severity::kWarning, "", std::nullopt, "todo", "not translated: " + str(r["annotations"], "todo"));
  }
  // A rule without data has already been reported above, as no condition can match an empty set.
  if (data == nullptr) return;
  for (const json& q : *data) {
    const std::string refId = str(q, "refId");
    const json model = q.contains("model") ? q["model"] : json::object();
    const std::string type = model.contains("datasource") ? str(model["datasource"], "type") : "";
    // The expression marker may stand in the model's data source or on the query itself.
    if (type == "__expr__" || str(q, "datasourceUid") == "__expr__") {
      // Server-side expressions name the queries they read.
      const std::string input = str(model, "expression");
      // Reduce and resample name a single refId in this field. Other kinds, such as math, hold a
      // formula there and are not compared.
      if (!input.empty() && (str(model, "type") == "reduce" || str(model, "type") == "resample") &&
          refIds.count(input) == 0) {
        add(Severity::kError, refId, std::nullopt, "missing-refid",
            "expression reads " + quoted(input) + ", which is no query of the rule");
      }
      continue;
    }
    const std::string expr = str(model, "expr");
    if (expr.empty() || (type != "prometheus" && type != "loki")) continue;
    if (translate::LooksLikeTodo(expr)) {
      add(Severity::kWarning, refId, std::nullopt, "todo", "not translated: " + todoText(expr));
      continue;
    }
    const translate::QueryLanguage lang = translate::LanguageOfDatasource(type);
    if (std::optional<std::string> problem = translate::QueryProblem(expr, lang)) {
      // Splits off the trailing offset in the same way as for dashboard targets.
      const size_t at = problem->rfind(" at ");
      std::optional<size_t> pos;
      if (at != std::string::npos) {
        pos = std::stoul(problem->substr(at + 4));
        problem->resize(at);
      }
      add(Severity::kError, refId, pos,
          lang == translate::QueryLanguage::kPromQL ? "invalid-promql" : "invalid-logql", *problem);
    }
  }
}

// These rules carry no uid, so nothing is added to uids_ here.
void Linter::prometheusGroups(const std::string& file, const json& groups) {
  for (const json& g : groups) {
    const json* rules = arr(g, "rules");
    if (rules == nullptr) continue;
    for (const json& r : *rules) {
      // An alert name wins over a record name; a rule with neither is shown with empty quotes.
      const std::string name = !str(r, "alert").empty() ? str(r, "alert") : str(r, "record");
      const std::string where = (r.contains("alert") ? "alert " : "record ") + quoted(name);
      // An expression that is just a number, such as 1, can arrive as a JSON number; dump() turns
      // it back into text for the parser.
      const std::string expr = r.contains("expr") && r["expr"].is_string() ? r["expr"].get<std::string>()
                               : r.contains("expr") && r["expr"].is_number() ? r["expr"].dump()
                                                                           : "";
      if (expr.empty()) {
        findings_.push_back({Severity::kError, file, where, "", std::nullopt, "missing-expr", "rule has no expr"});
        continue;
      }
      // A Mimir file holds PromQL, a Loki file LogQL; either one passes.
      const auto prom = translate::QueryProblem(expr, translate::QueryLanguage::kPromQL);
      if (!prom) continue;
      const auto logs = translate::QueryProblem(expr, translate::QueryLanguage::kLogQL);
      if (!logs) continue;
      // Both languages failed, so the message shown is that of the language the text resembles
      // more.
      const bool loki = looksLikeLogql(expr);
      std::string problem = loki ? *logs : *prom;
      const size_t at = problem.rfind(" at ");
      std::optional<size_t> pos;
      if (at != std::string::npos) {
        pos = std::stoul(problem.substr(at + 4));
        problem.resize(at);
      }
      findings_.push_back({Severity::kError, file, where, "", pos, loki ? "invalid-logql" : "invalid-promql", problem});
    }
  }
}

std::vector<Finding> Linter::Finish() {
  // Works on a copy, so findings_ is unchanged and calling Finish again does not add the
  // duplicates twice.
  std::vector<Finding> out = findings_;
  for (const auto& [id, places] : uids_) {
    if (places.size() < 2) continue;
    // The first use is the reference and is not reported itself, so a uid used three times gives
    // two findings.
    for (size_t i = 1; i < places.size(); ++i) {
      out.push_back({Severity::kError, places[i].first, places[i].second, "", std::nullopt, "duplicate-uid",
                     "uid " + quoted(id) + " is also used by " + places[0].second + " in " + places[0].first});
    }
  }
  // Stable, so findings of one file stay in the order they were made, with its duplicate uids
  // last.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) { return a.file < b.file; });
  return out;
}

// A full line reads: a.json: error: panel 4 "CPU": refId A: at 12: message [invalid-promql]. Parts
// that are empty are left out.
std::string FormatText(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += f.file + ": " + (f.severity == Severity::kError ? "error" : "warning") + ": ";
    if (!f.where.empty()) out += f.where + ": ";
    if (!f.refId.empty()) out += "refId " + f.refId + ": ";
    // Tests whether a position is present, not its value, so offset 0 is still printed.
    if (f.pos) out += "at " + std::to_string(*f.pos) + ": ";
    out += f.message + " [" + f.check + "]\n";
  }
  return out;
}

std::string FormatJson(const std::vector<Finding>& findings) {
  json out = json::array();
  for (const Finding& f : findings) {
    json j = {{"file", f.file},
              {"severity", f.severity == Severity::kError ? "error" : "warning"},
              {"check", f.check},
              {"message", f.message}};
    // Optional fields are omitted rather than written empty, so readers must allow for their
    // absence.
    if (!f.where.empty()) j["where"] = f.where;
    if (!f.refId.empty()) j["refId"] = f.refId;
    if (f.pos) j["position"] = *f.pos;
    out.push_back(std::move(j));
  }
  // By default dump() throws on invalid UTF-8, which names and messages taken from input could
  // contain; replace writes U+FFFD instead.
  return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace dashlift::lint
