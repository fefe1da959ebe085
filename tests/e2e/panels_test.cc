// One widget of each data type through the real binary, compared panel by
// panel with a hand-checked golden file.
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

std::string Testdata(const std::string& name) {
  return SourceDir() + "/tests/e2e/testdata/" + name;
}

TEST(PanelsE2E, EveryDataWidgetType) {
  TempDir dir;
  const std::string out = dir.File("panels_grafana.json");
  RunResult r = RunDashlift({"convert", Testdata("panels_dashboard.json"), "-o", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("panels=8  targets=12  converted=10 (83%)  todos=2"), std::string::npos)
      << r.out;

  auto got = json::Parse(Slurp(out));
  ASSERT_TRUE(got.ok()) << got.status().message();
  auto want = json::Parse(Slurp(Testdata("panels_golden.json")));
  ASSERT_TRUE(want.ok()) << want.status().message();
  const json::Node& panels = (*got)["panels"];
  ASSERT_TRUE(panels.is_array());
  ASSERT_EQ(panels.size(), want->size());
  // Key order counts: records are compared as written.
  for (size_t i = 0; i < panels.size(); ++i) {
    EXPECT_EQ(panels[i], (*want)[i]) << "panel " << i + 1 << ":\n"
                                     << panels[i].dump(2) << "\nwant:\n"
                                     << (*want)[i].dump(2);
  }
}

}  // namespace
}  // namespace dashlift::testing
