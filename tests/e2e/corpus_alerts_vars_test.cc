// Invariants over the whole corpus, through the real binary: converted alert
// rules carry no Datadog template syntax that Grafana would read, in any
// output format (a variable with no counterpart only as printed text), and
// no dashboard template variable is dropped from the queries that use it.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "support/process.h"
#include "translate/catalog.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Links the files into dir and runs one command over all of them, so the
// outputs land beside the links.
void ConvertAll(const std::string& command, const std::vector<fs::path>& files,
                const TempDir& dir, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {command};
  for (const fs::path& f : files) {
    const std::string link = dir.File(f.filename().string());
    fs::create_symlink(f, link);
    args.push_back(link);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = RunDashlift(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Every {{...}} in text is one that Grafana (or, for prometheus, a
// Prometheus ruler) renders, or prints "{{" for a kept variable; titles are
// not templates at all, and keep only variables that nothing stands for.
void ExpectRenderable(const std::string& text, bool prometheus, bool title,
                      const std::string& where) {
  if (title) {
    static const RE2 rendered(R"(\{\{\s*([#/^!]|else\b|(warn_)?threshold\s*\}\}|[^}]*\.name\s*\}\}))");
    EXPECT_FALSE(RE2::PartialMatch(text, rendered)) << where << ": " << text;
    return;
  }
  static const RE2 grafana(
      R"re(\{\{ (\$labels\.[A-Za-z_][A-Za-z0-9_]*|\$values\.B\.Value) \}\}|\{\{"\{\{"\}\})re");
  static const RE2 prom(R"re(\{\{ (\$labels\.[A-Za-z_][A-Za-z0-9_]*|\$value) \}\}|\{\{"\{\{"\}\})re");
  std::string rest = text;
  RE2::GlobalReplace(&rest, prometheus ? prom : grafana, "");
  EXPECT_EQ(rest.find("{{"), std::string::npos) << where << ": " << text;
}

TEST(CorpusAlertTemplates, NoDatadogTemplateSyntaxInAnyFormat) {
  const std::vector<fs::path> monitors = AcceptedCorpusFiles("monitors");
  if (monitors.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();

  {
    TempDir dir;
    ConvertAll("convert-alerts", monitors, dir);
    for (const fs::path& m : monitors) {
      const std::string out = dir.File(m.stem().string() + "_grafana.json");
      const json rules = json::parse(Slurp(out), nullptr, false);
      ASSERT_TRUE(rules.is_array()) << out;
      for (const json& rule : rules) {
        ExpectRenderable(rule.value("title", ""), false, true, out);
        const json annotations = rule.value("annotations", json::object());
        for (const auto& [key, text] : annotations.items()) {
          ExpectRenderable(text.get<std::string>(), false, false, out + " " + key);
        }
      }
    }
  }
  {
    TempDir dir;
    ConvertAll("convert-alerts", monitors, dir, {"--format", "provisioning"});
    for (const fs::path& m : monitors) {
      const std::string out = dir.File(m.stem().string() + "_grafana.yaml");
      const YAML::Node doc = YAML::LoadFile(out);
      for (const YAML::Node& g : doc["groups"]) {
        for (const YAML::Node& rule : g["rules"]) {
          ExpectRenderable(rule["title"].as<std::string>(), false, true, out);
          if (!rule["annotations"]) continue;
          for (const auto& kv : rule["annotations"]) {
            ExpectRenderable(kv.second.as<std::string>(), false, false,
                             out + " " + kv.first.as<std::string>());
          }
        }
      }
    }
  }
  {
    TempDir dir;
    ConvertAll("convert-alerts", monitors, dir, {"--format", "prometheus"});
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with("_prometheus.yaml") && !name.ends_with("_loki.yaml")) continue;
      ++files;
      const YAML::Node doc = YAML::LoadFile(e.path().string());
      for (const YAML::Node& g : doc["groups"]) {
        for (const YAML::Node& rule : g["rules"]) {
          if (!rule["alert"]) continue;
          ExpectRenderable(rule["alert"].as<std::string>(), true, true, name);
          if (!rule["annotations"]) continue;
          for (const auto& kv : rule["annotations"]) {
            ExpectRenderable(kv.second.as<std::string>(), true, false,
                             name + " " + kv.first.as<std::string>());
          }
        }
      }
    }
    EXPECT_GT(files, 0);
  }
}

// The variables with fixed matchers of their own ($host reads $node).
bool Builtin(const std::string& name) {
  return name == "scope" || name == "cluster" || name == "host" || name == "node";
}

// Every string under a "q" or "query" member, at any depth.
void CollectQueries(const json& v, std::vector<std::string>* out) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.items()) {
      if ((key == "q" || key == "query") && member.is_string()) {
        out->push_back(member.get<std::string>());
      } else {
        CollectQueries(member, out);
      }
    }
  } else if (v.is_array()) {
    for (const json& e : v) CollectQueries(e, out);
  }
}

// The metric names of a query (aggregator:metric{...}).
std::vector<std::string> Metrics(const std::string& q) {
  static const RE2 re(R"(\w+:([\w.]+)\{)");
  std::vector<std::string> out;
  re2::StringPiece rest(q);
  std::string m;
  while (RE2::FindAndConsume(&rest, re, &m)) out.push_back(m);
  return out;
}

// The series of a classic q ("a{x}, b{y}"): commas outside brackets.
std::vector<std::string> Series(const std::string& q) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= q.size(); ++i) {
    const char c = i < q.size() ? q[i] : ',';
    if (c == '(' || c == '{' || c == '[') ++depth;
    if ((c == ')' || c == '}' || c == ']') && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      out.push_back(q.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Each corpus query that names a template variable is converted on its own,
// as the one request of a panel of a dashboard with the same variables; when
// its target is translated, it must filter on every such variable.
TEST(CorpusTemplateVariables, NoneDroppedFromTheQueriesThatUseThem) {
  const std::vector<fs::path> dashboards = AcceptedCorpusFiles("dashboards");
  if (dashboards.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();
  const translate::Catalog& catalog = translate::BuiltinCatalog();
  static const RE2 varRef(R"(\$([A-Za-z0-9_]+))");

  TempDir dir;
  struct Check {
    std::string source;
    std::string query;
    std::set<std::string> vars;
  };
  std::map<std::string, std::vector<Check>> checks;  // output file -> one per panel
  std::vector<fs::path> inputs;
  for (const fs::path& in : dashboards) {
    const json dd = json::parse(Slurp(in.string()), nullptr, false);
    if (!dd.is_object() || !dd.contains("template_variables") ||
        !dd["template_variables"].is_array()) {
      continue;
    }
    std::map<std::string, std::string> labels;  // variable -> the label it filters on
    for (const json& v : dd["template_variables"]) {
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) continue;
      const std::string name = v["name"].get<std::string>();
      std::string tag =
          v.contains("prefix") && v["prefix"].is_string() ? v["prefix"].get<std::string>() : "";
      if (tag.empty()) tag = name;
      if (tag.size() > 1 && tag[0] == '@') tag.erase(0, 1);
      labels.emplace(name, catalog.Label(tag));
    }
    std::vector<std::string> queries;
    CollectQueries(dd, &queries);
    std::vector<Check> mine;
    json widgets = json::array();
    for (const std::string& q : queries) {
      for (const std::string& one : Series(q)) {
        Check c{in.filename().string(), one, {}};
        re2::StringPiece rest(one);
        std::string name;
        while (RE2::FindAndConsume(&rest, varRef, &name)) {
          const auto it = labels.find(name);
          if (it == labels.end() || Builtin(name)) continue;
          // Series without namespaces get no namespace matcher, as for $scope.
          bool unlabelled = false;
          for (const std::string& m : Metrics(one)) {
            const translate::MetricRow* row = catalog.FindMetric(m, nullptr);
            unlabelled = unlabelled || (row != nullptr && !row->namespaced && it->second == "namespace");
          }
          if (!unlabelled) c.vars.insert(name);
        }
        if (c.vars.empty()) continue;
        widgets.push_back({{"definition",
                            {{"type", "timeseries"},
                             {"title", "q" + std::to_string(mine.size())},
                             {"requests", json::array({{{"q", one}}})}}}});
        mine.push_back(std::move(c));
      }
    }
    if (mine.empty()) continue;
    const json board = {{"title", in.stem().string()},
                        {"layout_type", "ordered"},
                        {"template_variables", dd["template_variables"]},
                        {"widgets", widgets}};
    const std::string path = dir.Write(in.filename().string(), board.dump());
    inputs.push_back(path);
    checks[dir.File(in.stem().string() + "_grafana.json")] = std::move(mine);
  }
  ASSERT_FALSE(inputs.empty());
  std::vector<std::string> args = {"convert"};
  for (const fs::path& p : inputs) args.push_back(p.string());
  const RunResult r = RunDashlift(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  int translated = 0;
  for (const auto& [out, list] : checks) {
    const json g = json::parse(Slurp(out), nullptr, false);
    ASSERT_TRUE(g.is_object()) << out;
    ASSERT_EQ(g["panels"].size(), list.size()) << out;
    for (size_t i = 0; i < list.size(); ++i) {
      for (const json& t : g["panels"][i].value("targets", json::array())) {
        if (t.value("hide", false)) continue;  // a TODO target
        ++translated;
        const std::string expr = t.value("expr", "");
        for (const std::string& name : list[i].vars) {
          EXPECT_TRUE(RE2::PartialMatch(expr, "\\$" + name + "\\b"))
              << "$" << name << " dropped from " << list[i].query << " (" << list[i].source
              << "): " << expr;
        }
      }
    }
  }
  EXPECT_GT(translated, 0);
}

}  // namespace
}  // namespace dashlift::testing
