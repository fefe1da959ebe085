// convert --mapping with a logs section: dashboard log queries become LogQL
// targets on Loki that Grafana's LogQL grammar accepts; without the section
// they stay TODOs; a bad mapping file writes nothing.
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/logql.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

constexpr char kBoard[] = R"({"title": "Logs", "template_variables": [{"name": "svc", "prefix": "service"}],
  "widgets": [{"definition": {"type": "timeseries", "title": "errors", "requests": [{
    "queries": [
      {"data_source": "logs", "name": "q1", "search": {"query": "$svc status:error"},
       "compute": {"aggregation": "count"}, "group_by": [{"facet": "@http.status_code", "limit": 5}]},
      {"data_source": "logs", "name": "q2", "search": {"query": "$svc"},
       "compute": {"aggregation": "count"}, "group_by": []}],
    "formulas": [{"formula": "q1 / q2 * 100", "alias": "error %"}]}]},
    "layout": {"x": 0, "y": 0, "width": 6, "height": 2}}]})";

constexpr char kMapping[] = "version: 1\nlogs:\n  attributes: json\n";

std::vector<std::string> Exprs(const std::string& out, std::string* dsType) {
  auto doc = json::Parse(out.substr(0, out.rfind("}\n") + 1));
  std::vector<std::string> exprs;
  if (!doc.ok()) return exprs;
  for (const json::Node& t : (*doc)["panels"][0]["targets"]) {
    exprs.push_back(t["expr"].get<std::string>());
    *dsType = t["datasource"]["type"].get<std::string>();
  }
  return exprs;
}

TEST(LogsE2E, MappingWithLogsSectionGivesLokiTargets) {
  TempDir dir;
  const std::string in = dir.Write("board.json", kBoard);
  const std::string mapping = dir.Write("m.yaml", kMapping);

  RunResult r = RunDashlift({"convert", "--mapping", mapping, in, "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string ds;
  std::vector<std::string> exprs = Exprs(r.out, &ds);
  ASSERT_EQ(exprs.size(), 1u);
  EXPECT_EQ(ds, "loki");
  EXPECT_EQ(exprs[0],
            R"q((topk(5, sum by (http_status_code) (count_over_time({service_name=~".+", service_name=~"$svc"} | json | status="error" [$__auto])))) / (sum(count_over_time({service_name=~".+", service_name=~"$svc"}[$__auto]))) * 100)q");
  EXPECT_EQ(LogqlRefusals(exprs), "");
  EXPECT_NE(r.err.find("converted=1 (100%)  todos=0"), std::string::npos) << r.err;

  // Without the logs section the same board keeps its TODO.
  r = RunDashlift({"convert", in, "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  exprs = Exprs(r.out, &ds);
  ASSERT_EQ(exprs.size(), 1u);
  EXPECT_EQ(ds, "prometheus");
  EXPECT_TRUE(exprs[0].starts_with("# TODO: formula")) << exprs[0];
}

// Metric and log requests in one widget give Prometheus and Loki targets:
// the panel takes Grafana's mixed data source, each target keeps its own.
// Without a mapping, an events query beside a metric one does the same.
TEST(LogsE2E, PanelsWithPrometheusAndLokiTargetsUseTheMixedDataSource) {
  TempDir dir;
  const std::string mapping = dir.Write("m.yaml", kMapping);
  const std::string logsAndMetrics = dir.Write("a.json", R"({"title": "A", "widgets": [
    {"definition": {"type": "timeseries", "title": "both", "requests": [
      {"queries": [{"data_source": "metrics", "name": "q1", "query": "avg:system.cpu.user{*}"}]},
      {"queries": [{"data_source": "logs", "name": "q1", "search": {"query": "status:error"},
                    "compute": {"aggregation": "count"}}]}]}}]})");
  const std::string eventsAndMetrics = dir.Write("b.json", R"({"title": "B", "widgets": [
    {"definition": {"type": "timeseries", "title": "both", "requests": [
      {"queries": [{"data_source": "metrics", "name": "q1", "query": "avg:system.cpu.user{*}"},
                   {"data_source": "events", "name": "q2", "search": {"query": "sources:kubernetes"}}]}]}}]})");
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"convert", "--mapping", mapping, logsAndMetrics, "-o", "-"}},
      {{"convert", eventsAndMetrics, "-o", "-"}},
  };
  for (const Case& c : cases) {
    RunResult r = RunDashlift(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto doc = json::Parse(r.out);
    ASSERT_TRUE(doc.ok()) << r.out;
    const json::Node& panel = (*doc)["panels"][0];
    EXPECT_EQ(panel["datasource"].dump(), R"({"type":"datasource","uid":"-- Mixed --"})");
    std::vector<std::string> types;
    for (const json::Node& t : panel["targets"]) types.push_back(t["datasource"]["type"].get<std::string>());
    EXPECT_EQ(types, (std::vector<std::string>{"prometheus", "loki"})) << r.out;
  }
}

TEST(LogsE2E, BadMappingEndsTheRunBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string in = dir.Write("board.json", kBoard);
  const std::string mapping = dir.Write("m.yaml", "logs:\n  attributes: xml\n");
  RunResult r = RunDashlift({"convert", "--mapping", mapping, in});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(mapping + ":2: logs.attributes: expected structured_metadata, json or logfmt"), std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir.File("board_grafana.json")));
  r = RunDashlift({"convert", "--mapping", dir.File("absent.yaml"), in});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(dir.File("absent.yaml") + ": reading mapping"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace dashlift::testing
