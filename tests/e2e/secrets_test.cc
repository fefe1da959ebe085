// Secrets never leave the process: provider keys and Grafana credentials are
// masked in everything printed or written, and a credential header is not
// carried to another origin by a redirect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_ai.h"
#include "support/fake_grafana.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

const char kBoard[] = R"({"title": "b", "widgets": [
  {"definition": {"type": "timeseries", "title": "Custom",
                  "requests": [{"q": "avg:custom.thing{*}"}]}}]})";
const char kMonitor[] = R"({"name": "m", "type": "query alert",
  "query": "avg(last_5m):avg:custom.thing{*} > 1", "options": {"thresholds": {"critical": 1}}})";

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Everything the run let out: both streams and every file it wrote.
std::string Everything(const RunResult& r, const TempDir& dir, const std::string& file) {
  return r.out + r.err + Slurp(dir.File(file));
}

// A gateway that answers 401 and quotes the credential it was sent, in
// every vendor's manner.
FakeReply EchoCredential(const SeenRequest& r) {
  std::string got;
  for (const char* h : {"x-api-key", "authorization"}) {
    if (auto it = r.headers.find(h); it != r.headers.end()) got += std::string(h) + "=" + it->second;
  }
  if (auto it = r.params.find("key"); it != r.params.end()) got += "key=" + it->second;
  return {401, R"({"error":"rejected )" + got + R"("})"};
}

struct VendorCase {
  const char* provider;
  const char* key_var;
  const char* url_var;
};
const VendorCase kVendors[] = {
    {"anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL"},
    {"openai", "OPENAI_API_KEY", "OPENAI_BASE_URL"},
    {"gemini", "GEMINI_API_KEY", "GEMINI_BASE_URL"},
};

TEST(SecretsE2E, EchoedProviderKeyIsMaskedInBothCommands) {
  const std::string key = "sk-test-0123456789abcdef";
  for (const VendorCase& v : kVendors) {
    SCOPED_TRACE(v.provider);
    FakeAI fake;
    fake.SetHandler(EchoCredential);
    TempDir dir;
    const RunOptions env{"", {{v.key_var, key}, {v.url_var, fake.URL()}}, {}, ""};
    RunResult conv = RunDashlift({"convert", "--ai-provider", v.provider,
                                  dir.Write("board.json", kBoard)}, env);
    ASSERT_EQ(conv.exit_code, 0) << conv.err;
    ASSERT_FALSE(fake.Requests().empty());
    EXPECT_TRUE(Has(conv.out, "401")) << conv.out;  // the error itself is still told
    EXPECT_TRUE(Has(conv.out, "***")) << conv.out;
    EXPECT_FALSE(Has(Everything(conv, dir, "board_grafana.json"), key));

    // The same key given on the command line, to convert-alerts.
    RunResult alerts = RunDashlift({"convert-alerts", "--ai-provider", v.provider, "--ai-key",
                                    key, dir.Write("mon.json", kMonitor)},
                                   {"", {{v.url_var, fake.URL()}}, {v.key_var}, ""});
    ASSERT_EQ(alerts.exit_code, 0) << alerts.err;
    EXPECT_FALSE(Has(Everything(alerts, dir, "mon_grafana.json"), key)) << alerts.out;
  }
}

TEST(SecretsE2E, AuditAlertsExcerptDoesNotShowTheBasicCredentials) {
  // A proxy in front of Grafana that refuses and quotes the header it got.
  FakeServer echo([](const RecordedRequest& r) {
    return Reply{500, "upstream failed for Authorization: " + r.Header("Authorization")};
  });
  RunResult r = RunDashlift({"audit-alerts", "--grafana", echo.url(), "--mimir", echo.url(),
                             "--user", "admin"},
                            {"", {{"DASHLIFT_GRAFANA_PASSWORD", "pw-e2e-hidden"}}, {}, ""});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r.err, "Grafana API 500: upstream failed for Authorization: Basic ***"))
      << r.err;
  // base64("admin:pw-e2e-hidden")
  EXPECT_FALSE(Has(r.out + r.err, "YWRtaW46cHctZTJlLWhpZGRlbg=="));
  EXPECT_FALSE(Has(r.out + r.err, "pw-e2e-hidden"));
}

TEST(SecretsE2E, RedirectToAnotherOriginDropsTheKey) {
  FakeAI target;
  target.SetAnswers({});
  for (int status : {307, 302}) {
    SCOPED_TRACE(status);
    FakeServer redirector([&](const RecordedRequest& r) {
      return Reply{status, "", "text/plain", {{"Location", target.URL() + r.target}}};
    });
    TempDir dir;
    for (const VendorCase& v : {kVendors[0], kVendors[1]}) {
      RunResult r = RunDashlift(
          {"convert", "--ai-provider", v.provider, dir.Write("board.json", kBoard)},
          {"", {{v.key_var, "sk-redirect-secret-1"}, {v.url_var, redirector.url()}}, {}, ""});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(redirector.Requests().empty(), false);
    }
  }
  // Whatever reached the other port carried no credential.
  ASSERT_FALSE(target.Requests().empty());
  for (const SeenRequest& r : target.Requests()) {
    EXPECT_EQ(r.headers.count("x-api-key"), 0u) << r.path;
    EXPECT_EQ(r.headers.count("authorization"), 0u) << r.path;
  }
}

TEST(SecretsE2E, SameOriginRedirectKeepsTheKey) {
  // A hop within one origin keeps the key: the answer needs it.
  FakeServer hop([&](const RecordedRequest& r) {
    if (r.path == "/v1/messages") {
      return Reply{307, "", "text/plain", {{"Location", "/moved/v1/messages"}}};
    }
    const std::string key = r.Header("x-api-key");
    return Reply{key == "sk-same-origin-1" ? 200 : 401,
                 FakeAI::Wrap(Vendor::kAnthropic, "sum(custom_thing)")};
  });
  TempDir dir;
  RunResult r = RunDashlift({"convert", "--ai", dir.Write("board.json", kBoard)},
                            {"", {{"ANTHROPIC_API_KEY", "sk-same-origin-1"},
                                  {"ANTHROPIC_BASE_URL", hop.url()}},
                             {"OPENAI_API_KEY", "GEMINI_API_KEY"}, ""});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "converted=1 (100%)")) << r.out;
}

}  // namespace
}  // namespace dashlift::testing
