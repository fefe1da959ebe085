/*
 * Runs resolveAIProvider over a table of flags, names, keys and variables and checks the provider
 * it returns, the error text and the notice. Variables are looked up in a map built for each case,
 * not in the process environment. When a provider comes back, the test sends one request through
 * it to a fake shared by the cases, and reads there which key went out.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "run/ai_provider.h"
#include "support/capture.h"
#include "support/fake_ai.h"

namespace dashlift::run {
namespace {

using testing::Capture;

struct Case {
  std::string label;
  bool use_ai;
  std::string provider, key;
  std::map<std::string, std::string> env;
  std::string want_name;   // empty: no provider
  std::string want_error;  // empty: success
  std::string want_auth;   // the key the provider sends (checked through the fake)
};

TEST(ResolveAIProvider, Rules) {
  testing::FakeAI fake;
  const std::map<std::string, std::string> bases = {{"ANTHROPIC_BASE_URL", fake.URL()},
                                                    {"OPENAI_BASE_URL", fake.URL()},
                                                    {"GEMINI_BASE_URL", fake.URL()}};
  const std::map<std::string, std::string> all = {
      {"ANTHROPIC_API_KEY", "env-a"}, {"OPENAI_API_KEY", "env-o"}, {"GEMINI_API_KEY", "env-g"}};
  const std::string unknown = "unknown AI provider \"Claude\" \u2014 choose: anthropic, openai, gemini";
  // A key given without a name turns AI on but is not sent: "K" alone with OPENAI_API_KEY set to
  // "env-o" expects "Bearer env-o", while "gpt" with "K" expects "Bearer K".
  const std::vector<Case> cases = {
      {"nothing asked", false, "", "", all, "", "", ""},
      {"name and key", false, "gpt", "K", all, "openai", "", "Bearer K"},
      {"name, key from env", false, "claude", "", all, "anthropic", "", "env-a"},
      {"google alias", false, "google", "", all, "gemini", "", "env-g"},
      {"name, variable unset", false, "claude", "", {{"OPENAI_API_KEY", "o"}}, "",
       "ANTHROPIC_API_KEY not set (required for --ai-provider=claude)", ""},
      {"name, variable empty", true, "gemini", "", {{"GEMINI_API_KEY", ""}}, "",
       "GEMINI_API_KEY not set (required for --ai-provider=gemini)", ""},
      {"wrong case", false, "Claude", "", all, "", unknown, ""},
      {"wrong case with key", false, "Claude", "K", all, "", unknown, ""},
      {"--ai picks anthropic first", true, "", "", all, "anthropic", "", "env-a"},
      {"--ai with gemini only", true, "", "", {{"GEMINI_API_KEY", "g"}}, "gemini", "", "g"},
      {"--ai-key alone uses the environment", false, "", "K", {{"OPENAI_API_KEY", "env-o"}},
       "openai", "", "Bearer env-o"},
      {"--ai without keys", true, "", "", {}, "",
       "--ai requires one of: ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::string> vars = c.env;
    // The base URLs point each vendor at the fake. insert leaves existing entries alone, so a case
    // that set its own URL would keep it.
    vars.insert(bases.begin(), bases.end());
    const ai::Env env = [&vars](const std::string& n) {
      auto it = vars.find(n);
      // An unset variable reads the same as an empty one, so GEMINI_API_KEY set to "" also expects
      // the "not set" error.
      return it == vars.end() ? std::string() : it->second;
    };
    Capture notice;
    auto p = resolveAIProvider(c.use_ai, c.provider, c.key, env, notice.file());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.status().message(), c.want_error);
      EXPECT_EQ(notice.Text(), "");
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.status().message();
    if (c.want_name.empty()) {
      // An ok status holding a null provider means AI was not asked for, which is not an error.
      EXPECT_EQ(*p, nullptr);
      EXPECT_EQ(notice.Text(), "");
      continue;
    }
    ASSERT_NE(*p, nullptr);
    EXPECT_EQ((*p)->Name(), c.want_name);
    EXPECT_EQ(notice.Text(), "AI enhancement enabled (provider: " + c.want_name + ")\n");

    ASSERT_TRUE((*p)->FixQuery(ai::Context::Background(), {"# TODO", "", ""}).ok());
    // The fake outlives the single case, so the request just made is the last one.
    const testing::SeenRequest seen = fake.Requests().back();
    // The vendor decides where the key travels. at() throws when the header or parameter is
    // absent, so a missing key fails the test too.
    switch (seen.vendor) {
      case testing::Vendor::kAnthropic: EXPECT_EQ(seen.headers.at("x-api-key"), c.want_auth); break;
      case testing::Vendor::kOpenAI: EXPECT_EQ(seen.headers.at("authorization"), c.want_auth); break;
      case testing::Vendor::kGemini: EXPECT_EQ(seen.params.at("key"), c.want_auth); break;
    }
  }
}

}  // namespace
}  // namespace dashlift::run
