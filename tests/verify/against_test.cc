#include "verify/against.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "dashboards/convert.h"
#include "datadog/dashboard.h"
#include "support/process.h"
#include "verify/targets.h"

namespace dashlift::verify {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The keys DashboardQueries gives are those convert writes: over the corpus
// (both for the built-in tables and the underscore fallback), every panel id
// and refId names the target with the same expression in convert's output.
TEST(VerifyAgainstTest, PanelKeysAreConvertsOwn) {
  const fs::path dir = fs::path(testing::CorpusDir()) / "dashboards";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus";
  translate::Catalog underscore = translate::BuiltinCatalog();
  underscore.unmapped = translate::Unmapped::kUnderscore;
  size_t compared = 0;
  const translate::Catalog builtin = translate::BuiltinCatalog();
  for (const translate::Catalog* catalog : std::vector<const translate::Catalog*>{&builtin, &underscore}) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      const StatusOr<std::string> text = ReadFile(e.path().string());
      ASSERT_TRUE(text.ok());
      const StatusOr<datadog::Dashboard> dd = datadog::ParseDashboard(*text);
      if (!dd.ok()) continue;
      const dashboards::Result res = dashboards::Convert(*dd, *catalog);
      std::map<std::pair<int64_t, std::string>, std::string> written;
      for (const grafana::Panel& p : res.Dashboard.Panels) {
        for (const grafana::Target& t : p.Targets) {
          if (!t.Todo) written[{p.ID, t.RefID}] = t.Expr;
        }
      }
      for (const PanelQuery& q : DashboardQueries(*dd, *catalog)) {
        const auto it = written.find({q.panel, q.refId});
        // A TODO once checked; a check status has no expression of ours.
        if (it == written.end() || q.expr.empty()) continue;
        EXPECT_EQ(it->second, q.expr) << e.path() << " panel " << q.panel << " refId " << q.refId;
        ++compared;
      }
      // Every translated target has its key.
      std::set<std::pair<int64_t, std::string>> keys;
      for (const PanelQuery& q : DashboardQueries(*dd, *catalog)) keys.insert({q.panel, q.refId});
      for (const grafana::Panel& p : res.Dashboard.Panels) {
        for (const grafana::Target& t : p.Targets) {
          if (t.Todo) continue;
          const bool loki = t.Backend == translate::Backend::kLoki;
          EXPECT_TRUE(keys.contains({p.ID, t.RefID}) || loki)
              << e.path() << " panel " << p.ID << " " << p.Type << " refId " << t.RefID << ": " << t.Expr;
        }
      }
    }
  }
  EXPECT_GT(compared, 1000u);
}

TEST(VerifyAgainstTest, ReadsEachKindOfGrafanaFile) {
  struct Case {
    const char* name;
    json doc;
    std::vector<std::string> want;  // "<key>=<expr>" of the checkable queries
  };
  const json prom = {{"type", "prometheus"}, {"uid", "m"}};
  const std::vector<Case> cases = {
      {"dashboard in the API's wrapper, a collapsed row, a Loki and a TODO target",
       {{"dashboard",
         {{"title", "d"},
          {"panels",
           {{{"id", 1}, {"type", "row"}, {"title", "r"},
             {"panels", {{{"id", 2}, {"title", "in row"}, {"targets", {{{"refId", "A"}, {"expr", "up"}}}}}}}},
            {{"id", 3}, {"title", "p"}, {"datasource", {{"type", "loki"}}},
             {"targets",
              {{{"refId", "A"}, {"expr", "count_over_time({a=\"b\"}[1m])"}},
               {{"refId", "B"}, {"expr", "# TODO: x"}, {"datasource", prom}},
               {{"refId", "C"}, {"expr", "sum(up)"}, {"datasource", prom}}}}}}}}}},
       {"2/A=up", "3/C=sum(up)"}},
      {"Grafana rules: the query block A, a placeholder left out",
       json::array({{{"title", "t"}, {"labels", {{"severity", "critical"}}}, {"condition", "C"},
                     {"data",
                      {{{"refId", "A"}, {"datasourceUid", "m"}, {"model", {{"expr", "max(up)"}, {"datasource", prom}}}},
                       {{"refId", "B"}, {"datasourceUid", "__expr__"}, {"model", {{"expression", "A"}}}}}}},
                    {{"title", "todo"}, {"annotations", {{"todo", "TODO: x"}}},
                     {"data", {{{"refId", "A"}, {"datasourceUid", "m"}, {"model", {{"expr", "vector(0)"}}}}}}}}),
       {"t/critical=max(up)"}},
      {"Prometheus rules: through the recording rule, or without the threshold",
       {{"groups",
         {{{"name", "g"},
           {"rules",
            {{{"record", "dashlift:x:query"}, {"expr", "avg(up) by (job)"}},
             {{"alert", "a"}, {"expr", "max_over_time(dashlift:x:query[5m]) > 1"}},
             {{"alert", "b"}, {"expr", "sum(up) >= 2"}, {"labels", {{"severity", "warning"}}}}}}}}}},
       {"a/=avg(up) by (job)", "b/warning=sum(up)"}},
  };
  for (const Case& c : cases) {
    const StatusOr<GrafanaFile> f = ReadGrafanaFile("f", {c.doc});
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.status().message();
    std::vector<std::string> got;
    for (const GrafanaQuery& q : f->queries) {
      if (!q.checkable) continue;
      got.push_back(q.rule ? q.title + "/" + q.severity + "=" + q.expr
                           : std::to_string(q.panel) + "/" + q.refId + "=" + q.expr);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  const StatusOr<GrafanaFile> other = ReadGrafanaFile("x.json", {json{{"widgets", json::array()}}});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.status().message(), "x.json: neither a Grafana dashboard, alert rules nor Prometheus rule groups");
}

TEST(VerifyAgainstTest, WithoutThresholdKeepsWhatIsNotTheRulesComparison) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"avg(x) > 80", "avg(x)"},
      {"sum(rate(x[5m])) by (a) >= bool 1e3", "sum(rate(x[5m])) by (a)"},
      {"a / b * 100 < 0.5", "a / b * 100"},
      {"avg(x)", "avg(x)"},
      {"count(x > 5)", "count(x > 5)"},
      {"(x > 5) or (y < 3)", "(x > 5) or (y < 3)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutThreshold(in), want) << in;
}

}  // namespace
}  // namespace dashlift::verify
