#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "ai/anthropic.h"
#include "ai/gemini.h"
#include "ai/openai.h"
#include "support/fake_ai.h"
#include "support/process.h"

namespace dashlift::ai {
namespace {

using testing::FakeAI;
using testing::FakeReply;
using testing::SeenRequest;
using testing::Vendor;

Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Test-side JSON string escaping of the texts used here (no <, >, & in the
// prompt; the user messages below spell their escapes out by hand).
std::string Esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

const char kGeminiKey[] = "AIzaSyFAKEgeminiKEY0123456789";

// One provider of each kind, all pointed at the fake.
struct Setup {
  Vendor vendor;
  ProviderPtr provider;
};

std::vector<Setup> AllProviders(const FakeAI& fake) {
  const Env env = MapEnv({{"ANTHROPIC_BASE_URL", fake.URL()},
                          {"OPENAI_BASE_URL", fake.URL()},
                          {"GEMINI_BASE_URL", fake.URL() + "/"}});
  return {{Vendor::kAnthropic, NewAnthropic("sk-ant-test", env)},
          {Vendor::kOpenAI, NewOpenAI("sk-openai-test", env)},
          {Vendor::kGemini, NewGemini(kGeminiKey, env)}};
}

TEST(UserMessage, Lines) {
  EXPECT_EQ(userMessage({"# TODO: x", "", ""}), "Convert this to PromQL.\n\n# TODO: x");
  EXPECT_EQ(userMessage({"E", "timeseries", "CPU"}),
            "Convert this to PromQL.\nPanel title: CPU\nPanel type: timeseries\n\nE");
  EXPECT_EQ(userMessage({"E", "alert rule", ""}),
            "Convert this to PromQL.\nPanel type: alert rule\n\nE");
  EXPECT_EQ(userMessage({"", "", "T"}), "Convert this to PromQL.\nPanel title: T\n\n");
}

TEST(Truncate, CutsBytesAndMarksTheCut) {
  const std::string b200(200, 'b');
  EXPECT_EQ(truncate(b200, 200), b200);
  EXPECT_EQ(truncate(b200 + "c", 200), b200 + "\u2026");
  EXPECT_EQ(truncate("", 200), "");
  // The cut may fall inside a character.
  EXPECT_EQ(truncate("\u00fc", 1), "\xc3\u2026");
}

TEST(SystemPrompt, Shape) {
  EXPECT_EQ(kSystemPrompt.size(), 1970u);
  EXPECT_EQ(std::count(kSystemPrompt.begin(), kSystemPrompt.end(), '\n'), 27);
  EXPECT_NE(kSystemPrompt.back(), '\n');
  size_t non_ascii = 0;
  for (unsigned char c : kSystemPrompt) non_ascii += c >= 0x80;
  EXPECT_EQ(non_ascii, 3u);  // the em dash of rule 1
  EXPECT_NE(kSystemPrompt.find("ONLY the PromQL expression \u2014 no explanation"),
            std::string::npos);
  EXPECT_NE(kSystemPrompt.find("\n   - CPU: node_cpu_seconds_total"), std::string::npos);
}

TEST(Select, NamesAndEnvironment) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{{"anthropic", "anthropic"},
                                         {"claude", "anthropic"},
                                         {"openai", "openai"},
                                         {"gpt", "openai"},
                                         {"gemini", "gemini"},
                                         {"google", "gemini"}}) {
    auto p = New(c.name, "k", MapEnv({}));
    ASSERT_TRUE(p.ok()) << c.name;
    EXPECT_EQ((*p)->Name(), c.want);
  }
  for (const std::string bad : {"Claude", "", "mistral"}) {
    auto p = New(bad, "k", MapEnv({}));
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(),
              "unknown AI provider \"" + bad + "\" \u2014 choose: anthropic, openai, gemini");
  }

  EXPECT_EQ(NewFromEnv(MapEnv({})), nullptr);
  EXPECT_EQ(NewFromEnv(MapEnv({{"ANTHROPIC_API_KEY", "a"},
                               {"OPENAI_API_KEY", "o"},
                               {"GEMINI_API_KEY", "g"}}))->Name(),
            "anthropic");
  EXPECT_EQ(NewFromEnv(MapEnv({{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", "o"}}))->Name(),
            "openai");
  EXPECT_EQ(NewFromEnv(MapEnv({{"GEMINI_API_KEY", "g"}}))->Name(), "gemini");

  EXPECT_EQ(AnthropicEndpoint(MapEnv({})).base_url, "https://api.anthropic.com");
  EXPECT_EQ(OpenAIEndpoint(MapEnv({})).base_url, "https://api.openai.com");
  EXPECT_EQ(GeminiEndpoint(MapEnv({})).base_url, "https://generativelanguage.googleapis.com");
  EXPECT_EQ(OpenAIEndpoint(MapEnv({{"OPENAI_BASE_URL", "http://gw:1/"}})).base_url,
            "http://gw:1");
}

TEST(Wire, RequestsOfEachVendor) {
  FakeAI fake;
  const FixRequest req{"# TODO: a > b && \"c\" \\ <d>", "timeseries", "CPU & <mem>"};
  const std::string user =
      "Convert this to PromQL.\\nPanel title: CPU \\u0026 \\u003cmem\\u003e\\n"
      "Panel type: timeseries\\n\\n# TODO: a \\u003e b \\u0026\\u0026 \\\"c\\\" \\\\ "
      "\\u003cd\\u003e";
  const std::string sys = Esc(std::string(kSystemPrompt));

  for (const auto& s : AllProviders(fake)) {
    auto answer = s.provider->FixQuery(Context::Background(), req);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    EXPECT_EQ(*answer, req.TODOExpr);  // the fake echoes unknown TODOs
  }
  const auto seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);

  const SeenRequest& a = seen[0];
  EXPECT_EQ(a.path, "/v1/messages");
  EXPECT_EQ(a.body, "{\"max_tokens\":256,\"messages\":[{\"content\":\"" + user +
                        "\",\"role\":\"user\"}],\"model\":\"claude-haiku-4-5-20251001\","
                        "\"system\":\"" + sys + "\"}");
  EXPECT_EQ(a.headers.at("x-api-key"), "sk-ant-test");
  EXPECT_EQ(a.headers.at("anthropic-version"), "2023-06-01");
  EXPECT_EQ(a.headers.at("content-type"), "application/json");
  EXPECT_EQ(a.headers.count("authorization"), 0u);

  const SeenRequest& o = seen[1];
  EXPECT_EQ(o.path, "/v1/chat/completions");
  EXPECT_EQ(o.body, "{\"max_tokens\":256,\"messages\":[{\"content\":\"" + sys +
                        "\",\"role\":\"system\"},{\"content\":\"" + user +
                        "\",\"role\":\"user\"}],\"model\":\"gpt-4o-mini\"}");
  EXPECT_EQ(o.headers.at("authorization"), "Bearer sk-openai-test");
  EXPECT_EQ(o.headers.at("content-type"), "application/json");

  const SeenRequest& g = seen[2];
  EXPECT_EQ(g.path, "/v1beta/models/gemini-1.5-flash:generateContent");
  EXPECT_EQ(g.params, (std::map<std::string, std::string>{{"key", kGeminiKey}}));
  EXPECT_EQ(g.body, "{\"contents\":[{\"parts\":[{\"text\":\"" + user +
                        "\"}]}],\"generationConfig\":{\"maxOutputTokens\":256,"
                        "\"temperature\":0.1},\"system_instruction\":{\"parts\":[{\"text\":\"" +
                        sys + "\"}]}}");
  EXPECT_EQ(g.headers.at("content-type"), "application/json");
  EXPECT_EQ(g.headers.count("x-api-key") + g.headers.count("authorization"), 0u);
}

TEST(Wire, AnswersAreTrimmedOnly) {
  FakeAI fake;
  fake.SetAnswers({{"# TODO: a", "  sum(rate(x[5m]))\n"},
                   {"# TODO: b", "```promql\nup\n```"},
                   {"# TODO: c", "\u3000\t"}});
  for (const auto& s : AllProviders(fake)) {
    const Context ctx = Context::Background();
    EXPECT_EQ(*s.provider->FixQuery(ctx, {"# TODO: a", "", ""}), "sum(rate(x[5m]))");
    EXPECT_EQ(*s.provider->FixQuery(ctx, {"# TODO: b", "", ""}), "```promql\nup\n```");
    auto empty = s.provider->FixQuery(ctx, {"# TODO: c", "", ""});
    ASSERT_TRUE(empty.ok()) << empty.status().message();
    EXPECT_EQ(*empty, "");
  }
}

// Replies and the outcome each provider makes of them.
struct ReplyCase {
  Vendor vendor;
  int status;
  std::string body;
  std::string want;  // the answer, or the error when want_error
  bool want_error;
};

TEST(Wire, ResponseHandling) {
  const std::string b200(200, 'x');
  const std::vector<ReplyCase> cases = {
      // Any status but 200 is an error quoting at most 200 bytes of body.
      {Vendor::kAnthropic, 201, b200, "anthropic API 201: " + b200, true},
      {Vendor::kOpenAI, 404, b200 + "y", "openai API 404: " + b200 + "\u2026", true},
      {Vendor::kGemini, 500, "", "gemini API 500: ", true},
      // Answer picking.
      {Vendor::kAnthropic, 200,
       R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"up"},{"type":"text","text":"later"}]})",
       "up", false},
      {Vendor::kAnthropic, 200, R"({"CONTENT":[{"Type":"text","TEXT":"keys any case"}]})",
       "keys any case", false},
      {Vendor::kAnthropic, 200, R"({"content":[{"type":"Text","text":"x"}]})",
       "anthropic: no text content in response", true},
      {Vendor::kAnthropic, 200, R"({"id":"m"})", "anthropic: no text content in response", true},
      {Vendor::kOpenAI, 200, R"({"choices":[{"message":{"content":""}},{"message":{"content":"x"}}]})",
       "", false},
      {Vendor::kOpenAI, 200, R"({"choices":[{"message":{"content":null}}]})", "", false},
      {Vendor::kOpenAI, 200, R"({"choices":[]})", "openai: no choices in response", true},
      {Vendor::kGemini, 200,
       R"({"candidates":[{"content":{"parts":[{"text":"first"},{"text":"second"}]}},{"content":{"parts":[{"text":"other"}]}}]})",
       "first", false},
      {Vendor::kGemini, 200, R"({"candidates":[{"content":{"parts":[]}},{"content":{"parts":[{"text":"x"}]}}]})",
       "gemini: no content in response", true},
      {Vendor::kGemini, 200, R"({"candidates":null})", "gemini: no content in response", true},
  };
  FakeAI fake;
  const auto providers = AllProviders(fake);
  for (const auto& c : cases) {
    fake.SetHandler([&](const SeenRequest&) { return FakeReply{c.status, c.body}; });
    const auto& p = providers[static_cast<int>(c.vendor)].provider;
    auto got = p->FixQuery(Context::Background(), {"# TODO: q", "", ""});
    if (c.want_error) {
      ASSERT_FALSE(got.ok()) << c.body;
      EXPECT_EQ(got.status().message(), c.want);
    } else {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Wire, ParseErrorsNameTheProvider) {
  FakeAI fake;
  const auto providers = AllProviders(fake);
  // Bodies that no vendor's view can read, and shapes wrong for one vendor.
  std::vector<std::pair<Vendor, std::string>> bad;
  for (Vendor v : {Vendor::kAnthropic, Vendor::kOpenAI, Vendor::kGemini}) {
    bad.push_back({v, "not json"});
    bad.push_back({v, "[1]"});
  }
  bad.push_back({Vendor::kAnthropic, R"({"content":"text"})"});
  bad.push_back({Vendor::kAnthropic, R"({"content":[{"type":"text","text":5}]})"});
  bad.push_back({Vendor::kOpenAI, R"({"choices":{"a":1}})"});
  bad.push_back({Vendor::kOpenAI, R"({"choices":[{"message":{"content":["a"]}}]})"});
  bad.push_back({Vendor::kGemini, R"({"candidates":[{"content":7}]})"});
  for (const auto& [vendor, body] : bad) {
    fake.SetHandler([&](const SeenRequest&) { return FakeReply{200, body}; });
    const auto& p = providers[static_cast<int>(vendor)].provider;
    auto got = p->FixQuery(Context::Background(), {"# TODO: q", "", ""});
    ASSERT_FALSE(got.ok()) << body;
    const std::string msg = got.status().message();
    EXPECT_EQ(msg.rfind(p->Name() + " response parse: ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), p->Name().size() + 17) << msg;  // the reader's own text follows
  }
}

TEST(Wire, TransportFailure) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  const Env env = MapEnv({{"ANTHROPIC_BASE_URL", base}});
  auto got = NewAnthropic("sk-ant-secret", env)->FixQuery(Context::Background(), {"# TODO", "", ""});
  ASSERT_FALSE(got.ok());
  const std::string msg = got.status().message();
  EXPECT_EQ(msg.rfind("Post \"" + base + "/v1/messages\": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("sk-ant-secret"), std::string::npos);

  Context past;
  past.deadline = std::chrono::steady_clock::now();
  got = NewAnthropic("k", env)->FixQuery(past, {"# TODO", "", ""});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "Post \"" + base + "/v1/messages\": context deadline exceeded");
}

TEST(Wire, GeminiKeyNeverInErrors) {
  FakeAI fake;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  std::vector<std::string> errors;

  auto refused = NewGemini(kGeminiKey, MapEnv({{"GEMINI_BASE_URL", dead}}))
                     ->FixQuery(Context::Background(), {"# TODO", "", ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().rfind(
                "Post \"" + dead + "/v1beta/models/gemini-1.5-flash:generateContent?key=***\": ", 0),
            0u)
      << refused.status().message();
  errors.push_back(refused.status().message());

  const auto gemini = NewGemini(kGeminiKey, MapEnv({{"GEMINI_BASE_URL", fake.URL()}}));
  for (const FakeReply& reply : std::vector<FakeReply>{
           {403, "POST /v1beta/models/gemini-1.5-flash:generateContent?key=" +
                     std::string(kGeminiKey) + " denied"},
           {400, std::string(190, '.') + "key=" + kGeminiKey},  // the cut falls in the key
           {400, std::string("{\"error\":\"API key ") + kGeminiKey + " not valid\"}"},
           {200, "not json"},
           {200, "{}"},
       }) {
    fake.SetHandler([&](const SeenRequest&) { return reply; });
    auto got = gemini->FixQuery(Context::Background(), {"# TODO", "", ""});
    ASSERT_FALSE(got.ok());
    errors.push_back(got.status().message());
  }
  EXPECT_EQ(errors[1], "gemini API 403: POST /v1beta/models/gemini-1.5-flash:generateContent"
                       "?key=*** denied");
  for (const auto& e : errors) {
    EXPECT_EQ(e.find(kGeminiKey), std::string::npos) << e;
    EXPECT_EQ(e.find("AIzaSy"), std::string::npos) << e;
  }
  // The request itself carries the key unchanged.
  EXPECT_EQ(fake.Requests().back().params.at("key"), kGeminiKey);
}

}  // namespace
}  // namespace dashlift::ai
