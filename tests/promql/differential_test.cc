// The PromQL checker against promtool on generated expressions. The count is
// DASHLIFT_DIFF_COUNT (scripts/check-checkers.sh runs 100,000); every
// disagreement is printed.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "promql/parser.h"
#include "support/promql.h"
#include "support/query_gen.h"

namespace dashlift::promql {
namespace {

size_t diffCount(size_t fallback) {
  const char* env = std::getenv("DASHLIFT_DIFF_COUNT");
  return env != nullptr ? std::strtoul(env, nullptr, 10) : fallback;
}

// Required agreement, in parts per thousand.
constexpr size_t kAgreementPerMille = 999;

TEST(PromqlDifferential, AgreesWithPromtoolOnGeneratedExpressions) {
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  const std::vector<std::string> exprs = testing::GeneratePromql(42, diffCount(4000));
  const std::vector<std::string> peer = testing::PromtoolVerdicts(exprs);
  ASSERT_EQ(peer.size(), exprs.size());
  size_t agree = 0;
  size_t refused = 0;
  for (size_t i = 0; i < exprs.size(); ++i) {
    const ParseResult mine = Parse(exprs[i]);
    const bool peerOk = peer[i].empty();
    if (!peerOk) ++refused;
    if (mine.error.has_value() == !peerOk) {
      ++agree;
      continue;
    }
    std::cout << "DISAGREE " << (peerOk ? "promtool accepts" : "promtool refuses") << ": " << exprs[i]
              << "\n    ours: " << (mine.error ? mine.error->message : "accepted")
              << "\n    promtool: " << peer[i] << "\n";
  }
  std::cout << exprs.size() << " expressions, " << refused << " refused by promtool, " << agree
            << " agreements\n";
  // Both kinds must be well represented for the comparison to mean anything.
  EXPECT_GT(refused, exprs.size() / 5);
  EXPECT_LT(refused, exprs.size() * 4 / 5);
  EXPECT_GE(agree * 1000, exprs.size() * kAgreementPerMille);
}

}  // namespace
}  // namespace dashlift::promql
