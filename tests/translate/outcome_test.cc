#include "translate/outcome.h"

#include <gtest/gtest.h>

namespace dashlift::translate {
namespace {

TEST(TodoTest, WrittenForms) {
  const Todo noMapping{Reason::kNoMapping, "custom.metric", {}};
  struct Case {
    Todo todo;
    std::string want;
  } cases[] = {
      {noMapping, "# TODO: no mapping for 'custom.metric'"},
      {{Reason::kParse, "a{", {}}, "# TODO: parse 'a{'"},
      {{Reason::kTimeShift, "", {}}, "# TODO: time-shift \u2014 add 'offset' modifier manually"},
      {{Reason::kFormulaTimeShift, "", {}}, "# TODO: time-shift"},
      {{Reason::kUnsupportedFunction, "forecast", {}}, "# TODO: forecast() has no PromQL equivalent"},
      {{Reason::kUnsupportedFunction, "anomalies", {}},
       "# TODO: anomalies() has no PromQL equivalent \u2014 use Grafana ML or threshold alerting"},
      {{Reason::kFormula, "q1 + q2", {noMapping}},
       "# TODO: formula \"q1 + q2\" \u2014 no mapping for 'custom.metric'"},
      {{Reason::kMissingQuery, "", {}}, "# missing"},
      {{Reason::kDataSource, "logs", {}}, "# TODO: data_source=\"logs\" needs a logs: section in the mapping file"},
      {{Reason::kWidgetDataSource, "rum", {}},
       "# TODO: sunburst uses data_source=\"rum\" \u2014 no Prometheus equivalent"},
      {{Reason::kCheck, "http.can_connect", {}}, "# TODO: check \"http.can_connect\""},
      {{Reason::kEmbeddedTodo, "count(x)", {noMapping}}, "count(x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.todo.Text(), c.want) << c.want;
  const Todo nested{Reason::kFormula, "q", {{Reason::kEmbeddedTodo, "x", {noMapping}}}};
  EXPECT_EQ(nested.Root(), noMapping);
}

// The word a report counts a TODO under comes from its reason, never from
// its written form.
TEST(TodoTest, Kinds) {
  const Todo noMapping{Reason::kNoMapping, "custom.metric", {}};
  struct Case {
    Todo todo;
    std::string want;
  } cases[] = {
      {noMapping, "no mapping"},
      {{Reason::kParse, "# TODO: x", {}}, "parse"},
      {{Reason::kTimeShift, "", {}}, "time-shift"},
      {{Reason::kUnsupportedFunction, "anomalies", {}}, "anomalies"},
      {{Reason::kUnsupportedFunction, "", {}}, "other"},
      {{Reason::kFormula, "q1", {noMapping}}, "formula"},
      {{Reason::kMissingQuery, "", {}}, "other"},
      {{Reason::kEmbeddedTodo, "count((# TODO: no mapping for 'm'))", {noMapping}}, "other"},
      {{Reason::kLog, "log search \"a\": x", {}}, "log"},
      {{Reason::kLog, "data_source=\"rum\" has no LogQL equivalent", {}}, "data_source"},
      {{Reason::kInexact, ".as_count() counts Datadog's points", {}}, "other"},
      {{Reason::kInexact, "avg(last_5m) of a count", {}}, "avg"},
      {{Reason::kInvalidQuery, "invalid PromQL: x at 0", {}}, "invalid"},
      {{Reason::kMonitorQuery, "x", {}}, "cannot"},
      {{Reason::kMonitorType, "composite", {}}, "monitor type"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.todo.Kind(), c.want) << c.todo.Text();
  // The written form is its body after the mark, but for the two that have none.
  for (const Case& c : cases) {
    const Reason r = c.todo.reason;
    if (r == Reason::kMissingQuery || r == Reason::kEmbeddedTodo) continue;
    EXPECT_EQ(c.todo.Text(), "# TODO: " + c.todo.Body());
  }
  // A formula's text names its cause by the cause's body, spaces trimmed.
  const Todo padded{Reason::kLog, "  two  ", {}};
  EXPECT_EQ((Todo{Reason::kFormula, "q", {padded}}.Text()), "# TODO: formula \"q\" \u2014 two");
  EXPECT_EQ((Todo{Reason::kFormula, "q", {{Reason::kMissingQuery, "", {}}}}.Text()),
            "# TODO: formula \"q\" \u2014 # missing");
}

TEST(TranslationTest, ValueAndText) {
  const Translation ok = Translation::Of("sum(up)");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "sum(up)");
  // A translated expression is never a TODO, whatever its text holds.
  EXPECT_TRUE(Translation::Of("# not a todo").ok());
  const Translation todo = Translation::Untranslated(Reason::kNoMapping, "m");
  EXPECT_FALSE(todo.ok());
  EXPECT_EQ(todo.expr(), "");
  EXPECT_EQ(todo.Text(), "# TODO: no mapping for 'm'");
}

// Text without an outcome: deployed dashboards and model answers.
TEST(LooksLikeTodoTest, Table) {
  struct Case {
    const char* text;
    bool todo;
  } cases[] = {
      {"# TODO: x", true},
      {"# missing", true},
      {"#", true},
      {"   # TODO: padded", true},
      {"\xc2\xa0\xe3\x80\x80# x", true},  // NBSP and ideographic space trim too
      {"sum(x) # TODO later", true},
      {"# TODO: formula \"query1\" \u2014 bad", true},
      {"sum(x)", false},
      {"", false},
      {"a#TODO", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeTodo(c.text), c.todo) << c.text;
}

}  // namespace
}  // namespace dashlift::translate
