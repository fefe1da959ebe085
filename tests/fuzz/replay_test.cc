// Every fuzz target replays its committed inputs on every test run: the
// seeds of fuzz/seeds/<target>/ and every input that ever crashed it (kept
// there as crash-*), so a fixed crash stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace dashlift::fuzzing {
namespace {

std::vector<std::filesystem::path> Inputs(const std::string& target) {
  std::vector<std::filesystem::path> out;
  const std::filesystem::path dir = std::filesystem::path(DASHLIFT_FUZZ_DIR) / "seeds" / target;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FuzzReplayTest, EveryTargetHasSeeds) {
  ASSERT_FALSE(Targets().empty());
  for (const Target& t : Targets()) EXPECT_FALSE(Inputs(t.name).empty()) << t.name;
}

TEST(FuzzReplayTest, SeedsAndPastCrashesRunCleanly) {
  for (const Target& t : Targets()) {
    for (const auto& path : Inputs(t.name)) {
      // Named before it runs: a crash ends the process, and this line says
      // which input did it.
      std::cerr << "replay " << t.name << " " << path.filename().string() << "\n";
      std::ifstream in(path, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(t.run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0)
          << t.name << " " << path;
    }
  }
}

}  // namespace
}  // namespace dashlift::fuzzing
