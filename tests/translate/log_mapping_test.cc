#include "translate/log_mapping.h"

#include <gtest/gtest.h>

namespace dashlift::translate {
namespace {

TEST(LogsMapping, ReadsTheSectionOverTheDefaults) {
  std::optional<LogsConfig> cfg;
  ASSERT_TRUE(ApplyLogsMapping("m.yaml", "version: 1\n", &cfg).ok());
  EXPECT_FALSE(cfg.has_value());  // no logs section: log queries stay TODOs

  ASSERT_TRUE(ApplyLogsMapping("m.yaml", "logs:\n  attributes: json\n", &cfg).ok());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->attributes, LogAttributes::kJson);
  EXPECT_EQ(cfg->stream_labels, DefaultLogsConfig().stream_labels);
  EXPECT_EQ(cfg->default_selector, R"({service_name=~".+"})");

  // A later file overrides what it names and keeps the rest.
  ASSERT_TRUE(ApplyLogsMapping("n.yaml",
                               "logs:\n  stream_labels:\n    service: app\n"
                               "  default_selector: '{app=~\".+\"}'\n",
                               &cfg)
                  .ok());
  EXPECT_EQ(cfg->attributes, LogAttributes::kJson);
  EXPECT_EQ(cfg->stream_labels.size(), 1u);
  EXPECT_EQ(cfg->stream_labels.at("service"), "app");
  EXPECT_EQ(cfg->default_selector, R"({app=~".+"})");

  // JSON is YAML too.
  std::optional<LogsConfig> j;
  ASSERT_TRUE(ApplyLogsMapping("m.json", R"({"logs": {"attributes": "logfmt"}})", &j).ok());
  EXPECT_EQ(j->attributes, LogAttributes::kLogfmt);
}

TEST(LogsMapping, BadFilesNameFileLineAndKey) {
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"logs:\n  attributes: xml\n",
       "m.yaml:2: logs.attributes: \"xml\" is not one of structured_metadata, json, logfmt"},
      {"logs:\n  stream_labels:\n    service: service-name\n",
       "m.yaml:3: logs.stream_labels.service: \"service-name\" is not a valid Loki label name"},
      {"logs:\n  default_selector: service_name\n",
       "m.yaml:2: logs.default_selector: \"service_name\" is not a stream selector such as "
       "{service_name=~\".+\"}"},
      {"logs:\n  parser: json\n",
       "m.yaml:2: logs.parser: unknown key (expected stream_labels, attributes, default_selector)"},
      {"logs:\n  stream_labels: [a]\n",
       "m.yaml:2: logs.stream_labels: expected a mapping of Datadog keys to labels"},
      {"logs: [1]\n", "m.yaml:1: logs: expected a mapping of keys"},
      {"version: 2\n", "m.yaml:1: version: only version 1 is known"},
      {"logs: {attributes: json\n", "m.yaml:2: end of map flow not found"},
  };
  for (const auto& b : kBad) {
    std::optional<LogsConfig> cfg;
    Status s = ApplyLogsMapping("m.yaml", b.text, &cfg);
    EXPECT_FALSE(s.ok()) << b.text;
    EXPECT_EQ(s.message(), b.error) << b.text;
    EXPECT_FALSE(cfg.has_value());
  }
}

}  // namespace
}  // namespace dashlift::translate
