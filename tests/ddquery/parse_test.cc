#include "ddquery/parse.h"

#include <gtest/gtest.h>

#include <string>

#include "ddquery/tree.h"

namespace dashlift::ddquery {
namespace {

std::string noSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Each form prints back as written (spacing aside), and the printed text
// parses to the same tree.
TEST(DdQueryParseTest, FormsPrintBackAndReparse) {
  const char* const cases[] = {
      "avg:system.cpu.user{*}",
      "avg:system.cpu.user{host:web-1,!env:prod,role:db*} by {host,env}",
      "sum:a.b{$scope,$cluster-id,kube_cluster_name:$Cluster.value}.as_count()",
      "sum:a{*} by {service.name}.rollup(sum, 60).as_count()",
      "sum:a{*}.as_rate().rollup(avg, 30)",
      "sum:a{*}.fill(zero, 30)",
      "sum:a{*}.fill(null)",
      "avg:a{(status:400 OR s) AND $cluster_name} by {status}",
      "avg:a{(entrypointid NOT IN (websocket,webhook)) AND $apiname}",
      "avg:a{env IN (prod, staging)}",
      "avg:a{(mode:system or mode:user) AND $cluster}",
      "avg:a{$host AND (NOT error.type:*)}",
      "count(v: v>=0):data_streams.latency{type:kafka} by {service}.as_rate().rollup(10)",
      "rate(elasticsearch.docs.count{$scope})",
      "zilliz.latency.p99{a:b} by {cluster_id}",
      "default_zero(avg:kubernetes.pods.running{*} by {kube_namespace}) + 1",
      "100 * sum:a{*} / (sum:a{*} + sum:b{*})",
      "(1 - avg:a{*} / avg:b{*}) * 100",
      "-avg:a{*} - -1",
      "top(avg:a{*} by {host}, 10, 'mean', 'desc')",
      "timeshift(sum:a{*}, -300)",
      "calendar_shift(query1, '-1d', 'UTC')",
      "anomalies(avg:a{*}, 'basic', 2, direction='above', interval=20)",
      "query1 / query2 * 100",
      "reduce(rollup(rollup(query1, 'max', 10), 'p50', 86400), 'last')",
      "percentile(query1, 'p90', { * })",
      "per_second(query1)",
      "1.5e3 * .5",
      "avg:a{a,,b}",
      "avg:a{}",
      "sum:system.mem.usable{$scope}, sum:system.mem.total{$scope}-sum:system.mem.usable{$scope}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const StatusOr<Node> t = Parse(text);
    ASSERT_TRUE(t.ok()) << t.status().message();
    const std::string printed = Print(*t);
    EXPECT_EQ(noSpace(printed), noSpace(text));
    const StatusOr<Node> again = Parse(printed);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(*again, *t) << printed;
  }
}

TEST(DdQueryParseTest, TreeHoldsTheQueryParts) {
  const StatusOr<Node> t =
      Parse("sum:kube.pods{!env:prod,host:web-*,$scope} by {kube_namespace}.as_count() * 2");
  ASSERT_TRUE(t.ok()) << t.status().message();
  ASSERT_EQ(t->kind, Node::Kind::kBinary);
  EXPECT_EQ(t->text, "*");
  const Node& q = t->children[0];
  ASSERT_EQ(q.kind, Node::Kind::kQuery);
  EXPECT_EQ(q.aggregator, "sum");
  EXPECT_EQ(q.text, "kube.pods");
  ASSERT_EQ(q.filter.children.size(), 3u);
  const Term neg = ReadTerm(q.filter.children[0].text);
  EXPECT_TRUE(neg.negated);
  EXPECT_EQ(neg.key, "env");
  EXPECT_EQ(neg.value, "prod");
  EXPECT_EQ(ReadTerm(q.filter.children[1].text).value, "web-*");
  const Term var = ReadTerm(q.filter.children[2].text);
  EXPECT_TRUE(var.variable);
  EXPECT_EQ(var.value, "scope");
  EXPECT_EQ(q.by, std::vector<std::string>{"kube_namespace"});
  ASSERT_EQ(q.children.size(), 1u);
  EXPECT_EQ(q.children[0].text, "as_count");
  EXPECT_EQ(t->children[1].text, "2");

  // * binds tighter than +, and the operators are left-associative.
  const StatusOr<Node> arith = Parse("1 + 2 * 3 - 4");
  ASSERT_TRUE(arith.ok());
  EXPECT_EQ(arith->text, "-");
  EXPECT_EQ(arith->children[0].text, "+");
  EXPECT_EQ(arith->children[0].children[1].text, "*");

  // OR binds looser than AND; NOT IN keeps its values.
  const StatusOr<Filter> f = ParseFilter("a:1 AND b:2 OR c NOT IN (x,y)");
  ASSERT_TRUE(f.ok()) << f.status().message();
  ASSERT_EQ(f->children.size(), 1u);
  const Filter& orNode = f->children[0];
  EXPECT_EQ(orNode.kind, Filter::Kind::kOr);
  EXPECT_EQ(orNode.children[0].kind, Filter::Kind::kAnd);
  EXPECT_EQ(orNode.children[1].kind, Filter::Kind::kIn);
  EXPECT_EQ(orNode.children[1].op, "NOT IN");
  EXPECT_EQ(orNode.children[1].values, (std::vector<std::string>{"x", "y"}));
}

TEST(DdQueryParseTest, MonitorForms) {
  struct Case {
    const char* text;
    const char* change;
    const char* timeAgg;
    const char* window;
    const char* shift;
    const char* comparator;
    const char* threshold;
  };
  const Case cases[] = {
      {"avg(last_5m):default_zero(avg:kubernetes.pods.running{*} by {kube_namespace}) + 1 <= 1",
       "", "avg", "last_5m", "", "<=", "1"},
      {"change(avg(last_5m),last_5m):sum:a{phase:failed} by {ns} > 10", "change", "avg",
       "last_5m", "last_5m", ">", "10"},
      {"pct_change(avg(last_1h), last_1h):sum:a{*} >= -5.5", "pct_change", "avg", "last_1h",
       "last_1h", ">=", "-5.5"},
      {"max(next_3d):forecast(avg:a{*}, 'seasonal', 1, interval='60m') >= 99", "", "max",
       "next_3d", "", ">=", "99"},
      {"avg(last_15m):avg:postgresql.percent_usage_connections{*} > 0.9 by {host}", "", "avg",
       "last_15m", "", ">", "0.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const StatusOr<Monitor> m = ParseMonitor(c.text);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(m->change, c.change);
    EXPECT_EQ(m->timeAgg, c.timeAgg);
    EXPECT_EQ(m->window, c.window);
    EXPECT_EQ(m->shift, c.shift);
    EXPECT_EQ(m->comparator, c.comparator);
    EXPECT_EQ(m->threshold, c.threshold);
    const std::string printed = PrintMonitor(*m);
    EXPECT_EQ(noSpace(printed), noSpace(c.text));
    const StatusOr<Monitor> again = ParseMonitor(printed);
    ASSERT_TRUE(again.ok()) << again.status().message();
    EXPECT_EQ(*again, *m);
  }
  // The arithmetic after a wrapper is part of the tree.
  const StatusOr<Monitor> m = ParseMonitor(cases[0].text);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->query.kind, Node::Kind::kBinary);
  EXPECT_EQ(m->query.children[0].text, "default_zero");
  EXPECT_EQ(m->query.children[1].text, "1");
}

TEST(DdQueryParseTest, ErrorsNameTheBytePosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "at byte 0: expected a query, a number or a name"},
      {"avg:a{*", "at byte 7: expected ',' or '}' in the filter"},
      {"avg:a{*} by {host", "at byte 17: expected '}' after the group-by tags"},
      {"avg:a{*} +", "at byte 10: expected a query, a number or a name"},
      {"avg:{*}", "at byte 4: expected a metric name after the aggregator"},
      {"abs(query1", "at byte 10: expected ',' or ')' in the arguments"},
      {"query1 query2", "at byte 7: unexpected 'q'"},
      {"avg:a{env IN prod}", "at byte 13: expected '('"},
      {"top(q, 'mean)", "at byte 7: unclosed quote"},
  };
  for (const Case& c : cases) {
    const StatusOr<Node> t = Parse(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.status().message(), c.message) << c.text;
  }
  const StatusOr<Monitor> m = ParseMonitor("avg(last_5m):avg:a{*} > x");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.status().message(), "at byte 24: expected the threshold, a number");
  // Hostile nesting is refused, not recursed into.
  const std::string deep = std::string(100000, '(') + "1" + std::string(100000, ')');
  const StatusOr<Node> d = Parse(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.status().message().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace dashlift::ddquery
