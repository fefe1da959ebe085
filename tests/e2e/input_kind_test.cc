// Inputs of the wrong kind through the real binary: convert refuses a
// monitor, a Grafana dashboard or one of its own outputs, and convert-alerts
// a dashboard, saying what the file looks like and writing nothing; with
// -o - standard output holds the document alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

const char kBoard[] = R"({"title": "Board", "layout_type": "ordered", "widgets": [
  {"definition": {"type": "timeseries", "title": "cpu", "requests": [{"q": "avg:system.cpu.user{*}"}]},
   "layout": {"x": 0, "y": 0, "width": 6, "height": 2}}]})";

// As Datadog exports it: the monitor wrapped, beside a title and variables.
const char kMonitor[] = R"({"title": "High CPU", "template_variables": [], "definition": {
  "name": "High CPU", "type": "query alert",
  "query": "avg(last_5m):avg:system.cpu.user{*} > 90",
  "options": {"thresholds": {"critical": 90}}}})";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(InputKindE2E, ConvertRefusesWhatIsNotADatadogDashboard) {
  TempDir dir;
  const std::string board = dir.Write("board.json", kBoard);
  ASSERT_EQ(RunDashlift({"convert", board}).exit_code, 0);
  const std::string own = dir.File("board_grafana.json");
  const std::string grafana = dir.Write("grafana.json", R"({"panels": [], "schemaVersion": 39})");
  const std::string monitor = dir.Write("cpu.json", kMonitor);
  // The rules convert-alerts wrote beside the monitor.
  ASSERT_EQ(RunDashlift({"convert-alerts", monitor}).exit_code, 0);
  const std::string rules = Slurp(dir.File("cpu_grafana.json"));
  ASSERT_TRUE(Has(rules, "\"condition\"")) << rules;

  struct Case {
    std::string input, says;
  };
  const Case cases[] = {
      {monitor, "looks like a Datadog monitor, not a dashboard (use convert-alerts)"},
      {grafana, "looks like a Grafana dashboard, not a Datadog one"},
      {own, "looks like a Grafana dashboard written by dashlift, not a Datadog one"},
      {dir.File("cpu_grafana.json"), "looks like Grafana alert rules, not a Datadog dashboard"},
  };
  for (const Case& c : cases) {
    const std::string before = Slurp(own);
    // Both ways a dashboard is made: staged beside its destination, and in
    // memory for standard output.
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"-o", "-"}}) {
      std::vector<std::string> args = {"convert", c.input};
      args.insert(args.end(), extra.begin(), extra.end());
      RunResult r = RunDashlift(args);
      EXPECT_EQ(r.exit_code, 1) << c.input;
      EXPECT_TRUE(Has(r.err, c.input + ": " + c.says)) << r.err;
      EXPECT_EQ(r.out, "") << c.input;
    }
    EXPECT_EQ(Slurp(own), before);
  }
  // Nothing was written over the alert rules, and no output of the
  // refused files appeared.
  EXPECT_EQ(Slurp(dir.File("cpu_grafana.json")), rules);
  EXPECT_FALSE(Exists(dir.File("grafana_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("board_grafana_grafana.json")));
}

TEST(InputKindE2E, KeepGoingReportsRefusalsAndConvertsTheRest) {
  TempDir dir;
  const std::string monitor = dir.Write("a_monitor.json", kMonitor);
  const std::string board = dir.Write("b_board.json", kBoard);
  for (const char* jobs : {"1", "2"}) {
    RunResult r = RunDashlift({"convert", "--keep-going", "-j", jobs, monitor, board});
    EXPECT_EQ(r.exit_code, 1) << jobs;
    EXPECT_TRUE(Has(r.err, monitor + ": looks like a Datadog monitor")) << r.err;
    EXPECT_TRUE(Has(r.err, "1 of 2 inputs failed")) << r.err;
    EXPECT_TRUE(Has(r.out, "b_board_grafana.json")) << r.out;
    EXPECT_FALSE(Exists(dir.File("a_monitor_grafana.json")));
    EXPECT_TRUE(Exists(dir.File("b_board_grafana.json")));
  }
}

TEST(InputKindE2E, ConvertAlertsRefusesDashboards) {
  TempDir dir;
  const std::string board = dir.Write("board.json", kBoard);
  const std::string grafana = dir.Write("g.json", R"({"dashboard": {"panels": []}, "meta": {}})");
  struct Case {
    std::string input, says;
  };
  const Case cases[] = {
      {board, "looks like a Datadog dashboard, not a monitor (use convert)"},
      {grafana, "looks like a Grafana dashboard, not a Datadog monitor"},
  };
  for (const Case& c : cases) {
    for (const char* keepGoing : {"--jobs=1", "--keep-going"}) {
      RunResult r = RunDashlift({"convert-alerts", keepGoing, c.input});
      EXPECT_EQ(r.exit_code, 1) << c.input;
      EXPECT_TRUE(Has(r.err, c.input + ": " + c.says)) << r.err;
    }
  }
  EXPECT_FALSE(Exists(dir.File("board_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("g_grafana.json")));
}

TEST(InputKindE2E, StandardOutputHoldsTheDocumentAloneSummaryOnStandardError) {
  TempDir dir;
  const std::string board = dir.Write("board.json", kBoard);
  const std::string monitor = dir.Write("cpu.json", kMonitor);
  struct Case {
    std::vector<std::string> args;
    bool array;
  };
  const Case cases[] = {
      {{"convert", board, "-o", "-"}, false},
      {{"convert", board, "-o", "-", "-j", "2"}, false},
      {{"convert-alerts", monitor, "-o", "-"}, true},
      {{"convert-alerts", monitor, "-o", "-", "--keep-going"}, true},
  };
  for (const Case& c : cases) {
    RunResult r = RunDashlift(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc.is_array(), c.array);
    EXPECT_TRUE(r.err.starts_with("- ")) << r.err;
    EXPECT_TRUE(Has(r.err, c.array ? "rules=1" : "panels=1")) << r.err;
  }
  // The provisioning format writes YAML, with its summary aside as well.
  RunResult r = RunDashlift({"convert-alerts", monitor, "--format", "provisioning", "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("apiVersion: 1\n")) << r.out;
  EXPECT_FALSE(Has(r.out, "rules=1"));
  EXPECT_TRUE(Has(r.err, "rules=1")) << r.err;
}

}  // namespace
}  // namespace dashlift::testing
