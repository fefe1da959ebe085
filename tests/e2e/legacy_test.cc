// The legacy screenboard exports of the corpus convert with their real
// panels and queries, not as empty placeholders.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/process.h"

namespace dashlift::testing {
namespace {

namespace fs = std::filesystem;

struct LegacyCase {
  const char* file;
  const char* title;
  int panels;
  int targets;
};

const LegacyCase kLegacy[] = {
    {"kubernetes__kubernetes_nodes.json", "Kubernetes Nodes Overview", 46, 40},
    {"nginx__plus_overview.json", "NGINX Plus - Overview", 27, 26},
    {"istio__istio_dashboard.json", "Istio Dashboard", 22, 18},
};

TEST(LegacyCorpus, ScreenboardsConvertWithTheirPanelsAndQueries) {
  const fs::path dir = fs::path(CorpusDir()) / "dashboards";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  for (const LegacyCase& c : kLegacy) {
    SCOPED_TRACE(c.file);
    RunResult r = RunDashlift({"convert", (dir / c.file).string(), "-o", "-"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto doc = json::Parse(r.out.substr(0, r.out.rfind("}\n") + 1));
    ASSERT_TRUE(doc.ok()) << doc.status().message();
    EXPECT_EQ((*doc)["title"], c.title);
    int panels = 0, targets = 0, placeholders = 0;
    for (const json::Node& p : (*doc)["panels"]) {
      ++panels;
      if (p.contains("targets")) targets += static_cast<int>(p["targets"].size());
      if (p.value("title", "").starts_with("TODO: ") &&
          p.value("title", "").find("timeseries") != std::string::npos) {
        ++placeholders;
      }
    }
    EXPECT_EQ(panels, c.panels);
    EXPECT_EQ(targets, c.targets);
    EXPECT_EQ(placeholders, 0);
  }
}

}  // namespace
}  // namespace dashlift::testing
