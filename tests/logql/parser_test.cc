#include "logql/parser.h"

#include <string>

#include <gtest/gtest.h>

#include "support/logql.h"

namespace dashlift::logql {
namespace {

// Accepted by Loki and by Grafana's LogQL grammar.
constexpr const char* kValid[] = {
    "{job=\"api\"}",
    "{job=~\"api|db\", level!=\"debug\", env!~\"dev.*\"}",
    "{job=\"api\"} |= \"error\" != `timeout` |~ \"(?i)fail\" !~ \"x+\"",
    "{job=\"api\"} |= \"a\" or \"b\" or \"c\"",
    "{job=\"api\"} |= ip(\"10.0.0.0/8\")",
    "{job=\"api\"} | json | status >= 500 and level=\"error\" or duration > 1.5s",
    "{job=\"api\"} | json a, b=\"x.y\" | logfmt --strict --keep-empty | unpack",
    "{job=\"api\"} | regexp \"(?P<status>\\\\d+)\" | pattern \"<ip> <_>\"",
    "{job=\"api\"} | line_format \"{{.a}}\" | label_format dst=src, b=\"{{.c}}\"",
    "{job=\"api\"} | bytes > 10MiB, status != 200 | decolorize | drop a, b=\"c\" | keep d",
    "{job=\"api\"} | (a = \"b\" or c > 1)",
    "{job=\"api\"} | addr = ip(\"1.2.3.4\")",
    "rate({job=\"api\"}[5m])",
    "count_over_time({job=\"api\"} |= \"x\" [1h30m] offset 1h)",
    "count_over_time({job=\"api\"}[5m] |= \"x\")",
    "rate(({job=\"api\"} | json)[5m])",
    "sum_over_time({job=\"api\"} | unwrap bytes [5m])",
    "avg_over_time({job=\"api\"} | logfmt | unwrap duration(latency) | __error__=\"\" [5m]) by (job)",
    "quantile_over_time(0.99, {job=\"api\"} | unwrap latency [5m]) by (job)",
    "sum by (job) (rate({job=\"api\"}[5m]))",
    "sum(rate({job=\"api\"}[5m])) without (level)",
    "topk(5, sum(count_over_time({job=\"api\"}[5m])) by (job))",
    "sum(rate({job=\"api\"}[5m])) / on(job) group_left sum(rate({job=\"db\"}[5m])) * 100",
    "sum(rate({job=\"api\"}[5m])) > bool 0.5",
    "vector(1) + 2",
    "-1",
    "label_replace(rate({job=\"api\"}[5m]), \"a\", \"$1\", \"b\", \"(.*)\")",
    "{job=\"api\"} # a comment",
};

struct Bad {
  const char* expr;
  size_t pos;
  const char* message;
};

constexpr Bad kInvalid[] = {
    {"", 0, "no expression"},
    {"{}", 1, "expected a label name"},
    {"{job=\"api\",}", 11, "expected a label name"},
    {"{job='api'}", 5, "single quotes"},
    {"{job=\"api\"}[5m]", 11, "range aggregation"},
    {"rate({job=\"api\"})", 16, "expected a range"},
    {"rate({job=\"api\"}[5M])", 17, "not a valid duration"},
    {"{job=\"api\"} | json | unwrap x", 21, "unwrap is only allowed inside a range aggregation"},
    {"{job=\"api\"} | a > \"x\"", 18, "expected a number"},
    {"{job=\"api\"} | a =~ 5", 19, "expected a string"},
    {"{job=\"api\"} | label_format a=b c=d", 31, "unexpected"},
    {"{job=\"api\"} |= \"x\" or", 21, "expected a string"},
    {"avg(rate({job=\"api\"}[5m])) by (a,)", 33, "expected a label name"},
    {"-sum(rate({job=\"api\"}[5m]))", 0, "expected an expression"},
    {"vector(-1)", 7, "expected a number"},
    {"rate({job=\"api\"}[5m]) offset 5m", 22, "unexpected"},
    {"{job=\"api\"} | unpack a", 21, "unexpected"},
    {"{job=\"api\"} | json a=b", 21, "expected a string"},
    {"{a.b=\"c\"}", 2, "unexpected character"},
    // Loki's own rules, which the grammar does not check:
    {"{job=\"\"}", 0, "empty-compatible value"},
    {"{job=~\".*\"} |= \"x\"", 0, "empty-compatible value"},
    {"{job=\"api\"} |~ \"(\"", 15, "invalid regular expression"},
    {"{job=\"api\"} |= \"\\d\"", 16, "invalid escape sequence"},
    {"sum_over_time({job=\"api\"}[5m])", 0, "without unwrap"},
    {"count_over_time({job=\"api\"} | unwrap x [5m])", 0, "with unwrap"},
    {"count_over_time({job=\"api\"}[5m]) by (job)", 0, "grouping not allowed"},
    {"{job=\"api\"} + 1", 0, "a log query cannot be an operand"},
    // Loki's lexer takes only --strict and --keep-empty as flags; any other
    // "--word" is two minus signs there, which no parser stage takes.
    {"{job=\"api\"} | logfmt --strictcolor", 21, "unknown logfmt flag \"--strictcolor\""},
    {"{job=\"api\"} | logfmt --strict --strictpp", 30, "unknown logfmt flag \"--strictpp\""},
};

TEST(LogqlParser, AcceptsWhatLokiAccepts) {
  for (const char* e : kValid) {
    const ParseResult r = Parse(e);
    EXPECT_FALSE(r.error.has_value()) << e << ": " << r.error->message << " at " << r.error->pos;
  }
}

TEST(LogqlParser, RefusesWithPositionAndReason) {
  for (const Bad& b : kInvalid) {
    const ParseResult r = Parse(b.expr);
    ASSERT_TRUE(r.error.has_value()) << b.expr;
    EXPECT_EQ(r.error->pos, b.pos) << b.expr << ": " << r.error->message;
    EXPECT_NE(r.error->message.find(b.message), std::string::npos) << b.expr << ": " << r.error->message;
  }
}

// The grammar accepts every valid row and refuses every invalid one above
// the Loki rules (which only Loki checks).
TEST(LogqlParser, TablesAgreeWithGrafanasGrammar) {
  const std::string missing = testing::LogqlCheckerMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<std::string> exprs(std::begin(kValid), std::end(kValid));
  for (const Bad& b : kInvalid) exprs.push_back(b.expr);
  const std::vector<std::string> peer = testing::LezerVerdicts(exprs);
  ASSERT_EQ(peer.size(), exprs.size());
  const size_t nValid = std::size(kValid);
  constexpr size_t kGrammarRows = 19;  // the rows before the Loki rules
  for (size_t i = 0; i < nValid + kGrammarRows; ++i) {
    EXPECT_EQ(peer[i].empty(), i < nValid) << exprs[i] << ": " << peer[i];
  }
  for (size_t i = nValid + kGrammarRows; i < exprs.size(); ++i) {
    EXPECT_TRUE(peer[i].empty()) << "now refused by the grammar too: " << exprs[i];
  }
}

// Loki looks its keywords and function names up in lower case; a function's
// name only before "(" (or a grouping and "("), elsewhere it is a label name.
// Grafana's grammar does so for keywords and aggregations but not for the
// range functions: RATE( is the one row here it refuses.
TEST(LogqlParser, KeywordsInAnyCaseAsLokiReadsThem) {
  struct Row {
    const char* expr;
    bool grammarAccepts;
  };
  constexpr Row kRows[] = {
      {"{job=\"api\"} | regexP \"(?P<status>\\\\d+)\" | JSON | Logfmt --strict", true},
      {"SUM BY (job) (count_over_time({job=\"api\"}[5m])) AND on(job) vector(1)", true},
      {"{job=\"api\"} | json | Rate=\"x\" | Line_Format \"{{.a}}\"", true},
      {"RATE({job=\"api\"}[5m])", false},
  };
  std::vector<std::string> exprs;
  for (const Row& r : kRows) {
    const ParseResult p = Parse(r.expr);
    EXPECT_FALSE(p.error.has_value()) << r.expr << ": " << p.error->message << " at " << p.error->pos;
    exprs.push_back(r.expr);
  }
  // Case stays a name's own where no keyword is meant.
  const ParseResult name = Parse("{job=\"api\"} | json | Rate > \"x\"");
  ASSERT_TRUE(name.error.has_value());
  EXPECT_NE(name.error->message.find("expected a number"), std::string::npos) << name.error->message;
  const std::string missing = testing::LogqlCheckerMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  const std::vector<std::string> peer = testing::LezerVerdicts(exprs);
  ASSERT_EQ(peer.size(), exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    EXPECT_EQ(peer[i].empty(), kRows[i].grammarAccepts) << exprs[i] << ": " << peer[i];
  }
}

TEST(LogqlParser, GrafanaVariablesAreFilledFirst) {
  EXPECT_FALSE(Check("sum by (level) (count_over_time({job=~\"$job\"} |= \"$search\" [$__auto]))").has_value());
  EXPECT_FALSE(Check("rate({job=\"${job:regex}\"}[$__interval])").has_value());
  const std::optional<Error> e = Check("rate({job=\"$job\"}[$__interval]) by");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->pos, std::string("rate({job=\"$job\"}[$__interval]) by").size());
}

TEST(LogqlParser, NeverCrashesOnDeepNesting) {
  const std::string deep = std::string(100000, '(') + "vector(1)" + std::string(100000, ')');
  EXPECT_TRUE(Parse(deep).error.has_value());
  const std::string filters = "{a=\"b\"} | " + std::string(50000, '(') + "x=\"y\"";
  EXPECT_TRUE(Parse(filters).error.has_value());
}

}  // namespace
}  // namespace dashlift::logql
