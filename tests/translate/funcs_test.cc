#include "translate/funcs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "support/promql.h"

namespace dashlift::translate {
namespace {

TEST(FuncsTest, FindWordFuncStart) {
  struct Case {
    std::string s, name;
    std::ptrdiff_t want;
  } cases[] = {
      {"myweek_before(x) + week_before(y)", "week_before", 19},
      {"x.week_before(y)", "week_before", 2},
      {"week_before (y)", "week_before", -1},
      {"week_before(y)", "week_before", 0},
      {"Week_before(y)", "week_before", -1},
      {"week_before", "week_before", -1},
      {"", "top", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(findWordFuncStart(c.s, c.name), c.want) << c.s;
}

TEST(FuncsTest, MatchingParen) {
  EXPECT_EQ(matchingParen("f(a(b)c)d", 1), 7);
  EXPECT_EQ(matchingParen("f(a(b)c)d", 0), -1);
  EXPECT_EQ(matchingParen("f(a", 1), -1);
  EXPECT_EQ(matchingParen("f()", 3), -1);
  EXPECT_EQ(matchingParen("f()", -1), -1);
  // Braces and quotes are not special.
  EXPECT_EQ(matchingParen(R"x(f(")"))x", 1), 3);
}

TEST(FuncsTest, TransformAndStrip) {
  EXPECT_EQ(stripFuncWrapper("autosmooth(a", "autosmooth"), "autosmooth(a");
  EXPECT_EQ(stripFuncWrapper("autosmooth(autosmooth(a))", "autosmooth"), "a");
  EXPECT_EQ(stripFuncWrapper("x + autosmooth(a) - autosmooth(b)", "autosmooth"), "x + a - b");
  // The first unclosed call stops the rewriting, later calls included.
  EXPECT_EQ(stripFuncWrapper("autosmooth(b) + autosmooth(a", "autosmooth"), "b + autosmooth(a");
  int calls = 0;
  EXPECT_EQ(transformFuncWrapper("diff(a) / diff(b)", "diff",
                                 [&](std::string_view in) {
                                   ++calls;
                                   return "d[" + std::string(in) + "]";
                                 }),
            "d[a] / d[b]");
  EXPECT_EQ(calls, 2);
}

// Every vector selector gets the offset once, after its range; nothing else
// that looks like a name does (functions, aggregators, keywords, label
// lists, strings, durations, Grafana variables).
TEST(FuncsTest, InjectOffset) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(sum(rate(m{a="b"}[5m])))", R"(sum(rate(m{a="b"}[5m] offset 1w)))"},
      {R"(avg(m{a="b"}))", R"(avg(m{a="b"} offset 1w))"},
      {R"((m{a="b"} / n{c="d"}))", R"((m{a="b"} offset 1w / n{c="d"} offset 1w))"},
      {R"(rate(m{a="b"}[5m] offset 1d))", R"(rate(m{a="b"}[5m] offset 1d))"},
      {"sum(kubelet_running_pods)", "sum(kubelet_running_pods offset 1w)"},
      {"m", "m offset 1w"},
      {R"(m{a="b"})", R"(m{a="b"} offset 1w)"},
      {R"({__name__="m"})", R"({__name__="m"} offset 1w)"},
      {"rate(m[$__rate_interval])", "rate(m[$__rate_interval] offset 1w)"},
      {"sum by (pod, ns) (m) / ignoring(pod) group_left(node) n",
       "sum by (pod, ns) (m offset 1w) / ignoring(pod) group_left(node) n offset 1w"},
      {"sum without(x) (m) and on(y) n > bool 5", "sum without(x) (m offset 1w) and on(y) n offset 1w > bool 5"},
      {"histogram_quantile(0.9, sum(rate(m_bucket[5m])) by (le))",
       "histogram_quantile(0.9, sum(rate(m_bucket[5m] offset 1w)) by (le))"},
      {R"~(label_replace(m{x="a}"}, "dst", "$1 or n", "src", "(.*)"))~",
       R"~(label_replace(m{x="a}"} offset 1w, "dst", "$1 or n", "src", "(.*)"))~"},
      {R"(count_values("value", m))", R"(count_values("value", m offset 1w))"},
      {"topk(5, m) or vector(0)", "topk(5, m offset 1w) or vector(0)"},
      {"max_over_time((m)[1h:5m])", "max_over_time((m offset 1w)[1h:5m])"},
      {"1e-3 * m - Inf + NaN", "1e-3 * m offset 1w - Inf + NaN"},
      {"m offset 1d + n", "m offset 1d + n offset 1w"},
      {"job:req:rate5m", "job:req:rate5m offset 1w"},
      {"m {a=\"b\"} [5m]", "m {a=\"b\"} [5m] offset 1w"},
      {"time() - $threshold", "time() - $threshold"},
      {"", ""},
      // A multi-byte character after the selector stays whole.
      {"m{a=\"b\"}\xc3\xa9", "m{a=\"b\"} offset 1w\xc3\xa9"},
      // Unclosed text ends the selector where the text ends.
      {R"(sum(m{a="b)", R"(sum(m{a="b offset 1w)"},
  };
  for (const Case& c : cases) EXPECT_EQ(injectOffset(c.in, "1w"), c.want) << c.in;
}

TEST(FuncsTest, InjectOffsetKeepsPromQLValid) {
  if (!testing::HavePromtool()) GTEST_SKIP() << "promtool is not installed";
  std::vector<std::string> out;
  for (const char* in : {"sum by (pod, ns) (m) / ignoring(pod) group_left(node) n",
                         "sum without(x) (m) and on(y) n > bool 5",
                         "histogram_quantile(0.9, sum(rate(m_bucket[5m])) by (le))",
                         R"~(label_replace(m{x="a}"}, "dst", "$1 or n", "src", "(.*)"))~",
                         R"(count_values("value", m))", "max_over_time((m)[1h:5m])",
                         "1e-3 * m - Inf + NaN", "m offset 1d + n", "m {a=\"b\"} [5m]"}) {
    out.push_back(injectOffset(in, "1w"));
  }
  EXPECT_EQ(testing::PromqlRefusals(out), "");
}

TEST(FuncsTest, ReplaceAllFuncFollowsGoEmptyMatchRules) {
  static const RE2 re("a*");
  auto mark = [](const std::string_view* g) { return "<" + std::string(g[0]) + ">"; };
  // Go: regexp.MustCompile("a*").ReplaceAllStringFunc("baaac", ...) == "<>b<aaa>c<>"
  EXPECT_EQ(replaceAllFunc("baaac", re, mark), "<>b<aaa>c<>");
  EXPECT_EQ(replaceAllFunc("", re, mark), "<>");
}

}  // namespace
}  // namespace dashlift::translate
