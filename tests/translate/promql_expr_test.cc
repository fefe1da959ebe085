// The PromQL tree prints as the translator has always written its queries,
// and offsets put on it by walking land where a scan of the text puts them.
#include "translate/promql_expr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "translate/funcs.h"

namespace dashlift::translate {
namespace {

using E = PromExpr;

E selector(std::string name, std::vector<std::string> matchers, std::string range = "") {
  E s = E::Selector(std::move(name), std::move(matchers));
  s.range = std::move(range);
  return s;
}

struct Case {
  std::string name;
  E tree;
  std::string printed;
};

std::vector<Case> cases() {
  E info = E::Selector("kube_node_info");
  info.braces = true;
  E join = E::Binary("*", E::Paren(selector("node_load1", {})),
                     E::Call("label_replace", {info, E::String("\"instance\""),
                                               E::String("\"$1:9100\""),
                                               E::String("\"internal_ip\""),
                                               E::String("\"(.*)\"")}),
                     " on(instance) group_left(node)");
  join.multiline = true;
  E buckets = E::Aggregate("sum", {E::Call("rate", {selector("h_bucket", {}, "5m")})},
                           {"le", "svc"});
  buckets.groupingFirst = true;
  E raw = E::Raw("sum(a{x=\"1\"}) / sum(b)");
  return {
      {"bare name", selector("up", {}), "up"},
      {"matchers and range", selector("up", {"a=\"1\"", "b=~\"$v\""}, "$__interval"),
       "up{a=\"1\", b=~\"$v\"}[$__interval]"},
      {"aggregation by", E::Aggregate("avg", {selector("m", {"a=\"1\""})}, {"host", "svc"}),
       "avg(m{a=\"1\"}) by (host, svc)"},
      {"quantile",
       E::Aggregate("quantile", {E::Number("0.9"), E::Call("rate", {selector("m", {}, "1m")})}),
       "quantile(0.9, rate(m[1m]))"},
      {"histogram", E::Call("histogram_quantile", {E::Number("0.99"), buckets}),
       "histogram_quantile(0.99, sum by (le, svc) (rate(h_bucket[5m])))"},
      {"scaled", E::Binary("*", E::Paren(raw), E::Number("1000")),
       "(sum(a{x=\"1\"}) / sum(b)) * 1000"},
      {"node join", join,
       "(node_load1)\n  * on(instance) group_left(node)\n  label_replace(kube_node_info{}, "
       "\"instance\", \"$1:9100\", \"internal_ip\", \"(.*)\")"},
  };
}

TEST(PromExpr, PrintsTheTranslatorsSpacing) {
  for (const Case& c : cases()) EXPECT_EQ(PrintPromQL(c.tree), c.printed) << c.name;
}

TEST(PromExpr, OffsetOnTheTreeIsOffsetOnTheText) {
  for (const Case& c : cases()) {
    E t = c.tree;
    AddOffset(&t, "1h");
    EXPECT_EQ(PrintPromQL(t), injectOffset(c.printed, "1h")) << c.name;
  }
}

TEST(PromExpr, OffsetGoesAfterTheRangeAndOnlyOnce) {
  E s = selector("m", {"a=\"1\""}, "5m");
  E t = E::Call("increase", {s});
  AddOffset(&t, "1d");
  AddOffset(&t, "1w");
  EXPECT_EQ(PrintPromQL(t), "increase(m{a=\"1\"}[5m] offset 1d)");
  E raw = E::Raw("rate(x[1m]) / y offset 5m");
  AddOffset(&raw, "1h");
  EXPECT_EQ(PrintPromQL(raw), "rate(x[1m] offset 1h) / y offset 5m");
}

}  // namespace
}  // namespace dashlift::translate
