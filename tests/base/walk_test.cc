#include "base/walk.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace dashlift {
namespace {

namespace fs = std::filesystem;

// What a folder stands for: its *.json files at any depth in byte order,
// file links kept, folder links and dangling links not followed, our own
// outputs left out.
TEST(WalkFolderTest, FilesInByteOrderWithoutOutputsOrFolderLinks) {
  testing::TempDir dir;
  dir.Write("in/b.json", "{}");
  dir.Write("in/a.json", "{}");
  dir.Write("in/A/z.json", "{}");
  dir.Write("in/sub/deeper/c.json", "{}");
  dir.Write("in/a_grafana.json", "{}");
  dir.Write("in/notes.txt", "x");
  dir.Write("elsewhere/far.json", "{}");
  fs::create_symlink("../elsewhere", dir.File("in/linked"));
  fs::create_symlink("../elsewhere/far.json", dir.File("in/far.json"));
  fs::create_symlink("nosuch.json", dir.File("in/gone.json"));
  const std::string in = dir.File("in");
  const FolderWalk walk = WalkFolder(in);
  EXPECT_EQ(walk.files, (std::vector<std::string>{in + "/A/z.json", in + "/a.json", in + "/b.json",
                                                  in + "/far.json", in + "/sub/deeper/c.json"}));
  EXPECT_TRUE(walk.unreadable.empty());

  // ExpandInputs puts them in the folder's place; an empty folder stays.
  fs::create_directory(dir.File("empty"));
  StatusOr<std::vector<std::string>> all = ExpandInputs({dir.File("x.json"), in, dir.File("empty")});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 7u);
  EXPECT_EQ(all->front(), dir.File("x.json"));
  EXPECT_EQ((*all)[1], in + "/A/z.json");
  EXPECT_EQ(all->back(), dir.File("empty"));
}

}  // namespace
}  // namespace dashlift
