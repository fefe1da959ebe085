// push run as a user runs it: real converted files, the real binary and a
// Grafana that keeps what it is sent.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_grafana.h"
#include "support/fake_grafana_api.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUser = "admin";
// ExpectNoSecret searches output and files for this password and the token below as plain
// substrings, so both must be strings that cannot turn up there by chance.
constexpr const char* kPass = "e2e-push-secret";
constexpr const char* kToken = "glsa_e2e-push-token";

// The two thresholds matter to the counts below: this one monitor converts to two alert rules, one
// for critical at 1000 and one for warning at 800, the latter titled "High memory (warning)".
const char kMonitor[] = R"({
  "id": 7, "name": "High memory", "type": "query alert",
  "query": "avg(last_5m):avg:kubernetes.memory.usage{cluster:prod} by {node} > 1000",
  "tags": ["integration:kubernetes"],
  "options": {"thresholds": {"critical": 1000, "warning": 800}}
})";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// A folder holding two Datadog exports and their conversions, as convert
// and convert-alerts leave them.
void Convert(const TempDir& dir) {
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("board.json"));
  dir.Write("mem.json", kMonitor);
  // ASSERT macros need a function that returns void, and a failure here leaves Convert but not the
  // test that called it.
  ASSERT_EQ(RunDashlift({"convert", dir.File("board.json")}).exit_code, 0);
  ASSERT_EQ(RunDashlift({"convert-alerts", dir.File("mem.json")}).exit_code, 0);
}

// Runs push on the whole folder with basic credentials. The options are taken by value, so the
// changes made here stay out of the caller's copy.
RunResult Push(const FakeGrafanaAPI& g, const TempDir& dir, std::vector<std::string> extra = {},
               RunOptions opts = {}) {
  std::vector<std::string> args = {"push", dir.path(), "--grafana", g.url(), "--user", kUser};
  args.insert(args.end(), extra.begin(), extra.end());
  // The password is filled in only when the caller set no variables at all; a caller that passes
  // any must include the password itself.
  if (opts.env.empty()) opts.env["DASHLIFT_GRAFANA_PASSWORD"] = kPass;
  // A token inherited from the developer's shell would be used in place of the user and password,
  // so it is removed from the child's environment.
  opts.unset_env.push_back("DASHLIFT_GRAFANA_TOKEN");
  return RunDashlift(args, opts);
}

// Looks for both secrets whichever one the run used, in the two streams and in the files at any
// depth under dir, so a credential saved beside the conversions is caught too.
void ExpectNoSecret(const RunResult& r, const TempDir& dir) {
  for (const char* secret : {kPass, kToken}) {
    EXPECT_FALSE(Has(r.out, secret)) << r.out;
    EXPECT_FALSE(Has(r.err, secret)) << r.err;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_FALSE(Has(Slurp(e.path().string()), secret)) << e.path();
    }
  }
}

TEST(PushE2E, CreatesThenUnchangedThenUpdatesAndDryRunWritesNothing) {
  TempDir dir;
  Convert(dir);
  FakeGrafanaAPI g(kUser, kPass);

  RunResult first = Push(g, dir);
  EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(Has(first.out, "created   folder    dashlift  dashlift\n")) << first.out;
  EXPECT_TRUE(Has(first.out,
                  "created   dashboard web-team-kubernetes-overview  Web Team / Kubernetes Overview\n"))
      << first.out;
  // Four objects: the folder, the dashboard and the two rules made from the monitor's thresholds.
  EXPECT_TRUE(Has(first.out, "total: 4 created, 0 updated, 0 unchanged, 0 failed\n")) << first.out;
  // The Datadog exports beside the conversions are passed over, and said so.
  EXPECT_TRUE(Has(first.err, "skipped " + dir.File("board.json"))) << first.err;
  EXPECT_TRUE(Has(first.err, "skipped " + dir.File("mem.json"))) << first.err;
  EXPECT_EQ(g.DashboardCount(), 1u);
  EXPECT_EQ(g.RuleCount(), 2u);
  // The streamed message is evaluated only when the check fails, so element 0 is read only if
  // there is a complaint.
  EXPECT_TRUE(g.Complaints().empty()) << g.Complaints()[0];
  ExpectNoSecret(first, dir);

  // Same files against the same fake, which still holds the first push: the objects must be
  // recognised as equal and not written again.
  RunResult second = Push(g, dir);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(Has(second.out, "total: 0 created, 0 updated, 4 unchanged, 0 failed\n"))
      << second.out;

  // A changed conversion updates the one dashboard it holds.
  const std::string converted = dir.File("board_grafana.json");
  // Only the description changes. The UID stays, so push must find the stored dashboard and update
  // it instead of adding a second.
  json dash = json::parse(Slurp(converted));
  dash["description"] = "changed";
  dir.Write("board_grafana.json", dash.dump(2));
  // The fake goes on recording across runs, so the dry run is judged by the count not growing, not
  // by it being zero.
  const size_t writesBefore = g.Writes().size();
  RunResult dry = Push(g, dir, {"--dry-run"});
  EXPECT_EQ(dry.exit_code, 0);
  EXPECT_TRUE(Has(dry.out, "updated   dashboard web-team-kubernetes-overview"));
  EXPECT_TRUE(Has(dry.out, "(dry run: nothing written)")) << dry.out;
  EXPECT_EQ(g.Writes().size(), writesBefore);

  // Also confirms the dry run from the other side: had it saved the new description, this push
  // would report 4 unchanged instead of 1 updated.
  RunResult third = Push(g, dir);
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_TRUE(Has(third.out, "total: 0 created, 1 updated, 3 unchanged, 0 failed\n")) << third.out;
  EXPECT_EQ(g.Dashboard("web-team-kubernetes-overview")["dashboard"]["description"], "changed");
  EXPECT_EQ(g.RuleCount(), 2u);
}

TEST(PushE2E, OneRefusedObjectLeavesTheOthersWrittenAndExitsOne) {
  TempDir dir;
  Convert(dir);
  FakeGrafanaAPI g(kUser, kPass);
  g.AddToken(kToken, true);
  g.RefuseTitle("High memory (warning)", 400, "invalid alert rule: data source not found");
  RunOptions opts;
  opts.env["DASHLIFT_GRAFANA_TOKEN"] = kToken;
  // Set beside the valid token to show that the token wins: falling back to the password would
  // fail the Authorization check below.
  opts.env["DASHLIFT_GRAFANA_PASSWORD"] = "wrong-password";
  // Built by hand because Push would remove the token variable and add --user.
  std::vector<std::string> args = {"push", dir.File("mem_grafana.json"),
                                   dir.File("board_grafana.json"), "--grafana", g.url()};
  RunResult r = RunDashlift(args, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.out, "High memory (warning)  (" + dir.File("mem_grafana.json") +
                             ": Grafana 400: invalid alert rule: data source not found)\n"))
      << r.out;
  // The folder, the dashboard and the critical rule are created; only the warning rule is refused,
  // which leaves one rule in the fake.
  EXPECT_TRUE(Has(r.out, "total: 3 created, 0 updated, 0 unchanged, 1 failed\n")) << r.out;
  EXPECT_TRUE(Has(r.err, "Error: 1 of 4 objects failed")) << r.err;
  EXPECT_EQ(g.DashboardCount(), 1u);
  EXPECT_EQ(g.RuleCount(), 1u);
  for (const auto& req : g.Requests()) EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kToken);
  ExpectNoSecret(r, dir);
}

TEST(PushE2E, InputsThatAreNotConversionsFailBeforeAnyRequest) {
  TempDir dir;
  FakeGrafanaAPI g(kUser, kPass);
  dir.Write("monitor.json", kMonitor);
  // Named directly, a file that is no conversion is an error, whereas the same kind of file found
  // inside a pushed folder is merely skipped.
  RunResult r = RunDashlift({"push", dir.File("monitor.json"), "--grafana", g.url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Error: " + dir.File("monitor.json") +
                             ": not a Grafana dashboard or an array of alert rules\n"))
      << r.err;
  RunResult missing = RunDashlift({"push", dir.File("absent.json"), "--grafana", g.url()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(Has(missing.err, "absent.json")) << missing.err;
  // Checked after both runs: inputs are read and judged before even a GET is sent.
  EXPECT_TRUE(g.Requests().empty());
}

// A Grafana that holds nothing and answers every write with reply.
RunResult PushToAnswering(const TempDir& dir, const FakeServer& grafana) {
  // The options are positional: variables to set come second and variables to remove third, so an
  // inherited token cannot replace the password.
  return RunDashlift({"push", dir.File("mem_grafana.json"), dir.File("board_grafana.json"),
                      "--grafana", grafana.url(), "--user", kUser},
                     RunOptions{"", {{"DASHLIFT_GRAFANA_PASSWORD", kPass}}, {"DASHLIFT_GRAFANA_TOKEN"}, ""});
}

TEST(PushE2E, AWriteRedirectedElsewhereIsAFailureNamingTheTarget) {
  TempDir dir;
  Convert(dir);
  // Where the redirect points: it answers as a Grafana would, so a write
  // that went on there, or was turned into a GET, would look saved.
  FakeGrafanaAPI elsewhere(kUser, kPass);
  // The handler holds elsewhere by reference, so elsewhere is declared first and outlives this
  // server.
  FakeServer grafana([&](const RecordedRequest& r) {
    // Lookups find nothing, which makes push go on to create the objects and so reach the
    // redirect.
    if (r.method == "GET") return Reply{404, R"({"message": "not found"})"};
    return Reply{302, "", "text/html", {{"Location", elsewhere.url() + r.path}}};
  });
  RunResult r = PushToAnswering(dir, grafana);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "total: 0 created, 0 updated, 0 unchanged, 4 failed\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "failed    dashboard web-team-kubernetes-overview  Web Team / Kubernetes "
                         "Overview  (" + dir.File("board_grafana.json") +
                             ": Grafana 302: redirected to \"" + elsewhere.url() +
                             "/api/dashboards/db\"; writes do not follow redirects, nothing was "
                             "written)\n"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "Grafana 302: redirected to \"" + elsewhere.url() +
                             "/api/v1/provisioning/alert-rules\""))
      << r.out;
  EXPECT_TRUE(Has(r.err, "Error: 4 of 4 objects failed")) << r.err;
  // Empty means that neither the original write nor a GET made from it followed the Location
  // header.
  EXPECT_TRUE(elsewhere.Requests().empty());
  ExpectNoSecret(r, dir);
}

TEST(PushE2E, AnAnswerThatIsNotGrafanasJSONIsAFailureShowingWhatCame) {
  TempDir dir;
  Convert(dir);
  // As a proxy's sign-in page would answer.
  FakeServer grafana([](const RecordedRequest& r) {
    if (r.method == "GET") return Reply{404, R"({"message": "not found"})"};
    // The part before the dots is 34 bytes, counting CR, LF and ESC as one each; with 400 dots and
    // the 7 of the closing tag the body is 441 bytes.
    return Reply{200, "<html>\r\n<title>Sign in</title>\x1b[2J" + std::string(400, '.') + "</html>",
                 "text/html"};
  });
  RunResult r = PushToAnswering(dir, grafana);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "total: 0 created, 0 updated, 0 unchanged, 4 failed\n")) << r.out;
  // The excerpt is cut at 200 bytes of the raw body, before escaping: 34 bytes of markup, then 166
  // dots. In the raw literals the \r, \n and \x1b are visible backslash text, as push should print
  // them.
  const std::string shown =
      R"(Grafana 200, but the answer is not the saved object's JSON (no "uid"): )"
      R"("<html>\r\n<title>Sign in</title>\x1b[2J)" + std::string(200 - 34, '.') +
      "\" (441 bytes))\n";
  // The folder's line carries no file path before the reason, while the dashboard's line does.
  EXPECT_TRUE(Has(r.out, "failed    folder    dashlift  dashlift  (" + shown)) << r.out;
  EXPECT_TRUE(Has(r.out, dir.File("board_grafana.json") + ": " + shown)) << r.out;
  // Here \x1b is the real ESC byte, unlike the escaped text expected above.
  EXPECT_FALSE(Has(r.out, "\x1b")) << r.out;
}

}  // namespace
}  // namespace dashlift::testing
