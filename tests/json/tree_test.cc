#include "json/tree.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "json/reader.h"
#include "support/process.h"

namespace dashlift::json {
namespace {

// Where two trees first differ ("" when they agree), as "<at>/<index>/...:
// <what>". Walked with a stack of its own: the documents go as deep as
// kMaxDepth, deeper than a sanitised build's stack takes by recursion.
std::string Diff(const Ref& a, const Ref& b, const std::string& at) {
  struct Level {
    Ref::iterator i, iEnd, j, jEnd;
    int n = -1;  // the member being compared
  };
  std::vector<Level> open;
  // The path of the value under the first `depth` open containers.
  auto where = [&](size_t depth) {
    std::string s = at;
    for (size_t k = 0; k < depth; ++k) s += "/" + std::to_string(open[k].n);
    return s;
  };
  // Compares two values, or opens them for their members.
  auto visit = [&](const Ref& x, const Ref& y) -> std::string {
    auto differ = [&](const std::string& what) { return where(open.size()) + ": " + what; };
    if (x.kind() != y.kind()) return differ("kind");
    switch (x.kind()) {
      case Ref::Kind::kBool:
        return x.boolean() == y.boolean() ? "" : differ("bool");
      case Ref::Kind::kInt:
      case Ref::Kind::kUint:
        return x.uint64() == y.uint64() ? "" : differ("integer");
      case Ref::Kind::kFloat:
        return x.DumpNumber() == y.DumpNumber() ? "" : differ(x.DumpNumber());
      case Ref::Kind::kString:
        return x.str() == y.str() ? "" : differ("string");
      case Ref::Kind::kArray:
      case Ref::Kind::kObject:
        open.push_back(Level{x.begin(), x.end(), y.begin(), y.end()});
        return "";
      default:
        return "";
    }
  };
  if (std::string d = visit(a, b); !d.empty()) return d;
  while (!open.empty()) {
    Level& l = open.back();
    if (l.i == l.iEnd || l.j == l.jEnd) {
      const bool sameLength = (l.i == l.iEnd) == (l.j == l.jEnd);
      open.pop_back();
      if (!sameLength) return where(open.size()) + ": length";
      continue;
    }
    if (l.i.key() != l.j.key()) return where(open.size() - 1) + ": key " + std::string(l.i.key());
    const Ref x = *l.i, y = *l.j;
    ++l.i;
    ++l.j;
    ++l.n;
    // visit may grow open, and l with it goes stale.
    if (std::string d = visit(x, y); !d.empty()) return d;
  }
  return "";
}

// The one-pass reader and nlohmann's must agree on every document: the same
// values, or the same error message.
void ExpectSameAsLibrary(std::string_view doc, const std::string& name) {
  StatusOr<Tree> fast = ParseTree(doc);
  StatusOr<Tree> ref = ParseTreeByLibrary(doc);
  ASSERT_EQ(fast.ok(), ref.ok()) << name;
  if (!ref.ok()) {
    EXPECT_EQ(fast.status().message(), ref.status().message()) << name;
    return;
  }
  EXPECT_EQ(Diff(fast->root(), ref->root(), name), "");
}

TEST(ParseTreeTest, AgreesWithTheLibraryOnTrickyDocuments) {
  const char* docs[] = {
      "{}", "[]", " \t\r\n[ ] ", "0", "-0", "-0.0", "1e2", "1E+2", "1.5e-3", "123456789012345678",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "0.1", "2.2250738585072014e-308", "1e400", "[1,2,{\"a\":[]}]",
      "{\"a\":1,\"A\":2}", "{\"a\":1,\"a\":2}", "{\"a\":{\"b\":1,\"b\":[2]},\"c\":3}",
      "\"\\u00e9\\ud83d\\ude00\\n\\t\\\\\\/\\\"\\b\\f\\r\"", "\"\\u0000\"", "\"\\ud800\"",
      "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\\x\"", "\"a\xff" "b\"", "\"\xe2\x82\"",
      "\"\xef\xbf\xbd\"", "\"caf\xc3\xa9\"", "\"\x01\"", "\xef\xbb\xbf{}", "01", "1.", ".5",
      "-", "+1", "[1,]", "{\"a\" 1}", "{\"a\":}", "{,}", "tru", "nul", "true false", "[1 2]",
      "{\"a\":1", "\"open", "",
  };
  for (const char* d : docs) ExpectSameAsLibrary(d, d);

  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  ExpectSameAsLibrary(deep, "depth at the limit");
  ExpectSameAsLibrary("[" + deep + "]", "depth over the limit");
}

// The comparison above must be able to fail, at any depth.
TEST(ParseTreeTest, DiffNamesWhereTwoTreesFirstPart) {
  std::string deepA(kMaxDepth - 1, '['), deepB = deepA;
  deepA += "1" + std::string(kMaxDepth - 1, ']');
  deepB += "2" + std::string(kMaxDepth - 1, ']');
  std::string deepAt = "t";
  for (int k = 0; k < kMaxDepth - 1; ++k) deepAt += "/0";
  const struct {
    std::string a, b, want;
  } cases[] = {
      {"[1,{\"a\":[2,3]}]", "[1,{\"a\":[2,3]}]", ""},
      {"[1,{\"a\":[2,3]}]", "[1,{\"a\":[2,4]}]", "t/1/0/1: integer"},
      {"[1,{\"a\":[2,3]}]", "[1,{\"b\":[2,3]}]", "t/1: key a"},
      {"[1,{\"a\":[2,3]}]", "[1,{\"a\":[2]}]", "t/1/0: length"},
      {"[[],[1]]", "[[],[1],2]", "t: length"},
      {"[\"x\",true]", "[\"x\",false]", "t/1: bool"},
      {"[\"x\"]", "[\"y\"]", "t/0: string"},
      {"[0.5]", "[0.25]", "t/0: 0.5"},
      {"{\"a\":null}", "{\"a\":0}", "t/0: kind"},
      {deepA, deepB, deepAt + ": integer"},
  };
  for (const auto& c : cases) {
    StatusOr<Tree> a = ParseTree(c.a);
    StatusOr<Tree> b = ParseTree(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a.substr(0, 40);
    EXPECT_EQ(Diff(a->root(), b->root(), "t"), c.want) << c.a.substr(0, 40);
  }
}

TEST(ParseTreeTest, AgreesWithTheLibraryOnTheCorpus) {
  namespace fs = std::filesystem;
  const fs::path corpus = dashlift::testing::CorpusDir();
  if (corpus.empty() || !fs::exists(corpus)) GTEST_SKIP() << "corpus absent";
  int seen = 0;
  for (const char* kind : {"dashboards", "monitors"}) {
    for (const auto& e : fs::directory_iterator(corpus / kind)) {
      if (e.path().extension() != ".json") continue;
      StatusOr<std::string> doc = ReadFile(e.path().string());
      ASSERT_TRUE(doc.ok());
      ExpectSameAsLibrary(*doc, e.path().filename().string());
      ++seen;
    }
  }
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace dashlift::json
