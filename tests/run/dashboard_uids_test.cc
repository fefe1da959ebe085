#include "run/dashboard_uids.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dashlift::run {
namespace {

TEST(SuffixedUIDTest, ShortStableAndWithinGrafanasLimit) {
  const std::string a = SuffixedUID("kubernetes-pods", "file:a.json");
  EXPECT_EQ(a.rfind("kubernetes-pods-", 0), 0u) << a;
  EXPECT_EQ(a.size(), std::string("kubernetes-pods-").size() + 6);
  EXPECT_EQ(SuffixedUID("kubernetes-pods", "file:a.json"), a);
  EXPECT_NE(SuffixedUID("kubernetes-pods", "file:b.json"), a);
  EXPECT_NE(SuffixedUID("kubernetes-pods", "file:a.json", 1), a);

  const std::string longest = SuffixedUID(std::string(40, 'x'), "a.json");
  EXPECT_EQ(longest.size(), kMaxUIDLength);
  // No "--" where the cut meets the suffix.
  const std::string cut = SuffixedUID(std::string(32, 'x') + "-yyyy", "a.json");
  EXPECT_EQ(cut.find("--"), std::string::npos) << cut;
  EXPECT_EQ(SuffixedUID("", "a.json").size(), 6u);
}

// The suffix must not change with the spelling of the path or the folder a
// run starts in: a second push would create the dashboard again.
TEST(SuffixKeyTest, FromTheDatadogIDElseTheBaseName) {
  const struct {
    std::string path, id, key;
  } cases[] = {
      {"x.json", "", "file:x.json"},
      {"./x.json", "", "file:x.json"},
      {"exports/prod/x.json", "", "file:x.json"},
      {"/abs/exports//x.json", "", "file:x.json"},
      {"x.json", "abc-def-ghi", "id:abc-def-ghi"},
      {"other/y.json", "abc-def-ghi", "id:abc-def-ghi"},
      {"x.json", "12345", "id:12345"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuffixKey(c.path, c.id), c.key) << c.path << " " << c.id;
}

TEST(DashboardUIDsTest, SuffixIsTheSameWhateverThePathSpelling) {
  std::vector<std::string> got;
  for (const std::vector<std::string>& paths :
       {std::vector<std::string>{"a.json", "b.json", "c.json"},
        std::vector<std::string>{"./a.json", "./b.json", "./c.json"},
        std::vector<std::string>{"/tmp/x/a.json", "../x/b.json", "x/c.json"}}) {
    DashboardUIDs uids(paths);
    std::string w;
    uids.Claim(0, "pods", &w);
    const std::string byName = uids.Claim(1, "pods", &w);
    const std::string byID = uids.Claim(2, "pods", &w, "abc-def-ghi");
    EXPECT_EQ(byName, SuffixedUID("pods", "file:b.json"));
    EXPECT_EQ(byID, SuffixedUID("pods", "id:abc-def-ghi"));
    got.push_back(byName + " " + byID);
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);

  // Two files of one name in different folders: the second suffix is taken,
  // so the later one gets another, still the same on every run.
  DashboardUIDs uids({"p/a.json", "q/a.json", "r/a.json"});
  std::string w;
  EXPECT_EQ(uids.Claim(0, "pods", &w), "pods");
  const std::string first = uids.Claim(1, "pods", &w);
  const std::string second = uids.Claim(2, "pods", &w);
  EXPECT_EQ(first, SuffixedUID("pods", "file:a.json"));
  EXPECT_EQ(second, SuffixedUID("pods", "file:a.json", 1));
  EXPECT_NE(first, second);
}

TEST(DashboardUIDsTest, LaterInputsGetASuffixAndAWarning) {
  DashboardUIDs uids({"a.json", "b.json", "c.json", "d.json", "e.json"});
  std::string warning;
  EXPECT_EQ(uids.Claim(0, "pods", &warning), "pods");
  EXPECT_EQ(warning, "");
  uids.Pass(1);  // failed before it had a UID
  const std::string c = uids.Claim(2, "pods", &warning);
  EXPECT_EQ(c, SuffixedUID("pods", "file:c.json"));
  EXPECT_EQ(warning, "c.json: dashboard UID \"pods\" is also that of a.json; using \"" + c + "\"");
  // Grafana picks a UID for an empty one: never a clash.
  EXPECT_EQ(uids.Claim(3, "", &warning), "");
  EXPECT_EQ(uids.Claim(4, "", &warning), "");
  EXPECT_EQ(warning, "");
}

TEST(DashboardUIDsTest, AsksInAnyOrderSettleInInputOrder) {
  // One thread: an ask that waited for an earlier input would never return.
  DashboardUIDs uids({"a.json", "b.json", "c.json"});
  uids.Ask(2, "pods");
  uids.Ask(1, "pods");
  uids.Pass(1);  // already asked: changes nothing
  uids.Ask(0, "pods");
  std::string warning;
  EXPECT_EQ(uids.Settle(2, &warning), SuffixedUID("pods", "file:c.json"));
  EXPECT_NE(warning.find("c.json: dashboard UID \"pods\" is also that of a.json"),
            std::string::npos)
      << warning;
  EXPECT_EQ(uids.Settle(1, &warning), SuffixedUID("pods", "file:b.json"));
  EXPECT_EQ(uids.Settle(0, &warning), "pods");
  EXPECT_EQ(warning, "");
}

TEST(DashboardUIDsTest, ClaimsFromThreadsSettleInInputOrder) {
  constexpr size_t kInputs = 8;
  std::vector<std::string> paths;
  for (size_t i = 0; i < kInputs; ++i) paths.push_back("in" + std::to_string(i) + ".json");
  // Every other input shares one UID; the others have their own.
  auto uidOf = [](size_t i) { return i % 2 == 0 ? std::string("same") : "own-" + std::to_string(i); };

  std::vector<std::string> want(kInputs);
  {
    DashboardUIDs inOrder(paths);
    std::string w;
    for (size_t i = 0; i < kInputs; ++i) want[i] = inOrder.Claim(i, uidOf(i), &w);
  }
  DashboardUIDs uids(paths);
  std::vector<std::string> got(kInputs);
  std::vector<std::thread> threads;
  // Started last first: each waits for the inputs before it.
  for (size_t i = kInputs; i-- > 0;) {
    threads.emplace_back([&, i] {
      std::string w;
      got[i] = uids.Claim(i, uidOf(i), &w);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[0], "same");
  EXPECT_EQ(got[2], SuffixedUID("same", "file:in2.json"));
}

}  // namespace
}  // namespace dashlift::run
