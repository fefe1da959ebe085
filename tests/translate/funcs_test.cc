#include "translate/funcs.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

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

TEST(FuncsTest, InjectOffset) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"(sum(rate(m{a="b"}[5m])))", R"(sum(rate(m{a="b"}[5m] offset 1w)))"},
      {R"(avg(m{a="b"}))", R"(avg(m{a="b"} offset 1w))"},
      {R"((m{a="b"} / n{c="d"}))", R"((m{a="b"} offset 1w / n{c="d"} offset 1w))"},
      {R"(rate(m{a="b"}[5m] offset 1d))", R"(rate(m{a="b"}[5m] offset 1d))"},
      {"sum(m)", "sum(m)"},
      {R"(m{a="b"})", R"(m{a="b"})"},
      // A multi-byte character after the selector stays whole.
      {"m{a=\"b\"}\xc3\xa9", "m{a=\"b\"} offset 1w\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(injectOffset(c.in, "1w"), c.want) << c.in;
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
