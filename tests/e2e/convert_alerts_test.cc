// The convert-alerts command run as a user runs it: the real binary, real
// files.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Critical and warning thresholds make this monitor yield two rules. Its group comes from the
// integration tag, although a team tag stands before it.
const char kHighMem[] = R"({
  "id": 7,
  "name": "High memory on {{node.name}}",
  "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.memory.usage{cluster:prod} by {node} > 1000",
  "message": "{{#is_alert}}Memory high{{/is_alert}}\n@slack-ops",
  "tags": ["team:infra", "integration:kubernetes", "env:prod"],
  "options": {"thresholds": {"critical": 1000, "warning": 800}, "on_missing_data": "show_no_data"}
})";

// Has neither thresholds in its options nor an integration tag: it still gives one rule, and its
// group has to come from the file name.
const char kLogMonitor[] = R"({
  "name": "API errors",
  "type": "log alert",
  "query": "logs(\"service:api status:error\").index(\"*\").rollup(\"count\").last(\"5m\") > 10",
  "tags": ["team:api"]
})";

// The ~ delimiter is needed because the query contains a closing parenthesis followed by a quote,
// which would end a plain raw string early.
const char kServiceCheck[] = R"~({"name": "Can connect", "type": "service check",
  "query": "\"http.can_connect\".over(\"*\").by(\"url\").last(2).count_by_status()",
  "tags": ["integration:http"]})~";

// The summary line as printed: name padded to 50 and group to 20 columns.
std::string Summary(std::string name, std::string group, int rules, int todos) {
  // The length test matters because resize would cut a longer name. Padding here counts bytes, so
  // names with multibyte characters have to be spelled out by the test itself.
  if (name.size() < 50) name.resize(50, ' ');
  if (group.size() < 20) group.resize(20, ' ');
  return name + "  group=" + group + "  rules=" + std::to_string(rules) +
         "  todos=" + std::to_string(todos) + "\n";
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

json ReadRules(const std::string& path) {
  const std::string text = Slurp(path);
  // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
  // value is not an array, so the expectation below fails and shows the whole text.
  json doc = json::parse(text, nullptr, false);
  EXPECT_TRUE(doc.is_array()) << path << ":\n" << text;
  return doc;
}

TEST(ConvertAlertsE2E, TwoThresholdMonitorBesideItsInput) {
  TempDir dir;
  fs::create_directory(dir.File("exports"));
  // The input sits in a subfolder so that the test can tell the input's folder from the top of the
  // scratch folder. The output must land beside the input, while the summary shows the bare file
  // name.
  const std::string in = dir.Write("exports/high_mem.json", kHighMem);
  RunResult r = RunDashlift({"convert-alerts", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Summary("high_mem_grafana.json", "kubernetes", 2, 0));
  EXPECT_EQ(r.err, "");

  const std::string out = dir.File("exports/high_mem_grafana.json");
  const std::string text = Slurp(out);
  // A file ends without a newline. The standard output form, checked in the next test, adds one.
  EXPECT_NE(text.back(), '\n');
  json rules = ReadRules(out);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["title"], "High memory on [node]");
  EXPECT_EQ(rules[0]["labels"]["severity"], "critical");
  // The third data entry holds the threshold condition. The critical rule comes first with 1000,
  // and the warning rule repeats the query with 800 and a marked title.
  EXPECT_EQ(rules[0]["data"][2]["model"]["conditions"][0]["evaluator"]["params"][0], 1000);
  EXPECT_EQ(rules[1]["title"], "High memory on [node] (warning)");
  EXPECT_EQ(rules[1]["labels"]["severity"], "warning");
  EXPECT_EQ(rules[1]["data"][2]["model"]["conditions"][0]["evaluator"]["params"][0], 800);
  for (const json& rule : rules) {
    // Without flags the folder is empty and the data source is plain "mimir". Both rules must
    // share the same expression, as they differ just in threshold, title and severity.
    EXPECT_EQ(rule["ruleGroup"], "kubernetes");
    EXPECT_EQ(rule["folderUID"], "");
    EXPECT_EQ(rule["data"][0]["datasourceUid"], "mimir");
    EXPECT_EQ(rule["data"][0]["model"]["expr"],
              R"(avg(container_memory_working_set_bytes{cluster="prod"}) by (node))");
    EXPECT_FALSE(rule.contains("uid"));
  }
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// With "-" as the destination the summary moves to standard error. A second input is then refused,
// since two arrays in a row would not be one JSON document.
TEST(ConvertAlertsE2E, StdoutWithOneInputRefusedWithTwo) {
  TempDir dir;
  const std::string in = dir.Write("high_mem.json", kHighMem);
  RunResult r = RunDashlift({"convert-alerts", in, "--output", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The document alone on standard output, so that it parses.
  EXPECT_EQ(r.err, Summary("-", "kubernetes", 2, 0));
  EXPECT_EQ(r.out.substr(0, 2), "[\n");
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "\n]\n");
  EXPECT_FALSE(Exists(dir.File("high_mem_grafana.json")));

  const std::string second = dir.Write("log.json", kLogMonitor);
  r = RunDashlift({"convert-alerts", in, second, "-o", "-"});
  EXPECT_EQ(r.exit_code, 1);
  // The refusal comes before any conversion is printed, so not even the first input's rules
  // appear.
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "Error: --output=- only supports a single input file\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Usage:"));
}

// Runs one metric, one log and one service check monitor with every destination flag set, first
// together and then one by one, because a shared output file keeps just the last input's rules.
TEST(ConvertAlertsE2E, FlagsReachEveryRule) {
  TempDir dir;
  const std::string metric = dir.Write("high_mem.json", kHighMem);
  const std::string logs = dir.Write("api__errors.json", kLogMonitor);
  const std::string check = dir.Write("check.json", kServiceCheck);
  const std::string out = dir.File("out.json");
  RunResult r = RunDashlift({"convert-alerts", metric, logs, check, "--group", "payments",
                             "--folder-uid", "fold-1", "--mimir-uid", "mimir-prod",
                             "--loki-uid", "loki-prod", "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The same destination for every input; the last one stays.
  EXPECT_EQ(r.out, Summary("out.json", "payments", 2, 0) + Summary("out.json", "payments", 1, 0) +
                       Summary("out.json", "payments", 1, 1));
  json rules = ReadRules(out);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["data"][0]["model"]["expr"], "vector(0)");
  EXPECT_EQ(rules[0]["data"][0]["datasourceUid"], "mimir-prod");  // a TODO rule queries Mimir

  // Each file on its own, to see every rule.
  const struct {
    std::string in;
    std::string uid;
  } cases[] = {{metric, "mimir-prod"}, {logs, "loki-prod"}, {check, "mimir-prod"}};
  for (const auto& c : cases) {
    // Each turn overwrites the same output file, so what is read back belongs to this input alone.
    r = RunDashlift({"convert-alerts", c.in, "--group", "payments", "--folder-uid", "fold-1",
                     "--mimir-uid", "mimir-prod", "--loki-uid", "loki-prod", "-o", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json file = ReadRules(out);
    // Without this check an empty array would skip the loop below and pass unnoticed.
    ASSERT_FALSE(file.empty()) << c.in;
    for (const json& rule : file) {
      EXPECT_EQ(rule["ruleGroup"], "payments") << c.in;
      EXPECT_EQ(rule["folderUID"], "fold-1") << c.in;
      // The data source appears twice in a rule, on the query and inside its model, and the two
      // must agree. Log rules take the Loki value, the others the Mimir value.
      EXPECT_EQ(rule["data"][0]["datasourceUid"], c.uid) << c.in;
      EXPECT_EQ(rule["data"][0]["model"]["datasource"]["uid"], c.uid) << c.in;
    }
  }
}

TEST(ConvertAlertsE2E, GroupsFromTagsOrFileNames) {
  TempDir dir;
  const std::string logs = dir.Write("api_team__errors.json", kLogMonitor);
  const std::string check = dir.Write("check.json", kServiceCheck);
  RunResult r = RunDashlift({"convert-alerts", logs, check});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The log monitor has no integration tag, so its group is the part of the file name before the
  // double underscore, with the single underscore turned into a space: "api_team__errors" gives
  // "api team". The check has integration:http, which wins over its file name.
  EXPECT_EQ(r.out, Summary("api_team__errors_grafana.json", "api team", 1, 0) +
                       Summary("check_grafana.json", "http", 1, 1));
}

TEST(ConvertAlertsE2E, LongNamesAreNotCutAndPaddingCountsCharacters) {
  TempDir dir;
  const std::string longName(60, 'n');
  const std::string in = dir.Write(longName + ".json", kLogMonitor);
  RunResult r = RunDashlift({"convert-alerts", in, "--group", "caf\xc3\xa9"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The name has 60 + 13 = 73 characters, beyond the 50 columns, and is printed whole. The group
  // is 5 bytes but 4 characters, so 16 spaces fill its 20 columns; counting bytes would give 15.
  EXPECT_EQ(r.out, longName + "_grafana.json  group=caf\xc3\xa9" + std::string(16, ' ') +
                       "  rules=1  todos=0\n");
}

TEST(ConvertAlertsE2E, WrappedExportUsesTheInnerMonitor) {
  TempDir dir;
  // The outer object has an empty name and a different integration tag. Reading either from the
  // wrapper would give a missing name error or the group "outer" instead of "kubernetes".
  const std::string in = dir.Write(
      "wrapped.json", std::string(R"({"name": "", "tags": ["integration:outer"], "definition": )") +
                          kHighMem + "}");
  RunResult r = RunDashlift({"convert-alerts", in, "-o", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, Summary("-", "kubernetes", 2, 0))) << r.err;
}

TEST(ConvertAlertsE2E, NoThresholdsGivesAnEmptyArray) {
  TempDir dir;
  // The query compares with 1, but a metric monitor takes its rules from the thresholds option,
  // which is absent. The run still succeeds and writes an empty array, and the group falls back to
  // the file name.
  const std::string in = dir.Write(
      "quiet.json", R"({"name": "q", "type": "metric alert",
                        "query": "avg(last_5m):avg:kubernetes.memory.usage{*} > 1"})");
  RunResult r = RunDashlift({"convert-alerts", in});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Slurp(dir.File("quiet_grafana.json")), "[]");
  EXPECT_EQ(r.out, Summary("quiet_grafana.json", "quiet", 0, 0));
}

// All inputs are parsed before the first output is written. The bad file stands in the middle to
// show that neither the good one before it nor the one after it leaves a file. Its id is a string
// where a number is expected.
TEST(ConvertAlertsE2E, AFailingInputWritesNothingAtAll) {
  TempDir dir;
  const std::string first = dir.Write("first.json", kHighMem);
  const std::string bad = dir.Write("bad.json", R"({"name": "x", "id": "12345"})");
  const std::string third = dir.Write("third.json", kLogMonitor);
  RunResult r = RunDashlift({"convert-alerts", first, bad, third});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Has(r.err, "Error: " + bad + ": parsing Datadog JSON: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "id")) << r.err;
  EXPECT_FALSE(Exists(dir.File("first_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("third_grafana.json")));

  // Not JSON at all, and several monitors in one file.
  for (const char* content : {"not json", R"([{"name": "a"}])"}) {
    // The same file is rewritten with each content, so just one bad input exists at a time.
    const std::string in = dir.Write("other.json", content);
    r = RunDashlift({"convert-alerts", first, in});
    EXPECT_EQ(r.exit_code, 1) << content;
    EXPECT_TRUE(Has(r.err, "Error: " + in + ": parsing Datadog JSON: ")) << r.err;
    EXPECT_FALSE(Exists(dir.File("first_grafana.json")));
  }

  // A missing input fails before anything else.
  r = RunDashlift({"convert-alerts", first, dir.File("missing.json"), "-o", "-"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: " + dir.File("missing.json") + ": reading input: ")) << r.err;
}

TEST(ConvertAlertsE2E, MonitorWithoutAName) {
  TempDir dir;
  const std::string first = dir.Write("first.json", kHighMem);
  // The name may be absent, null, or present just on the wrapper. The last case shows that an
  // outer name does not stand in for a missing inner one.
  for (const char* content : {R"({"type": "metric alert"})", R"({"name": null})",
                              R"({"name": "outer", "definition": {"type": "log alert"}})"}) {
    const std::string in = dir.Write("nameless.json", content);
    RunResult r = RunDashlift({"convert-alerts", first, in});
    EXPECT_EQ(r.exit_code, 1) << content;
    EXPECT_TRUE(Has(r.err, "Error: " + in + ": monitor has no name\n")) << r.err;
    EXPECT_FALSE(Exists(dir.File("first_grafana.json")));
  }
}

TEST(ConvertAlertsE2E, ThresholdTooLargeForADouble) {
  TempDir dir;
  const std::string first = dir.Write("first.json", kHighMem);
  // The threshold is a 1 followed by 400 zeros, while a double ends near 1.8e308. The query still
  // parses, and the failure shows up when the rule is serialised, as JSON has no way to write
  // infinity.
  const std::string huge = dir.Write(
      "huge.json", R"({"name": "huge", "type": "log alert",
        "query": "logs(\"service:api\").last(\"5m\") > 1)" + std::string(400, '0') + R"("})");
  // An earlier output of the same name must survive untouched.
  const std::string dest = dir.Write("huge_grafana.json", "previous");
  RunResult r = RunDashlift({"convert-alerts", first, huge});
  // Unlike a parse error, this one comes after writing has begun, so the first input's output and
  // summary line remain.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: " + huge + ": serialising Grafana JSON: ")) << r.err;
  EXPECT_EQ(Slurp(dest), "previous");
  // Inputs before it are written, as with any failure while writing.
  EXPECT_EQ(r.out, Summary("first_grafana.json", "kubernetes", 2, 0));
  EXPECT_TRUE(Exists(dir.File("first_grafana.json")));
  // Nothing but the outputs is left in the folder (no temporary file).
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // The four are the two inputs, the earlier huge_grafana.json and the new first_grafana.json.
  EXPECT_EQ(files, 4);

  // To standard output: nothing printed.
  r = RunDashlift({"convert-alerts", huge, "-o", "-"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

TEST(ConvertAlertsE2E, UnwritableDestination) {
  TempDir dir;
  const std::string in = dir.Write("high_mem.json", kHighMem);
  // The missing folders are not created, and the error names the input being converted rather than
  // the destination.
  RunResult r = RunDashlift({"convert-alerts", in, "-o", dir.File("no/such/dir/out.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: " + in + ": writing output: ")) << r.err;
}

TEST(ConvertAlertsE2E, NoArguments) {
  RunResult r = RunDashlift({"convert-alerts"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: requires at least 1 arg(s), only received 0\n")) << r.err;
}

TEST(ConvertAlertsE2E, BundledExample) {
  TempDir dir;
  RunResult r = RunDashlift(
      {"convert-alerts", SourceDir() + "/examples/monitor.json", "-o", dir.File("m.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, Summary("m.json", "kubernetes", 2, 0));
}

// Every real monitor export converts; outputs go to a scratch folder.
TEST(ConvertAlertsE2E, CorpusMonitorsConvert) {
  const fs::path corpus = fs::path(CorpusDir()) / "monitors";
  // The corpus is optional, so its absence skips the test instead of failing it.
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  TempDir dir;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    // An explicit destination is needed because the default would write beside the input, into the
    // corpus itself.
    const std::string out = dir.File(entry.path().filename().string());
    RunResult r = RunDashlift({"convert-alerts", entry.path().string(), "--output", out});
    EXPECT_EQ(r.exit_code, 0) << entry.path() << ": " << r.err;
    EXPECT_TRUE(ReadRules(out).is_array()) << entry.path();
  }
  // A folder without any JSON file would otherwise pass with nothing tested.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace dashlift::testing
