#include "base/secrets.h"

#include <gtest/gtest.h>

namespace dashlift {
namespace {

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearSecrets(); }
  void TearDown() override { ClearSecrets(); }
};

TEST_F(SecretsTest, EveryFormOfARegisteredSecretIsMasked) {
  RegisterSecret("sk-ant/key+1");
  RegisterBasicAuth("admin", "pw");  // too short on its own; its Basic form is not
  RegisterSecret("sk-ant/key+1-longer");
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"rejected x-api-key=sk-ant/key+1", "rejected x-api-key=***"},
      {"?key=sk-ant%2Fkey%2B1&x=1", "?key=***&x=1"},
      {R"({"k":"sk-ant\/key+1"})", R"({"k":"***"})"},
      {"Authorization: Basic YWRtaW46cHc=", "Authorization: Basic ***"},
      {"the longer one sk-ant/key+1-longer", "the longer one ***"},
      {"pw stays: a short value is an ordinary word", "pw stays: a short value is an ordinary word"},
      {"sk-ant/key+1sk-ant/key+1", "******"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST_F(SecretsTest, NothingRegisteredChangesNothing) {
  EXPECT_EQ(Redact("any text ***"), "any text ***");
  RegisterSecret("");
  EXPECT_EQ(Redact(""), "");
}

TEST(Base64Test, Padding) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("a"), "YQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64("abc"), "YWJj");
  EXPECT_EQ(Base64("admin:e2e-secret"), "YWRtaW46ZTJlLXNlY3JldA==");
}

}  // namespace
}  // namespace dashlift
