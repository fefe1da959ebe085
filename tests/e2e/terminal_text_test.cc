// Titles, monitor names, tags and file names come from files dashlift did
// not write: printed as messages they must not reach the terminal as control
// sequences, while documents (written files and "-o -") keep them exactly.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_grafana_api.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

using nlohmann::json;

// Sets the window title, clears the screen; then a right-to-left override
// and a C1 "next line".
const std::string kTitle = "T \x1b]0;pwned\a\x1b[2J \xe2\x80\xae" "evil \xc2\x85";
const std::string kTitleShown = R"(T \x1b]0;pwned\a\x1b[2J \u202eevil \u0085)";

std::string Board(const std::string& title) {
  return json({{"title", title},
               {"widgets",
                {{{"definition",
                   {{"type", "timeseries"},
                    {"title", "CPU"},
                    {"requests", {{{"q", "avg:kubernetes.cpu.usage.total{*}"}}}}}},
                  {"layout", {{"x", 0}, {"y", 0}, {"width", 6}, {"height", 2}}}}}}})
      .dump();
}

std::string Monitor(const std::string& name, const std::string& tag) {
  return json({{"id", 7},
               {"name", name},
               {"type", "query alert"},
               {"query", "avg(last_5m):avg:kubernetes.memory.usage{cluster:prod} by {node} > 1000"},
               {"tags", {tag}},
               {"options", {{"thresholds", {{"critical", 1000}}}}}})
      .dump();
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// No byte that a terminal takes as the start of a control sequence.
void ExpectNoControls(const std::string& text) {
  for (const std::string bad : {"\x1b", "\a", "\xe2\x80\xae", "\xc2\x85"}) {
    EXPECT_FALSE(Has(text, bad)) << text;
  }
}

TEST(TerminalTextE2E, MessagesEscapeControlCharactersAndDocumentsKeepThem) {
  TempDir dir;
  const std::string in = dir.Write("b\x1b]0;x\a.json", Board(kTitle));
  const std::string written = dir.File("b\x1b]0;x\a_grafana.json");

  RunResult r = RunDashlift({"convert", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, R"(b\x1b]0;x\a_grafana.json )")) << r.out;
  ExpectNoControls(r.out);
  ExpectNoControls(r.err);
  // The file keeps the title: JSON escapes the C0 controls, the rest is UTF-8.
  ASSERT_TRUE(Exists(written));
  EXPECT_EQ(json::parse(Slurp(written))["title"], kTitle);
  EXPECT_TRUE(Has(Slurp(written), "\xe2\x80\xae" "evil \xc2\x85")) << Slurp(written);

  // On standard output the document is the file, byte for byte; the
  // summary line beside it on standard error is escaped.
  RunResult piped = RunDashlift({"convert", "-o", "-", in});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, Slurp(written) + "\n");
  ExpectNoControls(piped.err);
}

TEST(TerminalTextE2E, MonitorNamesTagsAndPushedTitlesShowEscaped) {
  TempDir dir;
  const std::string name = "High \x1b]0;x\a mem \xe2\x80\xae";
  dir.Write("mem.json", Monitor(name, "integration:ops\x1b[2J"));
  dir.Write("board.json", Board(kTitle));
  RunResult alerts = RunDashlift({"convert-alerts", dir.File("mem.json")});
  ASSERT_EQ(alerts.exit_code, 0) << alerts.err;
  EXPECT_TRUE(Has(alerts.out, R"(group=ops\x1b[2J )")) << alerts.out;
  ExpectNoControls(alerts.out);
  ASSERT_EQ(RunDashlift({"convert", dir.File("board.json")}).exit_code, 0);

  FakeGrafanaAPI g("admin", "e2e-terminal-secret");
  RunOptions opts;
  opts.env["DASHLIFT_GRAFANA_PASSWORD"] = "e2e-terminal-secret";
  opts.unset_env.push_back("DASHLIFT_GRAFANA_TOKEN");
  RunResult pushed = RunDashlift({"push", dir.File("mem_grafana.json"),
                                  dir.File("board_grafana.json"), "--grafana", g.url(),
                                  "--user", "admin"},
                                 opts);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
  EXPECT_TRUE(Has(pushed.out, "  " + kTitleShown + "\n")) << pushed.out;
  EXPECT_TRUE(Has(pushed.out, R"(  High \x1b]0;x\a mem \u202e)")) << pushed.out;
  ExpectNoControls(pushed.out);
  ExpectNoControls(pushed.err);
  // What Grafana receives is the title itself.
  ASSERT_EQ(g.DashboardCount(), 1u);
  std::vector<std::string> sent;
  for (const RecordedRequest& w : g.Writes()) {
    if (w.path == "/api/dashboards/db") sent.push_back(json::parse(w.body)["dashboard"]["title"]);
  }
  EXPECT_EQ(sent, std::vector<std::string>{kTitle});
}

TEST(TerminalTextE2E, MappingErrorsShowFileNamesAndKeysEscaped) {
  TempDir dir;
  const std::string in = dir.Write("board.json", Board("b"));
  const std::string mapping =
      dir.Write("m\x1b[2J.yaml", "version: 1\ntags:\n  \"zone\\e[31m\": \"bad-label\"\n");
  RunResult r = RunDashlift({"convert", "--mapping", mapping, in});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, R"(m\x1b[2J.yaml:3: tags.zone\x1b[31m: "bad-label" is not a valid)"))
      << r.err;
  ExpectNoControls(r.err);
}

}  // namespace
}  // namespace dashlift::testing
