// Widget units, markers, a log axis and conditional formats through the real
// binary: shown in Grafana's terms with a mapping file, as before without one.
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

json::Node Convert(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"convert"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(),
              {"-o", "-", SourceDir() + "/tests/e2e/testdata/display_dashboard.json"});
  RunResult r = RunDashlift(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The document is the first line-spanning JSON value; a summary line may follow it.
  const size_t end = r.out.rfind("\n}");
  auto doc = json::Parse(r.out.substr(0, end == std::string::npos ? r.out.size() : end + 2));
  EXPECT_TRUE(doc.ok()) << doc.status().message() << "\n" << r.out;
  return doc.ok() ? *doc : json::Node();
}

json::Node Steps(std::initializer_list<std::pair<const char*, json::Node>> steps) {
  json::Node out = json::Node::array();
  for (const auto& [color, value] : steps) out.push_back({{"color", color}, {"value", value}});
  return out;
}

TEST(DisplayE2E, MappingFileCarriesTheWidgetsDisplay) {
  TempDir dir;
  const std::string mapping = dir.Write("m.yaml", "version: 1\n");
  const json::Node mapped = Convert({"--mapping", mapping});
  const json::Node plain = Convert({});
  ASSERT_EQ(mapped["panels"].size(), 5u);
  ASSERT_EQ(plain["panels"].size(), 5u);

  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("panel " + std::to_string(i + 1));
    // Only the display changes: the queries are the same.
    EXPECT_EQ(mapped["panels"][i]["targets"], plain["panels"][i]["targets"]);
    EXPECT_EQ(mapped["panels"][i]["gridPos"], plain["panels"][i]["gridPos"]);
    const json::Node& d = plain["panels"][i]["fieldConfig"]["defaults"];
    if (d.contains("custom")) {
      EXPECT_FALSE(d["custom"].contains("thresholdsStyle"));
      EXPECT_FALSE(d["custom"].contains("scaleDistribution"));
    }
  }

  const json::Node& latency = mapped["panels"][0]["fieldConfig"]["defaults"];
  EXPECT_EQ(latency["unit"], "ms");
  EXPECT_EQ(latency["thresholds"]["steps"],
            Steps({{"green", nullptr}, {"yellow", 80}, {"red", 90}}));
  EXPECT_EQ(latency["custom"]["thresholdsStyle"], json::Node({{"mode", "dashed"}}));
  EXPECT_EQ(latency["custom"]["scaleDistribution"], json::Node({{"log", 10}, {"type", "log"}}));
  EXPECT_EQ(plain["panels"][0]["fieldConfig"]["defaults"]["unit"], "short");

  const json::Node& ready = mapped["panels"][1];
  EXPECT_EQ(ready["fieldConfig"]["defaults"]["unit"], "percent");
  EXPECT_EQ(ready["fieldConfig"]["defaults"]["thresholds"]["steps"],
            Steps({{"red", nullptr}, {"green", 50}}));
  EXPECT_EQ(ready["options"]["colorMode"], "background");
  // Without a mapping file, the fixed rule: "<" formats add nothing.
  EXPECT_EQ(plain["panels"][1]["fieldConfig"]["defaults"]["thresholds"]["steps"],
            Steps({{"green", nullptr}, {"green", 50}}));

  const json::Node& memory = mapped["panels"][2]["fieldConfig"]["defaults"];
  EXPECT_EQ(memory["unit"], "bytes");
  EXPECT_EQ(memory["color"], json::Node({{"mode", "thresholds"}}));
  EXPECT_EQ(memory["thresholds"]["steps"], Steps({{"text", nullptr}, {"red", 1000000000}}));
  EXPECT_EQ(plain["panels"][2]["fieldConfig"]["defaults"]["color"],
            json::Node({{"mode", "palette-classic"}}));

  const json::Node& pods = mapped["panels"][3]["fieldConfig"]["defaults"];
  EXPECT_EQ(pods["unit"], "reqps");
  EXPECT_EQ(pods["thresholds"]["steps"], Steps({{"transparent", nullptr}, {"yellow", 10}}));
  EXPECT_EQ(pods["custom"]["cellOptions"], json::Node({{"type", "color-background"}}));
  EXPECT_FALSE(plain["panels"][3]["fieldConfig"]["defaults"].contains("unit"));

  // Two units on one panel, a square-root axis and an unreadable marker:
  // nothing Grafana could show right, so the panel is as without a mapping.
  EXPECT_EQ(mapped["panels"][4], plain["panels"][4]);
}

}  // namespace
}  // namespace dashlift::testing
