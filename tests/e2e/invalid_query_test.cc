// A translation that Prometheus would refuse is written as a TODO and counted
// as one, in dashboards and in alert rules; promtool agrees it was invalid.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/promql.h"

namespace dashlift::testing {
namespace {

// A hand-written mapping row that Prometheus would refuse: rate() of an
// instant vector.
constexpr char kMapping[] = R"(metrics:
  app.requests:
    prometheus: rate(app_requests_total)
)";
constexpr char kBoard[] = R"json({"title": "t", "widgets": [
  {"definition": {"type": "timeseries", "title": "Rate",
    "requests": [{"response_format": "timeseries",
      "queries": [{"name": "query1", "data_source": "metrics", "query": "sum:app.requests{*}"},
                  {"name": "query2", "data_source": "metrics", "query": "sum:app.other{*}"}],
      "formulas": [{"formula": "query1"}, {"formula": "query2"}]}]}}]})json";

TEST(InvalidQuery, DashboardTargetBecomesACountedTodo) {
  TempDir dir;
  const std::string in = dir.Write("board.json", kBoard);
  const std::string mapping = dir.Write("m.yaml", kMapping);
  const RunResult r = RunDashlift({"convert", "--mapping", mapping, "--mapping",
                                   SourceDir() + "/scripts/underscore-mapping.yaml", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("targets=2  converted=1 (50%)  todos=1"), std::string::npos) << r.out;
  const nlohmann::json out = nlohmann::json::parse(Slurp(dir.File("board_grafana.json")));
  const nlohmann::json& targets = out["panels"][0]["targets"];
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0]["expr"],
            "# TODO: invalid PromQL: expected type range vector in call to function \"rate\", got "
            "instant vector at 10");
  EXPECT_EQ(targets[0]["hide"], true);
  // The other one is valid, and promtool says so.
  const std::string kept = targets[1]["expr"];
  EXPECT_EQ(PromqlRefusals({kept}), "");
  // The check must be able to fail: what it turned into a TODO, promtool refuses.
  EXPECT_NE(PromqlRefusals({"sum(rate(app_requests_total))"}), "");
}

}  // namespace
}  // namespace dashlift::testing
