// Which metrics and tag keys a query hands the starter mapping file.
#include "mapping/survey.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dashlift::mapping {
namespace {

std::vector<std::string> metricNames(const Survey& s) {
  std::vector<std::string> out;
  for (const Survey::MetricUse& m : s.Metrics()) out.push_back(m.metric);
  return out;
}

TEST(Survey, QueriesGiveTheirMetricsAndTagKeys) {
  struct Case {
    std::string query;
    std::vector<std::string> metrics;  // most used first, ties by name
    std::vector<std::string> tags;
  };
  const std::vector<Case> cases = {
      {"avg:a.b{env:prod,!team:x} by {host,svc}", {"a.b"}, {"env", "host", "svc", "team"}},
      // Template variables, bare tags and key:* match on no key; a variable
      // as a key's value does.
      {"sum:m{$scope,bare,k:*,v:$var.value}", {"m"}, {"v"}},
      // NOT and IN name their key alone.
      {"sum:m{NOT phase:running or NOT phase:done}", {"m"}, {"phase"}},
      {"avg:m{(entrypointid NOT IN (a,b)) AND $api}", {"m"}, {"entrypointid"}},
      // Every query of arithmetic and calls, each metric once per query.
      {"top(avg:x{a:1}.as_count(), 5, 'mean', 'desc') / sum:y{*} by {b} + avg:x{*}",
       {"x", "y"},
       {"a", "b"}},
      // A classic request's several queries.
      {"avg:p{*}, avg:q{c:1}", {"p", "q"}, {"c"}},
      // A metric monitor's query.
      {"avg(last_5m):max:mon.m{d:1} by {e} > 3", {"mon.m"}, {"d", "e"}},
      // Forms the translator does not read add nothing.
      {"m{env:x}", {}, {}},
      {"count(v: v>=0):m{env:x}", {}, {}},
      {"avg:m{env:x", {}, {}},
  };
  for (const Case& c : cases) {
    const translate::Catalog catalog;
    Survey s(catalog);
    s.AddQuery(c.query, "f.json");
    EXPECT_EQ(metricNames(s), c.metrics) << c.query;
    EXPECT_EQ(s.TagKeys(), c.tags) << c.query;
  }
}

TEST(Survey, CatalogMetricsAndTagsAreLeftOutAndUsesCounted) {
  translate::Catalog catalog;
  catalog.metrics["known"] = {};
  catalog.tags["host"] = "node";
  Survey s(catalog);
  s.AddQuery("avg:known{host:a} / avg:new{host:a,zone:b}", "one.json");
  s.AddQuery("sum:new{*} - sum:new{*}", "two.json");
  s.AddQuery("sum:other{*}", "two.json");
  const std::vector<Survey::MetricUse> m = s.Metrics();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].metric, "new");
  EXPECT_EQ(m[0].queries, 2);
  EXPECT_EQ(m[0].files, (std::vector<std::string>{"one.json", "two.json"}));
  EXPECT_EQ(m[1].metric, "other");
  EXPECT_EQ(s.TagKeys(), std::vector<std::string>{"zone"});
}

}  // namespace
}  // namespace dashlift::mapping
