// The logs: section of a mapping file, read by the one mapping loader.
#include <gtest/gtest.h>

#include "translate/catalog.h"

namespace dashlift::translate {
namespace {

TEST(CatalogLogs, ReadsTheSectionOverTheDefaults) {
  Catalog c;
  ASSERT_TRUE(MergeMapping("version: 1\n", "m.yaml", &c).ok());
  EXPECT_FALSE(c.logs.has_value());  // no logs section: log queries stay TODOs

  ASSERT_TRUE(MergeMapping("logs:\n", "m.yaml", &c).ok());
  ASSERT_TRUE(c.logs.has_value());
  EXPECT_EQ(*c.logs, DefaultLogsConfig());

  ASSERT_TRUE(MergeMapping("logs:\n  attributes: json\n", "m.yaml", &c).ok());
  EXPECT_EQ(c.logs->attributes, LogAttributes::kJson);
  EXPECT_EQ(c.logs->stream_labels, DefaultLogsConfig().stream_labels);
  EXPECT_EQ(c.logs->default_selector, R"({service_name=~".+"})");

  // A later file overrides what it names and keeps the rest.
  ASSERT_TRUE(MergeMapping("logs:\n  stream_labels:\n    service: app\n"
                           "  default_selector: '{app=~\".+\"}'\n",
                           "n.yaml", &c)
                  .ok());
  EXPECT_EQ(c.logs->attributes, LogAttributes::kJson);
  EXPECT_EQ(c.logs->stream_labels.size(), 1u);
  EXPECT_EQ(c.logs->stream_labels.at("service"), "app");
  EXPECT_EQ(c.logs->default_selector, R"({app=~".+"})");

  // The metric tables are untouched by a logs section, and the other way round.
  EXPECT_TRUE(c.metrics.empty());
  ASSERT_TRUE(MergeMapping("tags:\n  pod_name: pod\n", "o.yaml", &c).ok());
  EXPECT_EQ(c.logs->stream_labels.at("service"), "app");

  // JSON is YAML too.
  Catalog j;
  ASSERT_TRUE(MergeMapping(R"({"logs": {"attributes": "logfmt"}})", "m.json", &j).ok());
  EXPECT_EQ(j.logs->attributes, LogAttributes::kLogfmt);
}

TEST(CatalogLogs, WrittenMappingReadsBackTheSameSection) {
  Catalog c;
  ASSERT_TRUE(MergeMapping("logs:\n  attributes: logfmt\n  stream_labels: {service: app}\n"
                           "  default_selector: '{app=~\".+\"}'\n",
                           "m.yaml", &c)
                  .ok());
  Catalog back;
  const std::string text = WriteMapping(c);
  ASSERT_TRUE(MergeMapping(text, "w.yaml", &back).ok()) << text;
  EXPECT_EQ(back, c) << text;
}

TEST(CatalogLogs, BadFilesNameFileLineAndKey) {
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"logs:\n  attributes: xml\n",
       "m.yaml:2: logs.attributes: expected structured_metadata, json or logfmt, not \"xml\""},
      {"logs:\n  stream_labels:\n    service: service-name\n",
       "m.yaml:3: logs.stream_labels.service: \"service-name\" is not a valid Prometheus label "
       "name"},
      {"logs:\n  default_selector: service_name\n",
       "m.yaml:2: logs.default_selector: \"service_name\" is not a stream selector such as "
       "{service_name=~\".+\"}"},
      {"logs:\n  parser: json\n",
       "m.yaml:2: logs.parser: unknown key (known: stream_labels, attributes, default_selector)"},
      {"logs:\n  stream_labels: [a]\n", "m.yaml:2: logs.stream_labels: expected a map"},
      {"logs: [1]\n", "m.yaml:1: logs: expected a map"},
      {"logs:\n  attributes: [json]\n", "m.yaml:2: logs.attributes: expected a text value"},
  };
  for (const auto& b : kBad) {
    Catalog c;
    Status s = MergeMapping(b.text, "m.yaml", &c);
    EXPECT_FALSE(s.ok()) << b.text;
    EXPECT_EQ(s.message(), b.error) << b.text;
    EXPECT_FALSE(c.logs.has_value()) << b.text;  // unchanged on error
  }
}

}  // namespace
}  // namespace dashlift::translate
