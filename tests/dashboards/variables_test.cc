/*
 * Tests how the template variables of a Datadog dashboard turn into Grafana variables.
 * buildVariables puts two data source variables first, so the converted ones are read from index 2
 * on. The input goes in as V values together with the built-in catalog, and the results are
 * compared by name, query and label, or as whole JSON where the shape matters. titleCase, whose
 * casing the name-based labels share, has a table of its own.
 */
#include "dashboards/variables.h"

#include <gtest/gtest.h>

#include "json/writer.h"

namespace dashlift::dashboards {
namespace {

// The third field is a fixed marker text; the JSON expected for env has "All" as its current value
// instead.
datadog::TemplateVariable V(const std::string& name, const std::string& prefix = "") {
  return datadog::TemplateVariable{name, prefix, "default-ignored"};
}

// Fits query variables, whose Query is an object; the data source variables hold a plain string
// there and are compared directly.
std::string Query(const grafana::Variable& v) { return v.Query["query"].get<std::string>(); }

TEST(BuildVariablesTest, DataSourceVariablesComeFirst) {
  const auto vars = buildVariables({}, translate::BuiltinCatalog());
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(json::Write(grafana::ToJSON(vars[0])).value(), R"js({
  "name": "datasource",
  "type": "datasource",
  "query": "prometheus",
  "label": "Datasource",
  "hide": 0,
  "includeAll": false,
  "multi": false,
  "refresh": 1,
  "current": {},
  "options": []
})js");
  EXPECT_EQ(vars[1].Name, "loki_datasource");
  EXPECT_EQ(vars[1].Query, "loki");
  EXPECT_EQ(vars[1].Label, "Loki Datasource");
}

TEST(BuildVariablesTest, KnownAndGenericVariablesFirstNameWins) {
  // Two data source variables plus cluster and env make 4: the second cluster is dropped, and its
  // prefix "other" leaves no trace.
  const auto vars = buildVariables({V("cluster", "kube_cluster_name"), V("env", "environment"),
                                    V("cluster", "other")}, translate::BuiltinCatalog());
  ASSERT_EQ(vars.size(), 4u);
  EXPECT_EQ(vars[2].Name, "cluster");
  EXPECT_EQ(Query(vars[2]), "label_values(kube_node_info, cluster)");
  EXPECT_EQ(vars[2].Label, "Cluster");
  EXPECT_EQ(json::Write(grafana::ToJSON(vars[3])).value(), R"js({
  "name": "env",
  "type": "query",
  "query": {
    "query": "label_values(environment)",
    "refId": "StandardVariableQuery"
  },
  "label": "Env",
  "datasource": {
    "type": "prometheus",
    "uid": "${datasource}"
  },
  "definition": "label_values(environment)",
  "hide": 0,
  "includeAll": true,
  "allValue": ".*",
  "multi": true,
  "refresh": 2,
  "sort": 1,
  "current": {
    "text": "All",
    "value": "$__all"
  },
  "options": []
})js");
}

TEST(BuildVariablesTest, QueriesAndLabels) {
  struct Case {
    datadog::TemplateVariable in;
    std::string query;
    std::string label;
  };
  // A known name such as host picks a fixed query. Otherwise the label comes from the prefix, or
  // from the name if the prefix is empty, and is rewritten on the way: @usr.id loses the @ and its
  // dot becomes an underscore, giving usr_id.
  const Case cases[] = {
      {V("scope"), "label_values(kube_namespace_status_phase, namespace)", "Namespace (scope)"},
      {V("host", "host"), "label_values(kube_node_info, node)", "Node"},
      {V("node"), "label_values(kube_node_info, node)", "Node"},
      {V("User", "usr"), "label_values(audit_event_total, user)", "User"},
      {V("user", "usr"), "label_values(usr)", "User"},   // names match exactly
      {V("service"), "label_values(service)", "Service"},  // no prefix: the name
      // The prefix tag's label, as the queries filter on it.
      {V("kube-namespace", "kube_namespace"), "label_values(namespace)", "Kube-Namespace"},
      {V("ns", "kube_namespace"), "label_values(namespace)", "Ns"},
      {V("kube_cluster_name", "kube_cluster_name"), "label_values(cluster)", "Kube_cluster_name"},
      {V("svc", "service.name"), "label_values(service_name)", "Svc"},
      {V("user", "@usr.id"), "label_values(usr_id)", "User"},  // a log attribute
      {V("", ""), "label_values()", ""},
  };
  for (const Case& c : cases) {
    const auto vars = buildVariables({c.in}, translate::BuiltinCatalog());
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(Query(vars[2]), c.query) << c.in.Name;
    EXPECT_EQ(vars[2].Definition, c.query) << c.in.Name;
    EXPECT_EQ(vars[2].Label, c.label) << c.in.Name;
  }
  // Duplicates are judged by name, not by query: host and node share one query, yet both stay, so
  // 2 + 2 = 4.
  EXPECT_EQ(buildVariables({V("host"), V("node")}, translate::BuiltinCatalog()).size(), 4u);
}

TEST(TitleCaseTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The split literals keep a hex escape from swallowing the next letter: b is a hex digit, so
  // \xa0b would be one escape. A hyphen, dot, space or tab starts a new word; an underscore or a
  // digit does not.
  const Case cases[] = {
      {"env", "Env"},
      {"kube-namespace", "Kube-Namespace"},
      {"service_name", "Service_name"},
      {"availability.zone", "Availability.Zone"},
      {"a b\tc", "A B\tC"},
      {"9lives x", "9lives X"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89t\xc3\xa9"},                // été -> Été
      {"x\xc3\xa9y", "X\xc3\xa9y"},                              // é inside a word
      {"a\xc2\xa0" "b", "A\xc2\xa0" "B"},                         // NBSP separates
      {"a\xe2\x80\x94" "b", "A\xe2\x80\x94" "b"},                 // em dash does not
      {"\xc7\x86" "ungla", "\xc7\x85" "ungla"},                   // dž -> Dž (title, not upper)
      {"\xe1\x83\x90\xe1\x83\x91 x", "\xe1\x83\x90\xe1\x83\x91 X"},  // Georgian: own title case
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(titleCase(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dashlift::dashboards
