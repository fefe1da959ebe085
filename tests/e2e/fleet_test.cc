// Converting a fleet: folders as inputs, going on past bad files, several
// files at a time, and the migration report (rendered in headless Chromium
// when it is installed). Runs that are about threads force their -j, so that
// they run on threads on a host of few cores too.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

const char kBoard[] =
    R"({"title": "B", "widgets": [{"definition": {"type": "timeseries", "title": "cpu",
        "requests": [{"q": "avg:system.cpu.user{*}"}, {"q": "avg:nosuch.metric.here{*}"}]}},
        {"definition": {"type": "hostmap", "title": "hosts"}}]})";
const char kBad[] = R"({"title": "Bad", "widgets": [)";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Temporary files a run left behind under dir (outputs are written to one
// beside their destination and renamed into place).
std::vector<std::string> LeftoverTemporaries(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) {
      found.push_back(e.path().string());
    }
  }
  return found;
}

// a.json, sub/b.json, sub/deeper/c.json, a bad z.json, plus files a walk
// must leave alone: an earlier output, a text file.
void MakeTree(const TempDir& dir) {
  fs::create_directories(dir.File("in/sub/deeper"));
  dir.Write("in/a.json", kBoard);
  dir.Write("in/sub/b.json", kBoard);
  dir.Write("in/sub/deeper/c.json", kBoard);
  dir.Write("in/m_bad.json", kBad);
  dir.Write("in/old_grafana.json", "not json at all");
  dir.Write("in/notes.txt", "x");
}

TEST(FleetE2E, FolderWalkSortedSkippingOutputs) {
  TempDir dir;
  MakeTree(dir);
  fs::remove(dir.File("in/m_bad.json"));
  RunResult r = RunDashlift({"convert", dir.File("in")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Byte order of the paths: "a.json" < "sub/b.json" < "sub/deeper/c.json".
  const size_t a = r.out.find("a_grafana.json"), b = r.out.find("b_grafana.json"),
               c = r.out.find("c_grafana.json");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_FALSE(Has(r.out, "old_grafana_grafana"));
  EXPECT_TRUE(Exists(dir.File("in/sub/deeper/c_grafana.json")));
}

TEST(FleetE2E, WithoutKeepGoingTheFirstFailureEndsTheRun) {
  TempDir dir;
  MakeTree(dir);
  RunResult r = RunDashlift({"convert", "-j", "2", "--force-jobs", dir.File("in")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "m_bad.json: parsing Datadog JSON")) << r.err;
  EXPECT_TRUE(Exists(dir.File("in/a_grafana.json")));
  // Files after the bad one (in input order) are not written, with -j 2 too,
  // though workers may have converted them already.
  EXPECT_FALSE(Exists(dir.File("in/sub/b_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("in/sub/deeper/c_grafana.json")));
  EXPECT_TRUE(LeftoverTemporaries(dir.File("in")).empty());
}

TEST(FleetE2E, KeepGoingConvertsTheRestAndFailsAtTheEnd) {
  TempDir dir;
  MakeTree(dir);
  RunResult r = RunDashlift(
      {"convert", "-k", "-j", "2", "--force-jobs", dir.File("in"), dir.File("missing.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, dir.File("in/m_bad.json") + ": parsing Datadog JSON")) << r.err;
  EXPECT_TRUE(Has(r.err, dir.File("missing.json") + ": reading input")) << r.err;
  EXPECT_TRUE(Has(r.err, "2 of 5 inputs failed")) << r.err;
  EXPECT_TRUE(Exists(dir.File("in/sub/deeper/c_grafana.json")));
  EXPECT_TRUE(LeftoverTemporaries(dir.File("in")).empty());
}

// A document of several MiB is written to its file in pieces as it is made;
// the file must hold exactly what standard output gets whole.
TEST(FleetE2E, BigDashboardFileEqualsStandardOutput) {
  TempDir dir;
  std::string board = R"({"title": "Big", "widgets": [)";
  for (int i = 0; i < 4000; ++i) {
    if (i > 0) board += ",";
    board += R"({"definition": {"type": "timeseries", "title": "cpu )" + std::to_string(i) +
             R"(", "requests": [{"q": "avg:system.cpu.user{host:h)" + std::to_string(i) +
             R"(} by {pod_name}"}]}})";
  }
  board += "]}";
  const std::string in = dir.Write("big.json", board);
  RunResult file = RunDashlift({"convert", in});
  ASSERT_EQ(file.exit_code, 0) << file.err;
  RunResult piped = RunDashlift({"convert", "-o", "-", in});
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  const std::string written = Slurp(dir.File("big_grafana.json"));
  EXPECT_GT(written.size(), size_t{2} << 20);
  EXPECT_EQ(written + "\n", piped.out.substr(0, written.size() + 1));
}

TEST(FleetE2E, ParallelRunsMatchOneByOneRuns) {
  const fs::path corpus = fs::path(CorpusDir()) / "dashboards";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "corpus absent";
  TempDir one, many;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(corpus)) {
    if (e.path().extension() != ".json") continue;
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  names.resize(std::min<size_t>(names.size(), 40));
  fs::create_directories(many.File("d"));
  std::string expectedOut;
  for (const std::string& n : names) {
    fs::copy_file(corpus / n, one.File(n));
    fs::copy_file(corpus / n, many.File("d/" + n));
    RunResult r = RunDashlift({"convert", one.File(n)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expectedOut += r.out;
  }
  RunResult r = RunDashlift({"convert", "-j", "3", "--force-jobs", many.File("d")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expectedOut);
  for (const std::string& n : names) {
    const std::string out = n.substr(0, n.size() - 5) + "_grafana.json";
    EXPECT_EQ(Slurp(many.File("d/" + out)), Slurp(one.File(out))) << n;
  }
}

// -j is cut to the cores the process may run on (here one, by its affinity
// mask) with a note, unless --force-jobs; the outputs are the same either way.
TEST(FleetE2E, JobsAboveTheCoresAreCutUnlessForced) {
  if (!fs::exists("/usr/bin/taskset")) GTEST_SKIP() << "taskset absent";
  TempDir dir;
  std::vector<std::string> inputs;
  for (const char* name : {"a.json", "b.json", "c.json", "d.json"}) {
    inputs.push_back(dir.Write(name, kBoard));
  }
  auto onOneCore = [&](std::vector<std::string> flags) {
    std::vector<std::string> args = {"-c", "0", DashliftBin(), "convert"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), inputs.begin(), inputs.end());
    return testing::Run("/usr/bin/taskset", args);
  };
  auto outputs = [&] {
    std::string all;
    for (const char* out : {"a_grafana.json", "b_grafana.json", "c_grafana.json", "d_grafana.json"}) {
      all += Slurp(dir.File(out));
    }
    return all;
  };
  const RunResult one = onOneCore({});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  const std::string want = outputs();
  ASSERT_FALSE(want.empty());

  const RunResult cut = onOneCore({"-j", "3"});
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  // The note comes first, before the lines of the files (their UIDs clash).
  EXPECT_EQ(cut.err,
            "-j 3: only 1 core here, converting 1 file at a time (--force-jobs runs 3)\n" + one.err);
  EXPECT_EQ(cut.out, one.out);
  EXPECT_EQ(outputs(), want);

  const RunResult forced = onOneCore({"-j", "3", "--force-jobs"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_EQ(forced.err, one.err);
  EXPECT_EQ(forced.out, one.out);
  EXPECT_EQ(outputs(), want);

  // No more jobs than files: nothing to cut.
  const RunResult few =
      testing::Run("/usr/bin/taskset", {"-c", "0", DashliftBin(), "convert", "-j", "8", inputs[0]});
  EXPECT_EQ(few.exit_code, 0) << few.err;
  EXPECT_FALSE(Has(few.err, "core")) << few.err;

  const RunResult alone = RunDashlift({"convert", "--force-jobs", inputs[0]});
  EXPECT_EQ(alone.exit_code, 1);
  EXPECT_TRUE(Has(alone.err, "--force-jobs needs --jobs above 1")) << alone.err;
  const RunResult alerts = RunDashlift({"convert-alerts", "--force-jobs", inputs[0]});
  EXPECT_TRUE(Has(alerts.err, "--force-jobs needs --jobs above 1")) << alerts.err;
}

TEST(FleetE2E, ReportFormats) {
  TempDir dir;
  MakeTree(dir);
  for (const char* ext : {"md", "json", "html"}) {
    const std::string report = dir.File(std::string("r.") + ext);
    RunResult r = RunDashlift({"convert", "-k", dir.File("in"), "--report", report});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string text = Slurp(report);
    EXPECT_TRUE(Has(text, "m_bad.json")) << ext;
    EXPECT_TRUE(Has(text, "nosuch.metric.here")) << ext;
    EXPECT_TRUE(Has(text, "hostmap")) << ext;
  }
  const nlohmann::json j = nlohmann::json::parse(Slurp(dir.File("r.json")));
  EXPECT_EQ(j["totals"]["files"], 4);
  EXPECT_EQ(j["totals"]["failed_files"], 1);
  EXPECT_EQ(j["totals"]["targets"], 6);
  EXPECT_EQ(j["unmapped_metrics"][0]["metric"], "nosuch.metric.here");
  EXPECT_EQ(j["unmapped_metrics"][0]["blocked"], 3);

  // An unknown report format fails before anything is converted.
  const std::string fresh = dir.Write("fresh.json", kBoard);
  RunResult bad = RunDashlift({"convert", fresh, "--report", dir.File("r.txt")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(Has(bad.err, "unknown format")) << bad.err;
  EXPECT_FALSE(Exists(dir.File("fresh_grafana.json")));
}

// A metric that blocks a formula blocks that target too: the report counts
// it once per target it blocks, not under "formula".
TEST(FleetE2E, ReportCountsAMetricInEveryTargetItBlocks) {
  TempDir dir;
  const std::string board = dir.Write("board.json", R"({"title": "Acme", "layout_type": "ordered",
      "widgets": [
        {"definition": {"type": "timeseries", "title": "plain",
          "requests": [{"q": "avg:acme.req.errors{*}"}]}},
        {"definition": {"type": "timeseries", "title": "formula",
          "requests": [{"response_format": "timeseries",
            "queries": [{"data_source": "metrics", "name": "query1",
                         "query": "avg:acme.req.errors{*}"}],
            "formulas": [{"formula": "query1 * 2"}]}]}}]})");
  RunResult r = RunDashlift({"convert", board, "--report", dir.File("r.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(Slurp(dir.File("r.json")));
  ASSERT_EQ(j["unmapped_metrics"].size(), 1u) << j.dump();
  EXPECT_EQ(j["unmapped_metrics"][0]["metric"], "acme.req.errors");
  EXPECT_EQ(j["unmapped_metrics"][0]["blocked"], 2);
  EXPECT_FALSE(Has(j.dump(), "\"formula\"")) << j.dump();
}

// The report reads what the conversion knows, never the written text: a
// panel its author titled "TODO: ..." is no unsupported widget, and a '#' in
// a tag value makes no TODO.
TEST(FleetE2E, ReportReadsOutcomesNotText) {
  TempDir dir;
  const std::string board = dir.Write("board.json", R"j({"title": "Acme", "layout_type": "ordered",
      "widgets": [
        {"definition": {"type": "timeseries", "title": "TODO: tidy — pods",
          "requests": [{"q": "diff(sum:kubernetes.pods.running{env:a#b})"}]}},
        {"definition": {"type": "timeseries", "title": "later",
          "requests": [{"q": "forecast(avg:kubernetes.memory.usage{*}, 'linear', 1)"}]}},
        {"definition": {"type": "hostmap", "title": "hosts"}}]})j");
  RunResult r = RunDashlift({"convert", board, "--report", dir.File("r.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(Slurp(dir.File("r.json")));
  EXPECT_EQ(j["totals"]["todos"], 1) << j.dump();
  EXPECT_EQ(j["todo_reasons"], nlohmann::json::parse(R"([{"reason": "forecast", "count": 1}])"))
      << j.dump();
  EXPECT_EQ(j["unsupported_types"], nlohmann::json::parse(R"([{"type": "hostmap", "count": 1}])"))
      << j.dump();

  // A monitor type is counted as it is, quotes and all.
  fs::create_directories(dir.File("m"));
  dir.Write("m/odd.json", R"({"name": "Odd", "type": "odd \"kind\" has no", "query": "x"})");
  r = RunDashlift({"convert-alerts", dir.File("m"), "--report", dir.File("a.json")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json a = nlohmann::json::parse(Slurp(dir.File("a.json")));
  EXPECT_EQ(a["unsupported_types"], nlohmann::json::parse(R"([{"type": "odd \"kind\" has no", "count": 1}])"))
      << a.dump();
  EXPECT_EQ(a["todo_reasons"], nlohmann::json::parse(R"([{"reason": "monitor type", "count": 1}])"))
      << a.dump();
}

TEST(FleetE2E, AlertsKeepGoingAndReport) {
  TempDir dir;
  fs::create_directories(dir.File("m"));
  dir.Write("m/ok.json", R"({"name": "High CPU", "type": "query alert",
      "query": "avg(last_5m):avg:system.cpu.user{*} > 90",
      "options": {"thresholds": {"critical": 90}}})");
  dir.Write("m/svc.json", R"({"name": "Svc", "type": "service check", "query": "x"})");
  dir.Write("m/bad.json", "{");
  RunResult r = RunDashlift(
      {"convert-alerts", "-k", "-j", "2", dir.File("m"), "--report", dir.File("r.json")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "bad.json: parsing Datadog JSON")) << r.err;
  EXPECT_TRUE(Exists(dir.File("m/ok_grafana.json")));
  const nlohmann::json j = nlohmann::json::parse(Slurp(dir.File("r.json")));
  EXPECT_EQ(j["totals"]["failed_files"], 1);
  EXPECT_EQ(j["unsupported_types"][0]["type"], "service check");

  // Without -k nothing is written when one file fails, as before.
  fs::remove(dir.File("m/ok_grafana.json"));
  fs::remove(dir.File("m/svc_grafana.json"));
  r = RunDashlift({"convert-alerts", "-j", "2", dir.File("m"), "--report", dir.File("r.md")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(Exists(dir.File("m/ok_grafana.json")));
}

// The HTML report of the examples, loaded in headless Chromium: no console
// error, and the totals on the page.
TEST(FleetE2E, HtmlReportRendersInChromium) {
  const std::string chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium absent";
  TempDir dir;
  fs::create_directories(dir.File("ex"));
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("ex/dashboard.json"));
  const std::string report = dir.File("report.html");
  RunResult r = RunDashlift({"convert", dir.File("ex"), "--report", report});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string html = Slurp(report);
  EXPECT_FALSE(Has(html, "<script"));
  EXPECT_FALSE(Has(html, "http://"));
  EXPECT_FALSE(Has(html, "https://"));
  RunResult c = testing::Run(chromium, {"--headless", "--no-sandbox", "--disable-gpu",
                                 "--user-data-dir=" + dir.File("profile"),
                                 "--enable-logging=stderr", "--v=0", "--dump-dom",
                                 "file://" + report});
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_TRUE(Has(c.out, "id=\"total-files\"><b>1</b>files")) << c.out.substr(0, 2000);
  EXPECT_TRUE(Has(c.out, "id=\"total-panels\"><b>8</b>panels")) << c.out.substr(0, 2000);
  EXPECT_FALSE(Has(c.err, "CONSOLE")) << c.err;
  EXPECT_FALSE(Has(c.err, "Uncaught")) << c.err;
}

}  // namespace
}  // namespace dashlift::testing
