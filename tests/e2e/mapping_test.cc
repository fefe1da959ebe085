// Mapping files through the real binary: `mapping show` and `mapping init`
// write files that `convert --mapping` reads back, and a bad file stops the
// run before anything is written.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

// Metrics no built-in row knows, one with a dot and one with a dash.
const char kRedisDashboard[] = R"~({
  "title": "Redis",
  "widgets": [
    {"id": 1, "definition": {"type": "timeseries", "title": "Memory",
      "requests": [{"q": "avg:acme.mem.used{env:prod} by {host}"}]}},
    {"id": 2, "definition": {"type": "query_value", "title": "Clients",
      "requests": [{"q": "sum:acme.net.clients{availability-zone:a}"}]}},
    {"id": 3, "definition": {"type": "timeseries", "title": "Evictions",
      "requests": [{"q": "sum:acme.keys.evicted{*}.as_count()"}]}}
  ]
})~";

const char kRedisMonitor[] = R"({
  "name": "Redis memory",
  "type": "query alert",
  "query": "avg(last_5m):avg:acme.mem.used{env:prod} by {host} > 1000",
  "options": {"thresholds": {"critical": 1000}}
})";

// Converts one file to stdout with the given extra flags.
RunResult ConvertToStdout(const std::string& path, bool monitor,
                          const std::vector<std::string>& flags) {
  std::vector<std::string> args = {monitor ? "convert-alerts" : "convert"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-o", "-", path});
  return RunDashlift(args);
}

// A dashboard written to stdout with each panel's display blocks (fieldConfig
// and options) taken out; the summary line after the document is kept.
std::string WithoutPanelDisplay(const std::string& out) {
  const size_t end = out.find("\n}\n");
  if (end == std::string::npos) return out;
  auto doc = json::Parse(out.substr(0, end + 2));
  if (!doc.ok() || !doc->is_object() || !doc->contains("panels")) return out;
  json::Node& panels = (*doc)["panels"];
  if (panels.is_array()) {
    for (json::Node& p : panels) {
      p.erase("fieldConfig");
      p.erase("options");
    }
  }
  return doc->dump(2) + out.substr(end + 2);
}

// A handful of corpus files (the first few of each folder), when the corpus
// is present.
std::vector<std::pair<std::string, bool>> CorpusSample(size_t per_folder) {
  std::vector<std::pair<std::string, bool>> out;
  for (const char* folder : {"dashboards", "monitors"}) {
    const fs::path dir = fs::path(CorpusDir()) / folder;
    if (!fs::is_directory(dir)) continue;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".json") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    if (files.size() > per_folder) files.resize(per_folder);
    for (const std::string& f : files) out.emplace_back(f, std::string(folder) == "monitors");
  }
  return out;
}

TEST(MappingE2E, ShowOutputChangesNoConversion) {
  TempDir dir;
  const std::string table = dir.File("builtin.yaml");
  RunResult shown = RunDashlift({"mapping", "show", "-o", table});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  ASSERT_TRUE(Exists(table));

  std::vector<std::pair<std::string, bool>> inputs = {
      {SourceDir() + "/examples/dashboard.json", false},
      {SourceDir() + "/examples/monitor.json", true},
      {dir.Write("redis.json", kRedisDashboard), false},
      {dir.Write("redis_monitor.json", kRedisMonitor), true},
  };
  for (auto& c : CorpusSample(6)) inputs.push_back(c);

  for (const auto& [path, monitor] : inputs) {
    SCOPED_TRACE(path);
    RunResult plain = ConvertToStdout(path, monitor, {});
    RunResult mapped = ConvertToStdout(path, monitor, {"--mapping", table});
    EXPECT_EQ(mapped.exit_code, plain.exit_code) << mapped.err;
    if (monitor) {
      EXPECT_EQ(mapped.out, plain.out);
    } else {
      // Any mapping file also carries the widgets' display (units, markers,
      // formats) into the panels; the conversion itself must not change.
      EXPECT_EQ(WithoutPanelDisplay(mapped.out), WithoutPanelDisplay(plain.out));
    }
  }
}

TEST(MappingE2E, InitRanksMetricsAndUneditedEqualsUnderscore) {
  TempDir dir;
  fs::create_directory(dir.File("exports"));
  const std::string dash = dir.Write("exports/redis.json", kRedisDashboard);
  const std::string mon = dir.Write("exports/redis_monitor.json", kRedisMonitor);
  // A converted output beside its input is not read back as an export.
  dir.Write("exports/old_grafana.json", R"({"panels": [], "title": "old"})");

  const std::string started = dir.File("started.yaml");
  RunResult init = RunDashlift({"mapping", "init", dir.File("exports"), "-o", started});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  const std::string text = Slurp(started);

  // acme.mem.used is used by two queries, the others by one: it comes first.
  const size_t used = text.find("acme.mem.used:");
  const size_t clients = text.find("acme.net.clients:");
  const size_t evicted = text.find("acme.keys.evicted:");
  ASSERT_NE(used, std::string::npos) << text;
  ASSERT_NE(clients, std::string::npos) << text;
  ASSERT_NE(evicted, std::string::npos) << text;
  EXPECT_LT(used, clients);
  EXPECT_LT(used, evicted);
  EXPECT_NE(text.find("acme_mem_used"), std::string::npos) << text;
  EXPECT_NE(text.find("availability-zone"), std::string::npos) << text;
  EXPECT_EQ(text.find("old_grafana"), std::string::npos) << text;
  EXPECT_NE(text.find("unmapped_metrics: todo"), std::string::npos) << text;

  const std::string underscore =
      dir.Write("underscore.yaml", "version: 1\nunmapped_metrics: underscore\n");
  for (const auto& [path, monitor] :
       std::vector<std::pair<std::string, bool>>{{dash, false}, {mon, true}}) {
    SCOPED_TRACE(path);
    RunResult with_init = ConvertToStdout(path, monitor, {"--mapping", started});
    RunResult with_underscore = ConvertToStdout(path, monitor, {"--mapping", underscore});
    RunResult plain = ConvertToStdout(path, monitor, {});
    ASSERT_EQ(with_init.exit_code, 0) << with_init.err;
    ASSERT_EQ(with_underscore.exit_code, 0) << with_underscore.err;
    EXPECT_EQ(with_init.out, with_underscore.out);
    // The fixture's metrics are unknown: the mapping has to change something.
    EXPECT_NE(with_init.out, plain.out);
    EXPECT_NE(with_init.out.find("acme_mem_used"), std::string::npos);
  }
}

// mapping init reads its inputs as convert does: the same folder expansion
// and the same test of what a document is. A legacy timeboard (graphs, no
// widgets) is surveyed as a dashboard, a Grafana document is reported and
// left out (it used to be read as a monitor without queries), and a folder
// holding no export is reported instead of passing unnoticed.
TEST(MappingE2E, InitTellsDocumentsAndFoldersAsConvertDoes) {
  TempDir dir;
  fs::create_directories(dir.File("exports/empty"));
  dir.Write("exports/timeboard.json", R"~({"title": "legacy", "graphs": [
    {"title": "Memory", "definition": {"viz": "timeseries",
      "requests": [{"q": "avg:acme.legacy.mem{*}"}]}}]})~");
  dir.Write("exports/grafana.json", R"({"panels": [], "schemaVersion": 39, "title": "g"})");
  dir.Write("exports/rules.json", R"([{"condition": "C", "data": []}])");
  const std::string started = dir.File("started.yaml");
  RunResult init = RunDashlift({"mapping", "init", dir.File("exports"),
                                dir.File("exports/empty"), "-o", started});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_NE(Slurp(started).find("acme.legacy.mem:"), std::string::npos) << Slurp(started);
  EXPECT_EQ(init.err, dir.File("exports/grafana.json") +
                          ": skipped: looks like a Grafana dashboard, not a Datadog one\n" +
                          dir.File("exports/rules.json") +
                          ": skipped: looks like Grafana alert rules, not a Datadog monitor\n" +
                          dir.File("exports/empty") + ": skipped: reading input: read " +
                          dir.File("exports/empty") + ": Is a directory\n");
  EXPECT_NE(init.out.find("from 1 files (3 skipped)"), std::string::npos) << init.out;
}

struct BadFile {
  const char* name;
  const char* content;
  const char* where;  // "<line>: <key>" as the error names them
};

class MappingBadFileE2E : public ::testing::TestWithParam<BadFile> {};

TEST_P(MappingBadFileE2E, ExitsOneNamingFileLineKeyAndWritesNothing) {
  const BadFile& c = GetParam();
  TempDir dir;
  const std::string in = dir.Write("redis.json", kRedisDashboard);
  const std::string mon = dir.Write("redis_monitor.json", kRedisMonitor);
  const std::string bad = dir.Write("bad.yaml", c.content);
  const std::string expected = "bad.yaml:" + std::string(c.where);

  RunResult dash = RunDashlift({"convert", "--mapping", bad, in});
  EXPECT_EQ(dash.exit_code, 1);
  EXPECT_NE(dash.err.find(expected), std::string::npos) << dash.err;
  EXPECT_FALSE(Exists(dir.File("redis_grafana.json")));

  RunResult alerts = RunDashlift({"convert-alerts", "--mapping", bad, mon});
  EXPECT_EQ(alerts.exit_code, 1);
  EXPECT_NE(alerts.err.find(expected), std::string::npos) << alerts.err;
  EXPECT_FALSE(Exists(dir.File("redis_monitor_grafana.json")));
}

const std::string kDeepFile = "version: 1\nmetrics: " + std::string(600, '[') + "\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, MappingBadFileE2E,
    ::testing::Values(
        BadFile{"Syntax", "version: 1\nmetrics:\n  a.b: [unclosed\n", "3: YAML"},
        BadFile{"UnknownKey", "version: 1\nmetrics:\n  a.b:\n    prometheus: x\n    promql: y\n",
                "5: metrics.a.b.promql"},
        BadFile{"WrongType", "version: 1\nmetrics:\n  a.b:\n    prometheus: x\n    count: maybe\n",
                "5: metrics.a.b.count"},
        BadFile{"EmptyPrometheus", "version: 1\nmetrics:\n  a.b:\n    prometheus: \"\"\n",
                "4: metrics.a.b.prometheus"},
        BadFile{"BadLabel", "version: 1\ntags:\n  availability-zone: \"zone-name\"\n",
                "3: tags.availability-zone"},
        BadFile{"DuplicateSection",
                "version: 1\nmetrics:\n  a.b: {prometheus: x}\ntags: {}\nmetrics:\n  c: {prometheus: y}\n",
                "5: duplicate key \"metrics\""},
        BadFile{"DuplicateRow", "version: 1\nmetrics:\n  a.b: {prometheus: x}\n  a.b: {prometheus: y}\n",
                "4: metrics: duplicate key \"a.b\""},
        BadFile{"SecondDocument", "version: 1\n---\nunmapped_metrics: underscore\n",
                "3: a second YAML document"},
        BadFile{"TooDeep", kDeepFile.c_str(), "2: YAML: nesting too deep"},
        BadFile{"MissingLastValue", "version: 1\ntags:\n  zone:", "3: tags.zone: expected a text value"}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return info.param.name; });

TEST(MappingE2E, AFileOverTheLimitIsRefusedUnread) {
  TempDir dir;
  const std::string in = dir.Write("redis.json", kRedisDashboard);
  const std::string big = dir.Write("big.yaml", "version: 1\n");
  // Sparse: nothing of it needs to be written to be too large.
  fs::resize_file(big, (size_t{16} << 20) + 1);
  RunResult r = RunDashlift({"convert", "--mapping", big, in});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Error: " + big + ": reading mapping file: read " + big +
                       ": larger than the 16 MiB limit\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(Exists(dir.File("redis_grafana.json")));
}

}  // namespace
}  // namespace dashlift::testing
