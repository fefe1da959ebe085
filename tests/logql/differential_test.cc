// The LogQL checker against Grafana's LogQL grammar (@grafana/lezer-logql)
// on generated expressions. The count is DASHLIFT_DIFF_COUNT
// (scripts/check-checkers.sh runs 100,000); every disagreement is printed.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logql/parser.h"
#include "promql/grafana_vars.h"
#include "support/logql.h"
#include "support/query_gen.h"

namespace dashlift::logql {
namespace {

size_t diffCount(size_t fallback) {
  const char* env = std::getenv("DASHLIFT_DIFF_COUNT");
  return env != nullptr ? std::strtoul(env, nullptr, 10) : fallback;
}

constexpr size_t kAgreementPerMille = 999;

// Rules Loki applies when it parses a query and Grafana's grammar does not
// check: where we refuse for one of these and the grammar accepts, Loki
// decides, and it refuses too.
constexpr std::string_view kLokiRules[] = {
    "invalid regular expression",
    "queries require at least one regexp or equality matcher",
    "invalid escape sequence",
    "invalid aggregation",
    "grouping not allowed",
    "a log query cannot",
    "not a valid duration for a range",
    // Loki's lexer knows only the flags --strict and --keep-empty; the
    // grammar takes any word after "--".
    "unknown logfmt flag",
};

bool lokiRule(const std::string& message) {
  for (std::string_view r : kLokiRules) {
    if (message.starts_with(r)) return true;
  }
  return false;
}

TEST(LogqlDifferential, AgreesWithLezerOnGeneratedExpressions) {
  const std::string missing = testing::LogqlCheckerMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<std::string> exprs;
  for (const std::string& e : testing::GenerateLogql(7, diffCount(4000))) {
    exprs.push_back(promql::SubstituteGrafanaVariables(e).text);
  }
  const std::vector<std::string> peer = testing::LezerVerdicts(exprs);
  ASSERT_EQ(peer.size(), exprs.size());
  size_t agree = 0;
  size_t refused = 0;
  size_t decided = 0;  // refused by a Loki rule the grammar does not check
  for (size_t i = 0; i < exprs.size(); ++i) {
    const ParseResult mine = Parse(exprs[i]);
    const bool peerOk = peer[i].empty();
    if (!peerOk) ++refused;
    if (mine.error.has_value() == !peerOk) {
      ++agree;
      continue;
    }
    if (peerOk && lokiRule(mine.error->message)) {
      ++decided;
      std::cout << "LOKI RULE: " << exprs[i] << "\n    ours: " << mine.error->message << "\n";
      continue;
    }
    std::cout << "DISAGREE " << (peerOk ? "lezer accepts" : "lezer refuses") << ": " << exprs[i]
              << "\n    ours: " << (mine.error ? mine.error->message + " at " + std::to_string(mine.error->pos) : "accepted")
              << "\n    lezer: " << peer[i] << "\n";
  }
  std::cout << exprs.size() << " expressions, " << refused << " refused by lezer, " << agree
            << " agreements, " << decided << " refused by a Loki rule the grammar does not check\n";
  EXPECT_GT(refused, exprs.size() / 5);
  EXPECT_LT(refused, exprs.size() * 4 / 5);
  EXPECT_GE(agree * 1000, (exprs.size() - decided) * kAgreementPerMille);
  // The Loki rules explain a small share, not a habit of refusing.
  EXPECT_LT(decided * 50, exprs.size());
}

}  // namespace
}  // namespace dashlift::logql
