// pull run as a user runs it: the real binary against a Datadog on
// 127.0.0.1, then convert, convert-alerts and push on what it wrote.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_datadog.h"
#include "support/fake_grafana_api.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pulls dashboards and monitors from a fake Datadog over HTTP, then feeds the files to convert,
// convert-alerts and push. Objects are built from a number and a version, so a test can work out
// the exact bytes a pulled file has to hold and can change an object by serving the next version.
// The fake is created with these two keys, and the runs get the same ones. The tests that start
// runs collect the results and finish with ExpectNoKeys, which has to come last because it
// searches what has been printed and written up to then.
const char kAPIKey[] = "e2e2xol7tvy1hinrrthcuvwagmaijary";
const char kAppKey[] = "e2q5pdr9ldl6plcgpdlmlaegvxknylxldwcunfwj";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The keys go in through the environment and not as arguments. Anything in extra follows the fixed
// arguments, so a test can add flags such as -j without repeating the rest.
RunResult Pull(const FakeDatadog& dd, const std::string& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"pull", "-o", dir, "--api-url", dd.url()};
  args.insert(args.end(), extra.begin(), extra.end());
  RunOptions o;
  o.env = {{"DD_API_KEY", kAPIKey}, {"DD_APP_KEY", kAppKey}};
  return RunDashlift(args, o);
}

// Where either key shows up in what the runs printed or left under dir.
std::vector<std::string> Leaks(const std::vector<RunResult>& runs, const std::string& dir) {
  // Findings are grouped by key, the API key first, and for each key the printed output comes
  // before the files. TheKeyCheckCanFail relies on that order.
  std::vector<std::string> found;
  // Counts a file once for each key, so it is not the true number of files; the function only asks
  // whether it is zero.
  size_t files = 0;
  for (const char* key : {kAPIKey, kAppKey}) {
    for (const RunResult& r : runs) {
      if (Has(r.out, key) || Has(r.err, key)) found.push_back("output: " + r.out + r.err);
    }
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      ++files;
      if (Has(Slurp(e.path().string()), key)) found.push_back(e.path().string());
    }
  }
  // A search through no files would find no key and pass, so an empty directory counts as a
  // finding.
  if (files == 0) found.push_back("no file under " + dir);
  return found;
}

void ExpectNoKeys(const std::vector<RunResult>& runs, const std::string& dir) {
  const std::vector<std::string> leaks = Leaks(runs, dir);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(leaks.empty()) << leaks.front();
}

// The version goes into the description, so versions 1 and 2 of a board differ in their bytes
// while title and id stay the same. The line break and two spaces before template_variables would
// be lost if pull parsed and rewrote the JSON, which the byte comparison would then show.
std::string Dashboard(int i, int version) {
  const std::string id = "fl" + std::to_string(i / 1000) + "-" + std::to_string(i % 1000) + "-xyz";
  return "{\"id\":\"" + id + "\",\"title\":\"Fleet board " + std::to_string(i) +
         "\",\"layout_type\":\"ordered\",\"description\":\"v" + std::to_string(version) +
         "\",\"widgets\":[{\"id\":1,\"definition\":{\"type\":\"timeseries\",\"requests\":[{"
         "\"q\":\"avg:system.cpu.user{host:h" + std::to_string(i) + "} by {host}\","
         "\"display_type\":\"line\"}],\"title\":\"CPU\"}}],\n  \"template_variables\":[]}";
}

// Has to match the id built in Dashboard, since the fake is given both. Board 250 gives
// fl0-250-xyz.
std::string DashboardID(int i) {
  return "fl" + std::to_string(i / 1000) + "-" + std::to_string(i % 1000) + "-xyz";
}

// The version moves the threshold in the query and in the options together: version 1 gives 5,
// version 2 gives 6. Even ids are tagged team:web and odd ones team:db, which decides their
// folders later. The modified date is the same in each version, so a change cannot be found from
// it.
std::string Monitor(int id, int version) {
  return "{\"id\":" + std::to_string(id) + ",\"name\":\"Fleet monitor " + std::to_string(id) +
         "\",\"type\":\"metric alert\",\"query\":\"avg(last_5m):avg:system.load.1{env:prod} by "
         "{host} > " + std::to_string(version + 4) + "\",\"message\":\"load\",\"tags\":[\"team:" +
         (id % 2 == 0 ? "web" : "db") + "\"],\"modified\":\"2025-02-01T00:00:00Z\","
         "\"options\":{\"thresholds\":{\"critical\":" + std::to_string(version + 4) + "}}}";
}

// 300 dashboards and 1,000 monitors through paging, 429s and 5xx: nothing
// lost or duplicated, every file the bytes served; then three changes, and
// a second pull finds exactly those.
TEST(PullE2E, FleetWithFaultsThenThreeChanges) {
  FakeDatadog dd(kAPIKey, kAppKey);
  std::map<std::string, std::string> served;  // id -> bytes
  for (int i = 0; i < 300; ++i) {
    dd.PutDashboard(DashboardID(i), "Fleet board " + std::to_string(i), Dashboard(i, 1), "2025-01-01T00:00:00Z");
    // The prefixes d: and m: keep the two kinds of id apart in one map.
    served["d:" + DashboardID(i)] = Dashboard(i, 1);
  }
  // The monitors are asked for in pages of 100, so 1,000 of them fill ten pages exactly and the
  // last page is as long as the others.
  for (int id = 1; id <= 1000; ++id) {
    dd.PutMonitor(id, Monitor(id, 1));
    served["m:" + std::to_string(id)] = Monitor(id, 1);
  }
  dd.PutList(1, "Team A", {DashboardID(0), DashboardID(1)});
  dd.InjectEvery(23, 37, 0);
  // One rate limit that is really waited for.
  dd.FailPath("/api/v1/dashboard/lists/manual", 1, 429, 1);
  TempDir dir;
  const std::string out = dir.File("dd");

  RunResult first = Pull(dd, out, {"-j", "4"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "pulled 1300 new, 0 changed, 0 unchanged, 0 failed\n");
  // Makes sure the faults really happened; without them the exact counts would say nothing about
  // retries.
  EXPECT_GE(dd.Injected(), 20);
  EXPECT_EQ(dd.BadKeys(), 0);

  const json manifest = json::parse(Slurp(out + "/manifest.json"));
  ASSERT_EQ(manifest["objects"].size(), 1300u);
  std::set<std::string> ids, files;
  for (const json& o : manifest["objects"]) {
    const std::string key = (o["kind"] == "dashboard" ? "d:" : "m:") + o["id"].get<std::string>();
    // insert reports false for a value already present, so this catches an object listed twice,
    // and the next line catches two objects sharing one file.
    EXPECT_TRUE(ids.insert(key).second) << key;
    EXPECT_TRUE(files.insert(o["file"].get<std::string>()).second) << o["file"];
    // Asserted first because served[key] would quietly add an empty entry for an unknown id.
    ASSERT_EQ(served.count(key), 1u) << key;
    EXPECT_EQ(Slurp(out + "/" + o["file"].get<std::string>()), served[key]) << key;
  }
  // Counts the files on disk without the manifest, so a stray file the manifest does not list is
  // found too.
  size_t onDisk = 0;
  for (const char* sub : {"/dashboards", "/monitors"}) {
    for (const auto& e : fs::directory_iterator(out + sub)) onDisk += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(onDisk, 1300u);

  // Two boards and one monitor change, out of 1,300 objects, which leaves the 1,297 unchanged ones
  // expected below. The boards get a later date; the monitor has nothing but its new content.
  dd.PutDashboard(DashboardID(5), "Fleet board 5", Dashboard(5, 2), "2025-03-01T00:00:00Z");
  dd.PutDashboard(DashboardID(250), "Fleet board 250", Dashboard(250, 2), "2025-03-01T00:00:00Z");
  dd.PutMonitor(777, Monitor(777, 2));
  RunResult second = Pull(dd, out);
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_EQ(second.out, "pulled 0 new, 3 changed, 1297 unchanged, 0 failed\n");
  // The name is built from the title and the id, neither of which changed, so the new version
  // replaces the old file.
  EXPECT_EQ(Slurp(out + "/monitors/fleet-monitor-777--777.json"), Monitor(777, 2));

  // The pulled files are inputs as they are.
  RunResult alerts = RunDashlift({"convert-alerts", out + "/monitors/fleet-monitor-777--777.json",
                                  out + "/monitors/fleet-monitor-2--2.json", "--folders-from",
                                  out + "/manifest.json"});
  ASSERT_EQ(alerts.exit_code, 0) << alerts.err;
  const json rules = json::parse(Slurp(out + "/monitors/fleet-monitor-777--777_grafana.json"));
  // Monitor 777 is odd and tagged team:db, monitor 2 is even and tagged team:web, and their
  // folders follow those tags.
  EXPECT_EQ(rules[0]["folderUID"], "db");
  EXPECT_EQ(json::parse(Slurp(out + "/monitors/fleet-monitor-2--2_grafana.json"))[0]["folderUID"], "web");
  RunResult plain = RunDashlift({"convert-alerts", out + "/monitors/fleet-monitor-2--2.json",
                                 "-o", dir.File("plain.json")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  // Without --folders-from the same monitor gets no folder.
  EXPECT_EQ(json::parse(Slurp(dir.File("plain.json")))[0]["folderUID"], "");
  RunResult boards = RunDashlift({"convert", out + "/dashboards/fleet-board-5--fl0-5-xyz.json",
                                  "-o", dir.File("board.json")});
  ASSERT_EQ(boards.exit_code, 0) << boards.err;

  // Searches the whole temporary directory, so the converted files are covered as well as the
  // pulled ones.
  ExpectNoKeys({first, second, alerts, plain, boards}, dir.path());
}

// The check above would see a key that got through.
TEST(PullE2E, TheKeyCheckCanFail) {
  // Plants one key in a file and the other in a hand-made result, with no process run. The file
  // comes first in the findings because it holds the API key, which Leaks looks for first.
  TempDir dir;
  dir.Write("leak.txt", std::string("x") + kAPIKey);
  RunResult printed;
  printed.err = std::string("Error: ") + kAppKey;
  const std::vector<std::string> leaks = Leaks({printed}, dir.path());
  ASSERT_EQ(leaks.size(), 2u);
  EXPECT_TRUE(Has(leaks[0], "leak.txt")) << leaks[0];
  EXPECT_TRUE(Has(leaks[1], "output: Error: ")) << leaks[1];
}

TEST(PullE2E, RefusalsSayWhatIsMissing) {
  FakeDatadog dd(kAPIKey, kAppKey);
  dd.PutDashboard("aaa-bbb-ccc", "One", "{\"title\":\"One\",\"widgets\":[]}", "1");
  dd.PutMonitor(1, Monitor(1, 1));
  // The dashboard is still served, so the run has one success and one failure: the whole refused
  // monitor listing counts as a single failure.
  dd.ForbidMonitors();
  TempDir dir;
  RunResult r = Pull(dd, dir.File("dd"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "pulled 1 new, 0 changed, 0 unchanged, 1 failed\n");
  EXPECT_TRUE(Has(r.err, "monitors: GET /api/v1/monitor?page=0&page_size=100: 403 Forbidden: "
                         "the application key lacks the monitors_read permission"))
      << r.err;

  // A wrong application key: Datadog answers 403 to everything.
  RunOptions o;
  // This key is not one that ExpectNoKeys looks for, so it gets its own check below.
  o.env = {{"DD_API_KEY", kAPIKey}, {"DD_APP_KEY", "wrong0app0key0000000000000"}};
  RunResult wrong = RunDashlift({"pull", "-o", dir.File("w"), "--api-url", dd.url(), "--dashboards"}, o);
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_TRUE(Has(wrong.err, "lacks the dashboards_read permission")) << wrong.err;
  EXPECT_FALSE(Has(wrong.err, "wrong0app0key"));

  RunOptions none;
  // Removes keys that the environment of the test run itself may hold, which would otherwise hide
  // the error.
  none.unset_env = {"DD_API_KEY", "DD_APP_KEY"};
  RunResult missing = RunDashlift({"pull", "-o", dir.File("n"), "--api-url", dd.url()}, none);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(Has(missing.err, "no Datadog API key: set DD_API_KEY or --api-key")) << missing.err;
  // The keys are passed as flags here, so the final search also covers errors from a run that got
  // them on its command line.
  RunResult site = RunDashlift({"pull", "--site", "example.com", "--api-key", kAPIKey, "--app-key", kAppKey});
  EXPECT_EQ(site.exit_code, 1);
  EXPECT_TRUE(Has(site.err, "unknown --site \"example.com\"")) << site.err;
  // The search needs at least one file under the directory; the dashboard pulled by the first run
  // provides it.
  ExpectNoKeys({r, wrong, missing, site}, dir.path());
}

// Corpus dashboards served by the fake, pulled, converted into folders by
// their dashboard lists, and pushed into those folders.
TEST(PullE2E, CorpusPullConvertPushKeepsTheLists) {
  std::vector<fs::path> corpus = AcceptedCorpusFiles("dashboards");
  if (corpus.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();
  // Grafana holds one dashboard of a title per folder; the corpus repeats a few.
  std::set<std::string> titles;
  // Keeps the first dashboard of each title and drops later ones. The set is captured by
  // reference, so it remembers titles from one call to the next, and a missing title counts as an
  // empty one.
  std::erase_if(corpus, [&](const fs::path& p) {
    return !titles.insert(json::parse(Slurp(p.string())).value("title", "")).second;
  });
  FakeDatadog dd(kAPIKey, kAppKey);
  std::map<std::string, std::string> bytes;
  std::vector<std::string> ids;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string body = Slurp(corpus[i].string());
    const json doc = json::parse(body);
    const std::string id = "cor-" + std::to_string(1000 + i) + "-dl";
    dd.PutDashboard(id, doc.value("title", ""), body, "2025-01-01T00:00:00Z");
    bytes[id] = body;
    ids.push_back(id);
  }
  // The lists use the first four ids, so the corpus has to hold at least four different titles.
  // The third dashboard is in both lists on purpose, to show which folder it gets.
  dd.PutList(1, "Team A / Prod", {ids[0], ids[1], ids[2]});
  dd.PutList(2, "Team B", {ids[2], ids[3]});
  dd.InjectEvery(29, 31, 0);
  TempDir dir;
  const std::string out = dir.File("dd");
  RunResult pulled = Pull(dd, out, {"--dashboards"});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "pulled " + std::to_string(corpus.size()) + " new, 0 changed, 0 unchanged, 0 failed\n");
  const json manifest = json::parse(Slurp(out + "/manifest.json"));
  std::map<std::string, std::string> fileOf;
  for (const json& o : manifest["objects"]) {
    fileOf[o["id"]] = out + "/" + o["file"].get<std::string>();
    EXPECT_EQ(Slurp(fileOf[o["id"]]), bytes[o["id"]]) << o["id"];
    if (o["id"] == ids[2]) {
      // The manifest keeps both lists, although the dashboard ends up in one folder.
      EXPECT_EQ(o["lists"], json({"Team A / Prod", "Team B"}));
    }
  }
  // Asserted before the lookups below, where fileOf[...] would give an empty path for a missing
  // id.
  ASSERT_EQ(fileOf.size(), corpus.size());

  RunResult prov = RunDashlift({"convert", out + "/dashboards", "--provisioning", dir.File("prov"),
                                "--folders-from", out + "/manifest.json"});
  ASSERT_EQ(prov.exit_code, 0) << prov.err;
  // One folder for each list, and dashlift for the dashboards in no list.
  EXPECT_TRUE(Has(prov.out, "dashboards in 3 folders")) << prov.out;
  const std::string yaml = Slurp(dir.File("prov/dashboards.yaml"));
  EXPECT_TRUE(Has(yaml, "folder: \"Team A / Prod\"")) << yaml;
  EXPECT_TRUE(Has(yaml, "folder: \"Team B\"")) << yaml;
  EXPECT_TRUE(Has(yaml, "folder: \"dashlift\"")) << yaml;
  const std::string stem0 = fs::path(fileOf[ids[0]]).stem().string();
  // The list title "Team A / Prod" becomes the directory name team-a-prod, while the provider file
  // keeps the title as it is.
  EXPECT_TRUE(Exists(dir.File("prov/dashboards/team-a-prod/" + stem0 + "_grafana.json")));
  const std::string stem3 = fs::path(fileOf[ids[3]]).stem().string();
  EXPECT_TRUE(Exists(dir.File("prov/dashboards/team-b/" + stem3 + "_grafana.json")));

  // The provisioning run wrote under prov. This one puts the _grafana.json files beside the pulled
  // ones, in the directory that push is given.
  RunResult conv = RunDashlift({"convert", out + "/dashboards", "--keep-going"});
  ASSERT_EQ(conv.exit_code, 0) << conv.err;
  FakeGrafanaAPI g("admin", "e2e-pull-push-pass");
  RunOptions po;
  po.env = {{"DASHLIFT_GRAFANA_PASSWORD", "e2e-pull-push-pass"}};
  RunResult pushed = RunDashlift({"push", out + "/dashboards", "--grafana", g.url(), "--user", "admin",
                                  "--folders-from", out + "/manifest.json"},
                                 po);
  ASSERT_EQ(pushed.exit_code, 0) << pushed.out << pushed.err;
  EXPECT_TRUE(Has(pushed.out, "created   folder    team-a-prod  Team A / Prod\n")) << pushed.out;
  EXPECT_TRUE(Has(pushed.out, "created   folder    team-b  Team B\n")) << pushed.out;
  EXPECT_EQ(g.DashboardCount(), corpus.size());
  EXPECT_TRUE(g.Complaints().empty()) << g.Complaints()[0];
  std::map<std::string, size_t> perFolder;
  for (const std::string& id : ids) {
    // Drops .json from the pulled file's path and adds _grafana.json, then uses the uid in that
    // converted file to ask the fake Grafana which folder it was put in.
    const json held = json::parse(Slurp(fs::path(fileOf[id]).replace_extension("").string() + "_grafana.json"));
    perFolder[g.Dashboard(held["uid"])["meta"]["folderUid"]]++;
  }
  // The first three ids are here, including the one in both lists, which goes to the first list's
  // folder. That leaves one for team-b and all but four of the corpus for dashlift.
  EXPECT_EQ(perFolder["team-a-prod"], 3u);
  EXPECT_EQ(perFolder["team-b"], 1u);
  EXPECT_EQ(perFolder["dashlift"], corpus.size() - 4);
  ExpectNoKeys({pulled, prov, conv, pushed}, dir.path());
}

}  // namespace
}  // namespace dashlift::testing
