#include "datadog/monitor.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace dashlift::datadog {
namespace {

Monitor MustParse(const std::string& text) {
  auto m = ParseMonitor(text);
  EXPECT_TRUE(m.ok()) << text << ": " << m.status().message();
  return m.ok() ? *m : Monitor{};
}

TEST(ParseMonitorTest, ReadsTheListedMembers) {
  Monitor m = MustParse(R"({
    "id": -42, "name": "High memory", "type": "query alert",
    "query": "avg(last_5m):avg:kubernetes.memory.usage{*} > 1", "message": "hi",
    "tags": ["team:infra", "integration:kubernetes"], "priority": 3, "unknown": {"x": [1]},
    "options": {"thresholds": {"critical": 1000, "warning": 800.5, "ok": "ignored"},
                "on_missing_data": "show_no_data", "notify_no_data": true, "notify_audit": false}})");
  EXPECT_EQ(m.ID, -42);
  EXPECT_EQ(m.Name, "High memory");
  EXPECT_EQ(m.Type, "query alert");
  EXPECT_EQ(m.Query, "avg(last_5m):avg:kubernetes.memory.usage{*} > 1");
  EXPECT_EQ(m.Message, "hi");
  EXPECT_EQ(m.Tags, (std::vector<std::string>{"team:infra", "integration:kubernetes"}));
  EXPECT_EQ(m.Options.Thresholds.Critical, 1000);
  EXPECT_EQ(m.Options.Thresholds.Warning, 800.5);
  EXPECT_EQ(m.Options.OnMissingData, "show_no_data");
  EXPECT_TRUE(m.Options.NotifyNoData);
  EXPECT_EQ(m.Definition, nullptr);
}

TEST(ParseMonitorTest, MissingAndNullMembersLeaveFieldsEmpty) {
  for (const char* text : {
           R"({})",
           R"({"id":null,"name":null,"tags":null,"options":null,"definition":null})",
           R"({"options":{"thresholds":null,"on_missing_data":null,"notify_no_data":null}})",
           R"({"options":{"thresholds":{"critical":null,"warning":null}}})",
       }) {
    Monitor m = MustParse(text);
    EXPECT_EQ(m.ID, 0) << text;
    EXPECT_EQ(m.Name, "") << text;
    EXPECT_TRUE(m.Tags.empty()) << text;
    EXPECT_FALSE(m.Options.Thresholds.Critical.has_value()) << text;
    EXPECT_FALSE(m.Options.Thresholds.Warning.has_value()) << text;
    EXPECT_FALSE(m.Options.NotifyNoData) << text;
    EXPECT_EQ(m.Definition, nullptr) << text;
  }
}

TEST(ParseMonitorTest, ZeroThresholdIsPresent) {
  Monitor m = MustParse(R"({"options":{"thresholds":{"critical":0}}})");
  ASSERT_TRUE(m.Options.Thresholds.Critical.has_value());
  EXPECT_EQ(*m.Options.Thresholds.Critical, 0);
  EXPECT_FALSE(m.Options.Thresholds.Warning.has_value());
}

TEST(ParseMonitorTest, KeysMatchExactlyFirstThenWithoutCase) {
  Monitor m = MustParse(R"({"NAME":"upper","Tags":["a:b"],"Options":{"Thresholds":{"CRITICAL":5}}})");
  EXPECT_EQ(m.Name, "upper");
  EXPECT_EQ(m.Tags, std::vector<std::string>{"a:b"});
  EXPECT_EQ(m.Options.Thresholds.Critical, 5);
  // The last of repeated keys wins, whatever its case.
  EXPECT_EQ(MustParse(R"({"name":"a","Name":"b"})").Name, "b");
}

TEST(ParseMonitorTest, WrongKindsRejectTheFileNamingTheField) {
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {R"({"id":"12345"})", "id"},
      {R"({"id":1.5})", "id"},
      {R"({"id":1e3})", "id"},
      {R"({"id":12.0})", "id"},
      {R"({"id":9223372036854775808})", "id"},
      {R"({"name":7})", "name"},
      {R"({"type":true})", "type"},
      {R"({"tags":"a:b"})", "tags"},
      {R"({"tags":["a:b",3]})", "tags"},
      {R"({"options":[]})", "options"},
      {R"({"options":{"thresholds":{"critical":"90"}}})", "options.thresholds.critical"},
      {R"({"options":{"thresholds":{"warning":[1]}}})", "options.thresholds.warning"},
      {R"({"options":{"thresholds":5}})", "options.thresholds"},
      {R"({"options":{"on_missing_data":1}})", "options.on_missing_data"},
      {R"({"options":{"notify_no_data":"yes"}})", "options.notify_no_data"},
      {R"({"definition":"x"})", "definition"},
      {R"({"definition":{"options":{"thresholds":{"critical":"x"}}}})",
       "definition.options.thresholds.critical"},
  };
  for (const Case& c : cases) {
    auto m = ParseMonitor(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_NE(m.status().message().find(std::string("field ") + c.field + " "), std::string::npos)
        << c.text << " -> " << m.status().message();
  }
}

TEST(ParseMonitorTest, RejectsWhatIsNotOneMonitorObject) {
  for (const char* text : {R"([{"name":"a"},{"name":"b"}])", "not json", "", R"("name")", "42",
                           R"({"name":"a"} trailing)"}) {
    EXPECT_FALSE(ParseMonitor(text).ok()) << text;
  }
}

TEST(ParseMonitorTest, InvalidUtf8InTextsReadsAsReplacement) {
  Monitor m = MustParse("{\"name\":\"cpu \xff high\"}");
  EXPECT_EQ(m.Name, "cpu \xef\xbf\xbd high");
}

TEST(UnwrapTest, GoesDownOneLevelWithoutMerging) {
  Monitor m = Unwrap(MustParse(
      R"({"name":"B","id":9,"tags":["x:y"],"definition":{"name":"A","type":"log alert"}})"));
  EXPECT_EQ(m.Name, "A");
  EXPECT_EQ(m.Type, "log alert");
  EXPECT_EQ(m.ID, 0);
  EXPECT_TRUE(m.Tags.empty());

  EXPECT_EQ(Unwrap(MustParse(R"({"name":"B","definition":null})")).Name, "B");
  EXPECT_EQ(Unwrap(MustParse(R"({"name":"B"})")).Name, "B");

  Monitor twice = Unwrap(MustParse(R"({"definition":{"name":"A","definition":{"name":"C"}}})"));
  EXPECT_EQ(twice.Name, "A");
  ASSERT_NE(twice.Definition, nullptr);
  EXPECT_EQ(twice.Definition->Name, "C");
}

TEST(ParseMonitorTest, DeeplyNestedDefinitionsDoNotCrash) {
  std::string deep;
  for (int i = 0; i < json::kMaxDepth - 1; ++i) deep += R"({"definition":)";
  deep += R"({"name":"core"})";
  deep += std::string(json::kMaxDepth - 1, '}');
  auto m = ParseMonitor(deep);
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(Unwrap(*m).Name, "");
}

}  // namespace
}  // namespace dashlift::datadog
