/*
 * Tests the binary form of the catalog against the YAML files it must equal, then through encode
 * and decode round trips and damaged input. firstDifference carries the comparisons: it returns
 * text instead of a bool, so a failure names the field at fault, and the tests also check that it
 * notices changes.
 */
#include "translate/catalog_blob.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace dashlift::translate {
namespace {

// The first field where a and b differ ("" when equal), named for the
// failure message.
std::string firstDifference(const Catalog& a, const Catalog& b) {
  // Walks both tables in step and names the first key or row that differs. It stops at the end of
  // the shorter one, so the check after the loop catches leftovers.
  auto ia = a.metrics.begin();
  auto ib = b.metrics.begin();
  for (; ia != a.metrics.end() && ib != b.metrics.end(); ++ia, ++ib) {
    if (ia->first != ib->first) return "metric " + ia->first + " / " + ib->first;
    if (!(ia->second == ib->second)) return "metric " + ia->first + " row";
  }
  if (ia != a.metrics.end() || ib != b.metrics.end()) return "metric count";
  if (a.tags != b.tags) return "tags";
  if (a.values != b.values) return "values";
  if (a.unmapped != b.unmapped) return "unmapped";
  if (a.logs != b.logs) return "logs";
  if (a.display != b.display) return "display";
  // Guards the helper itself: a field it does not name yet.
  if (!(a == b)) return "a field firstDifference does not compare";
  return "";
}

Catalog yamlCatalog(std::span<const CatalogFile> files) {
  Catalog c;
  const Status s = LoadCatalogFiles(files, &c);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and works only in void
  // functions.
  EXPECT_TRUE(s.ok()) << s.message();
  return c;
}

TEST(CatalogBlobTest, BuiltinEqualsTheYamlLoadersCatalog) {
  const Catalog fromYaml = yamlCatalog(BuiltinCatalogFiles());
  // Without a minimum size, two empty catalogs would compare equal and the test would pass.
  ASSERT_GT(fromYaml.metrics.size(), 1000u);
  ASSERT_FALSE(BuiltinCatalogBlob().empty());
  Catalog decoded;
  const Status s = DecodeCatalog(BuiltinCatalogBlob(), &decoded);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(firstDifference(decoded, fromYaml), "");
  EXPECT_EQ(firstDifference(BuiltinCatalog(), fromYaml), "");
}

TEST(CatalogBlobTest, ChangedYamlRowIsCaught) {
  std::vector<std::string> texts;
  std::vector<CatalogFile> files;
  // All texts are copied before any c_str() is taken below: a growing vector moves its strings,
  // which can leave earlier pointers dangling.
  for (const CatalogFile& f : BuiltinCatalogFiles()) texts.emplace_back(f.text);
  const std::string from = "prometheus: 'kube_node_info'";
  const size_t at = texts[0].find(from);
  ASSERT_NE(at, std::string::npos);
  // Only the row's value changes, not its key, so the expected message ends in "row" instead of
  // naming two metrics.
  texts[0].replace(at, from.size(), "prometheus: 'kube_node_infx'");
  for (size_t i = 0; i < texts.size(); ++i) {
    files.push_back({BuiltinCatalogFiles()[i].name, texts[i].c_str()});
  }
  EXPECT_EQ(firstDifference(BuiltinCatalog(), yamlCatalog(files)),
            "metric kubernetes_state.node.count row");
}

// Each field changed on its own survives encoding, and is told apart from
// the unchanged catalog.
TEST(CatalogBlobTest, EveryFieldRoundTrips) {
  const Catalog& base = BuiltinCatalog();
  ASSERT_TRUE(base.metrics.contains("kubernetes_state.node.count"));
  auto row = [](Catalog& c) -> MetricRow& { return c.metrics.at("kubernetes_state.node.count"); };
  struct Case {
    const char* name;
    std::function<void(Catalog&)> change;
  } cases[] = {
      {"prometheus", [&](Catalog& c) { row(c).prometheus += "x"; }},
      {"matcher", [&](Catalog& c) { row(c).matcher = "{a=\"\\n\xff\"}"; }},
      {"count", [&](Catalog& c) { row(c).count = !row(c).count; }},
      {"namespaced", [&](Catalog& c) { row(c).namespaced = !row(c).namespaced; }},
      {"nodeJoin", [&](Catalog& c) { row(c).nodeJoin = !row(c).nodeJoin; }},
      {"matcherDefault", [&](Catalog& c) { row(c).matcherDefault = !row(c).matcherDefault; }},
      {"type", [&](Catalog& c) { row(c).type = MetricType::kHistogram; }},
      {"scale", [&](Catalog& c) { row(c).scale = 0.0009765625; }},
      {"row tags", [&](Catalog& c) { row(c).tags["zone"] = "topology_zone"; }},
      {"alternatives", [&](Catalog& c) { row(c).alternatives = {"old_a", ""}; }},
      {"new metric", [&](Catalog& c) { c.metrics["zzz.metric"].prometheus = "zzz"; }},
      {"empty metric name", [&](Catalog& c) { c.metrics[""] = MetricRow{}; }},
      {"tags", [&](Catalog& c) { c.tags["new_key"] = "new_label"; }},
      {"values", [&](Catalog& c) { c.values["true"] = "TRUE"; }},
      {"unmapped", [&](Catalog& c) { c.unmapped = Unmapped::kUnderscore; }},
      {"logs", [&](Catalog& c) { c.logs = DefaultLogsConfig(); }},
      {"logs fields",
       [&](Catalog& c) {
         c.logs = LogsConfig{{{"service", "app"}}, LogAttributes::kLogfmt, "{job=~\".+\"}"};
       }},
      {"display", [&](Catalog& c) { c.display = true; }},
  };
  // The values are chosen to be awkward: a newline and a byte that is not UTF-8 in matcher, empty
  // strings as a list entry and a key, and a scale of 2^-10, which a double holds exactly.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Catalog changed = base;
    tc.change(changed);
    // Shows that the comparison sees this change. Otherwise a field that both the codec and
    // firstDifference ignore would pass the round trip below.
    EXPECT_NE(firstDifference(changed, base), "");
    Catalog back;
    const Status s = DecodeCatalog(EncodeCatalog(changed), &back);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(firstDifference(back, changed), "");
  }
}

TEST(CatalogBlobTest, DamagedInputIsAnError) {
  const std::string good = EncodeCatalog(BuiltinCatalog());
  std::vector<std::string> bad = {
      "",
      "not a catalog",
      "dashlift-catalog-0\n" + good.substr(good.find('\n') + 1),
      good + "x",
  };
  // Cut short anywhere: a length, a string or a table ends early.
  for (size_t n = 0; n < good.size(); n += 4099) bad.push_back(good.substr(0, n));
  // Each of the last 16 possible cuts is tried, besides the coarse steps above. For 10000 bytes
  // that is 0, 4099 and 8198, then 9984 to 9999, so the full length is never included.
  for (size_t n = good.size() - 16; n < good.size(); ++n) bad.push_back(good.substr(0, n));
  for (const std::string& b : bad) {
    Catalog out;
    // A marker: the built-in catalog has display off, so a decoder that wrote to out before
    // failing could clear it.
    out.display = true;
    EXPECT_FALSE(DecodeCatalog(b, &out).ok()) << b.size();
    EXPECT_TRUE(out.display) << "changed on error";
  }
  // An enum or flag out of its range: the last byte is display.
  std::string flag = good;
  // 2 is neither false nor true, so the decoder must refuse it even though the length is right.
  flag.back() = 2;
  Catalog out;
  EXPECT_FALSE(DecodeCatalog(flag, &out).ok());
}

}  // namespace
}  // namespace dashlift::translate
