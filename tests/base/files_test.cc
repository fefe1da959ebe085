#include "base/files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dashlift {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagedFilesTest, InvisibleUntilCommittedThenInPlace) {
  testing::TempDir dir;
  dir.Write("b.json", "old");
  StatusOr<StagedFile> a = StageFile(dir.File("a.json"), "A");
  StatusOr<StagedFile> b = StageFile(dir.File("b.json"), "B");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(testing::Exists(dir.File("a.json")));
  EXPECT_EQ(testing::Slurp(dir.File("b.json")), "old");

  const std::vector<Status> done = CommitStaged({*a, *b});
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[0].ok() && done[1].ok());
  EXPECT_EQ(testing::Slurp(dir.File("a.json")), "A");
  EXPECT_EQ(testing::Slurp(dir.File("b.json")), "B");
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

TEST(StagedFilesTest, DiscardedAndFailedLeaveNothing) {
  testing::TempDir dir;
  StatusOr<StagedFile> a = StageFile(dir.File("a.json"), "A");
  ASSERT_TRUE(a.ok());
  DiscardStaged(*a);
  EXPECT_TRUE(Names(dir.path()).empty());

  // The destination turned into a folder before the rename.
  StatusOr<StagedFile> b = StageFile(dir.File("b.json"), "B");
  ASSERT_TRUE(b.ok());
  fs::create_directories(dir.File("b.json/inside"));
  const std::vector<Status> done = CommitStaged({*b});
  ASSERT_FALSE(done[0].ok());
  EXPECT_NE(done[0].message().find("rename " + dir.File("b.json")), std::string::npos);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"b.json"}));
}

TEST(StagedFilesTest, DevicesAreWrittenAtOnce) {
  StatusOr<StagedFile> f = StageFile("/dev/null", "x");
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_TRUE(f->tmp.empty());
  EXPECT_TRUE(CommitStaged({*f})[0].ok());
}

}  // namespace
}  // namespace dashlift
