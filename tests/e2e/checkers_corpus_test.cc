// The PromQL and LogQL checkers against promtool and Grafana's LogQL grammar
// on everything the corpus translates to, in every mapping mode: the built-in
// tables, scripts/underscore-mapping.yaml, a `mapping init` file and the logs
// mapping. The expressions are taken before the conversion's own check (the
// targets of every request, the queries of metric monitors), so the ones the
// check turns into TODOs are compared too.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/monitor.h"
#include "base/files.h"
#include "dashboards/targets.h"
#include "datadog/dashboard.h"
#include "datadog/monitor.h"
#include "logql/parser.h"
#include "promql/grafana_vars.h"
#include "promql/parser.h"
#include "support/logql.h"
#include "support/process.h"
#include "support/promql.h"
#include "translate/catalog.h"
#include "translate/outcome.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

// One translated expression with the place it came from. The loki flag picks both the peer and the
// parser in compare, so a wrong flag would have PromQL judged as LogQL or the reverse.
struct Expr {
  std::string where;
  std::string text;  // Grafana's variables filled
  bool loki = false;
};

std::string readAll(const fs::path& p) {
  // A read failure is recorded without ending the test, because the fatal gtest macros cannot be
  // used in a function that returns a value. The caller then gets an empty string.
  StatusOr<std::string> s = ReadFile(p.string());
  EXPECT_TRUE(s.ok()) << p;
  return s.ok() ? *s : std::string();
}

// Walks the widget tree depth first, adding a group's children before the widget's own requests,
// and appends to out without clearing it.
void collect(const std::vector<datadog::Widget>& widgets, const std::string& file,
             const translate::Catalog& catalog, const dashboards::QueryContext& ctx,
             std::vector<Expr>* out) {
  for (const datadog::Widget& w : widgets) {
    collect(w.Definition.Widgets, file, catalog, ctx, out);
    for (const datadog::Request& req : w.Definition.Requests) {
      for (const grafana::Target& t : dashboards::reqToTargets(req, false, catalog, &ctx)) {
        if (t.Todo || t.Expr.empty()) continue;
        const bool loki = t.Backend == translate::Backend::kLoki;
        // Variables must be filled in first: a range such as [$__rate_interval] is Grafana's
        // syntax, not PromQL, and promtool would refuse it.
        out->push_back({file + " widget " + std::to_string(w.ID), promql::SubstituteGrafanaVariables(t.Expr).text, loki});
      }
    }
  }
}

std::vector<Expr> corpusExpressions(const translate::Catalog& catalog) {
  std::vector<Expr> out;
  const fs::path corpus(CorpusDir());
  for (const auto& e : fs::directory_iterator(corpus / "dashboards")) {
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".json" || CorpusRejects(name)) continue;
    auto dd = datadog::ParseDashboard(readAll(e.path()));
    if (!dd.ok()) continue;
    dashboards::QueryContext ctx;
    // ctx.logs points into the catalog rather than holding its own mapping, so the catalog has to
    // outlive ctx.
    if (catalog.logs) ctx.logs = &*catalog.logs;
    for (const datadog::TemplateVariable& v : dd->TemplateVariables) ctx.vars.push_back({v.Name, v.Prefix});
    collect(dd->Widgets, name, catalog, ctx, &out);
  }
  // Monitors are optional in the corpus, while the fixture has already checked that the dashboards
  // folder exists.
  if (fs::is_directory(corpus / "monitors")) {
    for (const auto& e : fs::directory_iterator(corpus / "monitors")) {
      if (e.path().extension() != ".json") continue;
      auto m = datadog::ParseMonitor(readAll(e.path()));
      if (!m.ok()) continue;
      const datadog::Monitor u = datadog::Unwrap(*m);
      // Just the metric monitor types pass, which is why the expressions added below are always
      // marked as PromQL.
      if (u.Type != "query alert" && u.Type != "metric alert") continue;
      const alerts::MonitorQuery q = alerts::ConvertMonitorQuery(u.Query, catalog);
      if (q.promExpr.empty() || q.todo) continue;
      out.push_back({e.path().filename().string(), promql::SubstituteGrafanaVariables(q.promExpr).text, false});
    }
  }
  return out;
}

// Agreement with the peers, in parts per thousand.
constexpr size_t kAgreementPerMille = 999;

void compare(const std::string& mode, const translate::Catalog& catalog) {
  const std::vector<Expr> exprs = corpusExpressions(catalog);
  std::vector<std::string> prom;
  std::vector<std::string> loki;
  // Each peer takes its language as one batch. Splitting keeps the relative order, so the loop
  // below can match verdicts to expressions with two running indexes.
  for (const Expr& e : exprs) (e.loki ? loki : prom).push_back(e.text);
  const std::vector<std::string> promPeer = PromtoolVerdicts(prom);
  // Without LogQL the second peer is not called, so the modes that yield none do not depend on its
  // being installed.
  const std::vector<std::string> lokiPeer = loki.empty() ? std::vector<std::string>{} : LezerVerdicts(loki);
  // These must be fatal: the loop indexes both vectors without a bounds check.
  ASSERT_EQ(promPeer.size(), prom.size());
  ASSERT_EQ(lokiPeer.size(), loki.size());
  size_t p = 0;
  size_t l = 0;
  size_t agree = 0;
  size_t refused = 0;
  for (const Expr& e : exprs) {
    const std::string& peer = e.loki ? lokiPeer[l++] : promPeer[p++];
    std::string mine;
    if (e.loki) {
      if (auto err = logql::Parse(e.text).error) mine = err->message;
    } else {
      if (auto err = promql::Parse(e.text).error) mine = err->message;
    }
    if (!mine.empty()) ++refused;
    // An empty message means accepted. Just the verdicts are compared, since two parsers word the
    // same error differently.
    if (mine.empty() == peer.empty()) {
      ++agree;
      continue;
    }
    ADD_FAILURE() << mode << ": " << e.where << ": " << e.text << "\n  ours: "
                  << (mine.empty() ? "accepted" : mine) << "\n  peer: " << (peer.empty() ? "accepted" : peer);
  }
  std::cout << mode << ": " << exprs.size() << " expressions (" << loki.size() << " LogQL), "
            << refused << " refused, " << agree << " agreements\n";
  // With no expressions the check below would read 0 >= 0 and hold, so an empty list has to fail
  // here.
  EXPECT_FALSE(exprs.empty());
  EXPECT_GE(agree * 1000, exprs.size() * kAgreementPerMille);
}

class CheckersOnCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!fs::is_directory(fs::path(CorpusDir()) / "dashboards")) GTEST_SKIP() << "no corpus";
    if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  }
  // Lays a mapping file over a fresh copy of the built-in tables, so no test sees another's
  // entries.
  translate::Catalog with(const std::string& file) {
    translate::Catalog c = translate::BuiltinCatalog();
    const Status st = translate::MergeMapping(readAll(file), file, &c);
    EXPECT_TRUE(st.ok()) << st.message();
    return c;
  }
};

TEST_F(CheckersOnCorpus, BuiltinTables) { compare("built-in", translate::BuiltinCatalog()); }

TEST_F(CheckersOnCorpus, UnderscoreMapping) {
  compare("underscore", with(SourceDir() + "/scripts/underscore-mapping.yaml"));
}

TEST_F(CheckersOnCorpus, MappingInitFile) {
  TempDir dir;
  const std::string file = dir.File("init.yaml");
  // The mapping is generated from the same corpus that compare then translates with it. A failed
  // run must stop here, before the file is read.
  const RunResult r = RunDashlift({"mapping", "init", CorpusDir() + "/dashboards", CorpusDir() + "/monitors", "-o", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  compare("mapping init", with(file));
}

TEST_F(CheckersOnCorpus, LogsMapping) {
  // The helper's text doubles as the reason for skipping, and an empty text means the LogQL
  // checker can run.
  if (!LogqlCheckerMissing().empty()) GTEST_SKIP() << LogqlCheckerMissing();
  compare("logs", with(SourceDir() + "/scripts/logs-mapping.yaml"));
}

}  // namespace
}  // namespace dashlift::testing
