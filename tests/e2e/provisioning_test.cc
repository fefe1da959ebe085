// Files for Grafana's file provisioning, read back the way Grafana reads
// them (as YAML).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

// Writes dashboards and monitors as files that Grafana, Prometheus and Loki load from disk, and
// parses the results with yaml-cpp instead of matching text, so a quoting mistake shows up as a
// wrong value or a parse error. The first tests cover convert with --provisioning, the later ones
// the formats of convert-alerts. Each test works in its own temporary directory, and the refusal
// tests also look at the disk to see that nothing was written.
bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(ConvertProvisioningE2E, DashboardsAndTheirProviderFile) {
  TempDir dir;
  // Copied into the temporary directory because a plain convert writes its output beside the
  // input, which would otherwise be the source tree.
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("board.json"));
  // Quotes, a colon followed by a space, a line break and a # all have a meaning in YAML, so this
  // title comes back equal only if it was escaped properly.
  const std::string title = "Team \"A\": payments\n# not a comment";
  RunResult r = RunDashlift({"convert", dir.File("board.json"), "--provisioning",
                             dir.File("prov"), "--folder-title", title});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "board_grafana.json ")) << r.out;
  EXPECT_TRUE(Exists(dir.File("prov/dashboards/board_grafana.json")));
  // With --provisioning the dashboard goes under prov and not beside the input.
  EXPECT_FALSE(Exists(dir.File("board_grafana.json")));

  const YAML::Node doc = YAML::LoadFile(dir.File("prov/dashboards.yaml"));
  EXPECT_EQ(doc["apiVersion"].as<int>(), 1);
  // The shape is asserted before the first provider is indexed, so a wrong document stops the test
  // here.
  ASSERT_TRUE(doc["providers"].IsSequence());
  ASSERT_EQ(doc["providers"].size(), 1u);
  const YAML::Node p = doc["providers"][0];
  EXPECT_EQ(p["folder"].as<std::string>(), title);
  EXPECT_EQ(p["type"].as<std::string>(), "file");
  EXPECT_EQ(p["orgId"].as<int>(), 1);
  EXPECT_FALSE(p["disableDeletion"].as<bool>());
  const std::string path = p["options"]["path"].as<std::string>();
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  // Compares the directories themselves, not their spelling, so a path written through a link
  // still passes.
  EXPECT_TRUE(fs::equivalent(path, dir.File("prov/dashboards")));
  // The same dashboard as a plain convert writes.
  ASSERT_EQ(RunDashlift({"convert", dir.File("board.json")}).exit_code, 0);
  // Compared byte for byte: provisioning may change where a dashboard goes but not what is in it.
  EXPECT_EQ(Slurp(dir.File("prov/dashboards/board_grafana.json")),
            Slurp(dir.File("board_grafana.json")));
}

// The two inputs differ only in their directory. Output names come from the file name, so both
// would become prov/dashboards/board_grafana.json.
TEST(ConvertProvisioningE2E, RefusedBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directories(dir.File("a"));
  fs::create_directories(dir.File("b"));
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("a/board.json"));
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("b/board.json"));
  RunResult same = RunDashlift({"convert", dir.File("a/board.json"), dir.File("b/board.json"),
                                "--provisioning", dir.File("prov")});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_TRUE(Has(same.err, "would overwrite")) << same.err;
  // Not even the directory may exist, so the clash has to be found before prov is created.
  EXPECT_FALSE(Exists(dir.File("prov")));

  RunResult both = RunDashlift({"convert", dir.File("a/board.json"), "--provisioning",
                                dir.File("prov"), "-o", dir.File("x.json")});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_TRUE(Has(both.err, "--provisioning and --output cannot be used together")) << both.err;
  RunResult lone = RunDashlift({"convert", dir.File("a/board.json"), "--folder-title", "x"});
  EXPECT_EQ(lone.exit_code, 1);
  EXPECT_TRUE(Has(lone.err, "--folder-title needs --provisioning")) << lone.err;
  // Without the refusal, the --folder-title run would have left its output at this default place.
  EXPECT_FALSE(Exists(dir.File("a/board_grafana.json")));
}

}  // namespace
}  // namespace dashlift::testing

namespace dashlift::testing {
namespace {

// The id feeds the rule UIDs, the two thresholds give two rules, and the quoted name and two-line
// message test escaping. Inside the raw string \n is a JSON escape, which becomes a real line
// break when parsed.
const char kTwoThresholds[] = R"({
  "id": 42, "name": "High memory: \"prod\"", "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.memory.usage{cluster:prod} by {node} > 1000",
  "message": "Memory on {{node.name}}\nsecond line",
  "tags": ["integration:kubernetes"],
  "options": {"thresholds": {"critical": 1000, "warning": 800}}
})";

// A log query, whose rule is written for Loki and not for Prometheus.
const char kLogs[] = R"~({
  "name": "API errors", "type": "log alert",
  "query": "logs(\"service:api status:error\").index(\"*\").rollup(\"count\").last(\"5m\") > 10"
})~";

// The ~ delimiter is needed: the query ends in count_by_status()", and a plain raw string would
// stop at that parenthesis and quote.
const char kUnsupported[] = R"~({"name": "Can connect", "type": "service check",
  "query": "\"http.can_connect\".over(\"*\").last(2).count_by_status()"})~";

// Converts one monitor twice, the second time under a new name with the same id, to show that the
// UIDs follow the id.
TEST(ConvertAlertsFormatsE2E, ProvisioningDocumentWithStableUIDs) {
  TempDir dir;
  const std::string in = dir.Write("mem.json", kTwoThresholds);
  RunResult r = RunDashlift({"convert-alerts", in, "--format", "provisioning", "--folder-title",
                             "Team: A"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "mem_grafana.yaml ")) << r.out;
  const YAML::Node doc = YAML::LoadFile(dir.File("mem_grafana.yaml"));
  EXPECT_EQ(doc["apiVersion"].as<int>(), 1);
  const YAML::Node g = doc["groups"][0];
  EXPECT_EQ(g["orgId"].as<int>(), 1);
  EXPECT_EQ(g["name"].as<std::string>(), "kubernetes");
  EXPECT_EQ(g["folder"].as<std::string>(), "Team: A");
  // One rule for each threshold, the critical one first; the indexes below rely on this order.
  ASSERT_EQ(g["rules"].size(), 2u);
  EXPECT_EQ(g["rules"][0]["title"].as<std::string>(), "High memory: \"prod\"");
  const std::string critical = g["rules"][0]["uid"].as<std::string>();
  const std::string warning = g["rules"][1]["uid"].as<std::string>();
  EXPECT_NE(critical, warning);
  // Grafana limits a UID to 40 characters.
  EXPECT_LE(critical.size(), 40u);
  // The {{node.name}} of the message becomes the label reference {{ $labels.node }}.
  EXPECT_EQ(g["rules"][0]["annotations"]["description"].as<std::string>(),
            "Memory on {{ $labels.node }}\nsecond line");

  // The same monitor id gives the same UIDs whatever its name becomes.
  std::string renamed = kTwoThresholds;
  // 11 is the length of "High memory", so just those words are replaced and the id, query and
  // thresholds stay as they were.
  renamed.replace(renamed.find("High memory"), 11, "Memory high");
  const std::string in2 = dir.Write("renamed.json", renamed);
  ASSERT_EQ(RunDashlift({"convert-alerts", in2, "--format", "provisioning"}).exit_code, 0);
  const YAML::Node doc2 = YAML::LoadFile(dir.File("renamed_grafana.yaml"));
  EXPECT_EQ(doc2["groups"][0]["rules"][0]["uid"].as<std::string>(), critical);
  // Without --folder-title the folder falls back to dashlift.
  EXPECT_EQ(doc2["groups"][0]["folder"].as<std::string>(), "dashlift");
  // The default format is untouched: no UIDs.
  ASSERT_EQ(RunDashlift({"convert-alerts", in}).exit_code, 0);
  EXPECT_FALSE(Has(Slurp(dir.File("mem_grafana.json")), "\"uid\": \"dl-")) << "api output";
}

// One monitor for each outcome: a metric query goes to a Prometheus file, a log query to a Loki
// file, and the service check to neither. The last is reported on both streams, yet the run
// succeeds.
TEST(ConvertAlertsFormatsE2E, PrometheusFilesSplitByLanguageWithoutPlaceholders) {
  TempDir dir;
  const std::string mem = dir.Write("mem.json", kTwoThresholds);
  const std::string logs = dir.Write("logs.json", kLogs);
  const std::string other = dir.Write("other.json", kUnsupported);
  RunResult r = RunDashlift(
      {"convert-alerts", mem, logs, other, "--format", "prometheus", "--with-tests"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Exists(dir.File("mem_prometheus.yaml")));
  EXPECT_TRUE(Exists(dir.File("mem_prometheus_test.yaml")));
  EXPECT_FALSE(Exists(dir.File("mem_loki.yaml")));
  EXPECT_TRUE(Exists(dir.File("logs_loki.yaml")));
  EXPECT_FALSE(Exists(dir.File("logs_prometheus.yaml")));
  EXPECT_FALSE(Exists(dir.File("other_prometheus.yaml")));
  EXPECT_TRUE(Has(r.err, other + ": left out \"Can connect\": ")) << r.err;
  EXPECT_TRUE(Has(r.out, "other_prometheus.yaml (not written)")) << r.out;

  const YAML::Node rules = YAML::LoadFile(dir.File("mem_prometheus.yaml"))["groups"][0];
  EXPECT_EQ(rules["name"].as<std::string>(), "kubernetes");
  EXPECT_EQ(rules["rules"].size(), 4u);  // a recording rule before each alert
  // Rule 0 is the recording rule, so the critical alert is at index 1 and the warning's pair
  // follows at 2 and 3.
  EXPECT_EQ(rules["rules"][1]["alert"].as<std::string>(), "High memory: \"prod\"");
  EXPECT_EQ(rules["rules"][1]["labels"]["severity"].as<std::string>(), "critical");
  const YAML::Node loki = YAML::LoadFile(dir.File("logs_loki.yaml"))["groups"][0]["rules"][0];
  EXPECT_TRUE(Has(loki["expr"].as<std::string>(), "count_over_time(")) << loki["expr"];
  EXPECT_TRUE(Has(loki["expr"].as<std::string>(), " > 10")) << loki["expr"];
  const YAML::Node test = YAML::LoadFile(dir.File("mem_prometheus_test.yaml"));
  // A bare file name, so the test file finds its rules as long as the two stay in one directory.
  EXPECT_EQ(test["rule_files"][0].as<std::string>(), "mem_prometheus.yaml");
  EXPECT_EQ(test["tests"].size(), 4u);
}

// Each case adds its flags to an otherwise valid command, so the flags alone cause the refusal.
TEST(ConvertAlertsFormatsE2E, FlagMistakesAreRefusedBeforeWriting) {
  TempDir dir;
  const std::string mem = dir.Write("mem.json", kTwoThresholds);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--format", "json"}, "unknown --format \"json\""},
      {{"--with-tests"}, "--with-tests needs --format prometheus"},
      {{"--format", "prometheus", "-o", dir.File("x.yaml")}, "--output cannot be used"},
      {{"--folder-title", "x"}, "--folder-title needs --format provisioning"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"convert-alerts", mem};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunDashlift(args);
    EXPECT_EQ(r.exit_code, 1) << c.want;
    EXPECT_TRUE(Has(r.err, c.want)) << r.err;
  }
  // The one entry is mem.json, the input itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace dashlift::testing
