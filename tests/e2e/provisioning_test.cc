// Files for Grafana's file provisioning, read back the way Grafana reads
// them (as YAML).
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

bool Has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(ConvertProvisioningE2E, DashboardsAndTheirProviderFile) {
  TempDir dir;
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("board.json"));
  const std::string title = "Team \"A\": payments\n# not a comment";
  RunResult r = RunDashlift({"convert", dir.File("board.json"), "--provisioning",
                             dir.File("prov"), "--folder-title", title});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "board_grafana.json ")) << r.out;
  EXPECT_TRUE(Exists(dir.File("prov/dashboards/board_grafana.json")));
  EXPECT_FALSE(Exists(dir.File("board_grafana.json")));

  const YAML::Node doc = YAML::LoadFile(dir.File("prov/dashboards.yaml"));
  EXPECT_EQ(doc["apiVersion"].as<int>(), 1);
  ASSERT_TRUE(doc["providers"].IsSequence());
  ASSERT_EQ(doc["providers"].size(), 1u);
  const YAML::Node p = doc["providers"][0];
  EXPECT_EQ(p["folder"].as<std::string>(), title);
  EXPECT_EQ(p["type"].as<std::string>(), "file");
  EXPECT_EQ(p["orgId"].as<int>(), 1);
  EXPECT_FALSE(p["disableDeletion"].as<bool>());
  const std::string path = p["options"]["path"].as<std::string>();
  EXPECT_TRUE(fs::path(path).is_absolute()) << path;
  EXPECT_TRUE(fs::equivalent(path, dir.File("prov/dashboards")));
  // The same dashboard as a plain convert writes.
  ASSERT_EQ(RunDashlift({"convert", dir.File("board.json")}).exit_code, 0);
  EXPECT_EQ(Slurp(dir.File("prov/dashboards/board_grafana.json")),
            Slurp(dir.File("board_grafana.json")));
}

TEST(ConvertProvisioningE2E, RefusedBeforeAnythingIsWritten) {
  TempDir dir;
  fs::create_directories(dir.File("a"));
  fs::create_directories(dir.File("b"));
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("a/board.json"));
  fs::copy_file(SourceDir() + "/examples/dashboard.json", dir.File("b/board.json"));
  RunResult same = RunDashlift({"convert", dir.File("a/board.json"), dir.File("b/board.json"),
                                "--provisioning", dir.File("prov")});
  EXPECT_EQ(same.exit_code, 1);
  EXPECT_TRUE(Has(same.err, "would overwrite")) << same.err;
  EXPECT_FALSE(Exists(dir.File("prov")));

  RunResult both = RunDashlift({"convert", dir.File("a/board.json"), "--provisioning",
                                dir.File("prov"), "-o", dir.File("x.json")});
  EXPECT_EQ(both.exit_code, 1);
  EXPECT_TRUE(Has(both.err, "--provisioning and --output cannot be used together")) << both.err;
  RunResult lone = RunDashlift({"convert", dir.File("a/board.json"), "--folder-title", "x"});
  EXPECT_EQ(lone.exit_code, 1);
  EXPECT_TRUE(Has(lone.err, "--folder-title needs --provisioning")) << lone.err;
  EXPECT_FALSE(Exists(dir.File("a/board_grafana.json")));
}

}  // namespace
}  // namespace dashlift::testing
