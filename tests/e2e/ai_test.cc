// AI repair through the real binary, against a fake of the vendors' services
// reached through ANTHROPIC_BASE_URL and friends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/fake_ai.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

// Four targets: an unmapped metric, a well-mapped one, a check-status TODO
// and a formula over an unmapped metric (never sent).
const char kBoard[] = R"({
  "title": "AI board",
  "widgets": [
    {"definition": {"type": "timeseries", "title": "Custom",
                    "requests": [{"q": "avg:custom.thing{*}"},
                                 {"q": "avg:kubernetes.memory.usage{kube_namespace:web} by {pod_name}"}]},
     "layout": {"x": 0, "y": 0, "width": 6, "height": 2}},
    {"definition": {"type": "check_status", "title": "Checks", "check": "http.can_connect",
                    "grouping": "cluster"},
     "layout": {"x": 6, "y": 0, "width": 6, "height": 2}},
    {"definition": {"type": "timeseries", "title": "Doubled",
                    "requests": [{"queries": [{"name": "query1", "data_source": "metrics",
                                               "query": "avg:custom.other{*}"}],
                                  "formulas": [{"formula": "query1 * 2"}]}]},
     "layout": {"x": 0, "y": 2, "width": 6, "height": 2}}
  ]
})";

const char kThingTODO[] = "# TODO: no mapping for 'custom.thing'";
const char kCheckTODO[] = "# TODO: check \"http.can_connect\"";

std::string Summary(std::string name, const std::string& counts) {
  if (name.size() < 50) name.resize(50, ' ');
  return name + "  " + counts + "\n";
}

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> SentTODOs(const FakeAI& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.Requests()) out.push_back(r.todo);
  std::sort(out.begin(), out.end());
  return out;
}

// Every target of a written dashboard as (expr, hidden).
std::vector<std::pair<std::string, bool>> Targets(const std::string& doc) {
  std::vector<std::pair<std::string, bool>> out;
  const auto j = nlohmann::json::parse(doc);
  for (const auto& p : j.at("panels")) {
    if (!p.contains("targets")) continue;
    for (const auto& t : p.at("targets")) {
      out.emplace_back(t.at("expr").get<std::string>(), t.value("hide", false));
    }
  }
  return out;
}

TEST(AiE2E, ConvertRepairsTodoTargets) {
  FakeAI fake;
  fake.SetAnswers({{kThingTODO, "avg(custom_thing)"}});  // the check TODO comes back unchanged
  TempDir dir;
  const std::string in = dir.Write("board.json", kBoard);

  RunResult plain = RunDashlift({"convert", in});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, Summary("board_grafana.json",
                               "panels=3  targets=4  converted=1 (25%)  todos=3"));
  EXPECT_EQ(plain.err, "");

  RunOptions opts;
  opts.env = {{"ANTHROPIC_API_KEY", "sk-ant-e2e-secret"}, {"ANTHROPIC_BASE_URL", fake.URL()}};
  RunResult r = RunDashlift({"convert", "--ai", in}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "AI enhancement enabled (provider: anthropic)\n");
  EXPECT_EQ(r.out, Summary("board_grafana.json",
                           "panels=3  targets=4  converted=2 (50%)  todos=2"));

  // The formula TODO is never sent; the other two are, with their panels.
  EXPECT_EQ(SentTODOs(fake), (std::vector<std::string>{kCheckTODO, kThingTODO}));
  for (const auto& req : fake.Requests()) {
    EXPECT_EQ(req.headers.at("x-api-key"), "sk-ant-e2e-secret");
    if (req.todo == kThingTODO) {
      EXPECT_TRUE(Has(req.user_message, "Panel title: Custom\nPanel type: timeseries\n\n"));
    }
  }

  const auto targets = Targets(Slurp(dir.File("board_grafana.json")));
  ASSERT_EQ(targets.size(), 4u);
  int repaired = 0, hidden = 0;
  for (const auto& [expr, hide] : targets) {
    if (expr == "avg(custom_thing)") {
      ++repaired;
      EXPECT_FALSE(hide);
    }
    if (expr == kCheckTODO || expr.rfind("# TODO: formula \"query1 * 2\"", 0) == 0) {
      ++hidden;
      EXPECT_TRUE(hide) << expr;
    }
  }
  EXPECT_EQ(repaired, 1);
  EXPECT_EQ(hidden, 2);
}

TEST(AiE2E, WarningsPrecedeTheDocumentOnStdout) {
  FakeAI fake;
  fake.SetHandler([](const SeenRequest& req) {
    if (req.todo == kThingTODO) return FakeReply{529, R"({"error":"overloaded"})"};
    return FakeReply{200, FakeAI::Wrap(req.vendor, req.todo)};
  });
  TempDir dir;
  const std::string in = dir.Write("board.json", kBoard);
  RunOptions opts;
  opts.env = {{"OPENAI_API_KEY", "sk-openai-e2e-secret"}, {"OPENAI_BASE_URL", fake.URL()}};
  RunResult r = RunDashlift({"convert", "--ai-provider", "gpt", "-o", "-", in}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Standard output holds the document alone; the warning goes aside.
  const std::string warning = "  ai [openai]: openai API 529: {\"error\":\"overloaded\"}\n";
  EXPECT_EQ(r.err, "AI enhancement enabled (provider: openai)\n" + warning +
                       Summary("-", "panels=3  targets=4  converted=1 (25%)  todos=3"));
  ASSERT_EQ(r.out.rfind("{\n", 0), 0u) << r.out;
  EXPECT_FALSE(Has(r.out + r.err, "sk-openai-e2e-secret"));
}

TEST(AiE2E, GeminiKeyNeverPrinted) {
  const std::string key = "AIzaSyE2EgeminiSECRET000111";
  TempDir dir;
  const std::string in = dir.Write("board.json", kBoard);
  RunOptions opts;
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  opts.env = {{"GEMINI_BASE_URL", dead}};
  RunResult r = RunDashlift({"convert", "--ai-provider", "google", "--ai-key", key, in}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "AI enhancement enabled (provider: gemini)\n");
  // One warning per job, each quoting the address with the key masked.
  const std::string prefix = "  ai [gemini]: Post \"" + dead +
                             "/v1beta/models/gemini-1.5-flash:generateContent?key=***\": ";
  size_t lines = 0;
  for (size_t pos = r.out.find(prefix); pos != std::string::npos;
       pos = r.out.find(prefix, pos + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << r.out;
  EXPECT_FALSE(Has(r.out + r.err, key));
  EXPECT_FALSE(Has(Slurp(dir.File("board_grafana.json")), key));
}

TEST(AiE2E, ConvertAlertsRepairsAcrossFiles) {
  const std::string latency = "# TODO: no mapping for 'myapp.request.latency'";
  FakeAI fake;
  fake.SetHandler([&](const SeenRequest& req) {
    std::string answer = req.todo;  // unchanged: not repaired
    if (req.todo == latency) answer = "avg(myapp_request_latency_seconds)";
    if (Has(req.user_message, "Panel title: orders\n")) answer = "sum(acme_orders_total)";
    return FakeReply{200, FakeAI::Wrap(req.vendor, answer)};
  });
  TempDir dir;
  const std::string m1 = dir.Write(
      "m1.json", R"({"name": "myapp latency", "type": "metric alert",
                     "query": "avg(last_5m):avg:myapp.request.latency{*} > 0.5",
                     "options": {"thresholds": {"critical": 0.5}}})");
  const std::string m2 = dir.Write(
      "m2.json", R"({"name": "orders", "type": "query alert",
                     "query": "avg(last_10m):sum:acme.orders{env:prod} < 10",
                     "options": {"thresholds": {"critical": 10, "warning": 20}}})");
  // An unsupported type: a placeholder rule with no expression, never sent.
  const std::string m3 = dir.Write(
      "m3.json", R"({"name": "synthetics", "type": "synthetics alert", "query": "x", "options": {}})");

  RunOptions opts;
  opts.env = {{"ANTHROPIC_API_KEY", "sk-ant-e2e-secret"}, {"ANTHROPIC_BASE_URL", fake.URL()}};
  RunResult r = RunDashlift({"convert-alerts", "--ai", m1, m2, m3}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err,
            "AI enhancement enabled (provider: anthropic)\n"
            "ai [anthropic]: 2/3 TODO rules resolved\n");
  EXPECT_TRUE(Has(r.out, "m1_grafana.json")) << r.out;
  const std::vector<std::string> lines = {
      "group=m1                    rules=1  todos=0\n",
      "group=m2                    rules=2  todos=1\n",
      "group=m3                    rules=1  todos=1\n"};
  for (const auto& line : lines) EXPECT_TRUE(Has(r.out, line)) << r.out;

  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& req : requests) {
    EXPECT_TRUE(Has(req.user_message, "\nPanel type: alert rule\n\n")) << req.user_message;
  }
  EXPECT_TRUE(Has(Slurp(dir.File("m1_grafana.json")), "avg(myapp_request_latency_seconds)"));
  const std::string orders = Slurp(dir.File("m2_grafana.json"));
  EXPECT_TRUE(Has(orders, "sum(acme_orders_total)")) << orders;
  EXPECT_FALSE(Has(r.out + r.err, "sk-ant-e2e-secret"));
}

// Selection errors end the command before anything is converted or written.
TEST(AiE2E, SelectionErrors) {
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::string> env;
    std::string error;  // empty: success
    std::string notice;
  };
  const std::vector<Case> cases = {
      {{"--ai"}, {}, "--ai requires one of: ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY", ""},
      {{"--ai-key", "K"}, {}, "--ai requires one of: ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY", ""},
      {{"--ai-provider", "claude"}, {{"OPENAI_API_KEY", "o"}},
       "ANTHROPIC_API_KEY not set (required for --ai-provider=claude)", ""},
      {{"--ai-provider", "Claude"}, {{"ANTHROPIC_API_KEY", "a"}},
       "unknown AI provider \"Claude\" \u2014 choose: anthropic, openai, gemini", ""},
      {{"--ai-provider", "mistral", "--ai-key", "K"}, {},
       "unknown AI provider \"mistral\" \u2014 choose: anthropic, openai, gemini", ""},
      // Selection succeeds; the dashboard below has no TODO worth a call.
      {{"--ai"}, {{"GEMINI_API_KEY", "g"}}, "", "AI enhancement enabled (provider: gemini)\n"},
      {{"--ai-key", "K"}, {{"OPENAI_API_KEY", "o"}}, "", "AI enhancement enabled (provider: openai)\n"},
      {{"--ai-provider", "gpt", "--ai-key", "K"}, {}, "", "AI enhancement enabled (provider: openai)\n"},
      {{}, {{"ANTHROPIC_API_KEY", "a"}}, "", ""},
  };
  for (const std::string command : {"convert", "convert-alerts"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(command + " " + (c.flags.empty() ? "" : c.flags[0]) + " " + c.error);
      TempDir dir;
      const std::string in = dir.Write(
          "in.json", command == "convert"
                         ? R"({"title": "Empty", "widgets": []})"
                         : R"({"name": "m", "type": "metric alert", "query": "avg(last_5m):avg:kubernetes.cpu.usage.total{*} > 1", "options": {}})");
      std::vector<std::string> args = {command};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      args.push_back(in);
      RunOptions opts;
      opts.env = c.env;
      // Should a conversion ever leave a TODO here, no request may leave the machine.
      for (const char* var : {"ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "GEMINI_BASE_URL"}) {
        opts.env[var] = "http://127.0.0.1:1";
      }
      RunResult r = RunDashlift(args, opts);
      if (c.error.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, c.notice);
        EXPECT_TRUE(Exists(dir.File("in_grafana.json")));
      } else {
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err.rfind("Error: " + c.error + "\n", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(Exists(dir.File("in_grafana.json")));
      }
    }
  }
}

TEST(AiE2E, InputsAreReadBeforeTheProviderIsChosen) {
  TempDir dir;
  const std::string missing = dir.File("missing.json");
  for (const std::string command : {"convert", "convert-alerts"}) {
    RunResult r = RunDashlift({command, "--ai-provider", "Claude", missing});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: " + missing + ": reading input: ", 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace dashlift::testing
