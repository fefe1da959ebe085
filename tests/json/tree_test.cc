#include "json/tree.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "json/reader.h"
#include "support/process.h"

namespace dashlift::json {
namespace {

// Where two trees first differ ("" when they agree), walked without recursion
// limits mattering for these small documents.
std::string Diff(const Ref& a, const Ref& b, const std::string& at) {
  if (a.kind() != b.kind()) return at + ": kind";
  switch (a.kind()) {
    case Ref::Kind::kBool:
      return a.boolean() == b.boolean() ? "" : at + ": bool";
    case Ref::Kind::kInt:
    case Ref::Kind::kUint:
      return a.uint64() == b.uint64() ? "" : at + ": integer";
    case Ref::Kind::kFloat:
      return a.DumpNumber() == b.DumpNumber() ? "" : at + ": " + a.DumpNumber();
    case Ref::Kind::kString:
      return a.str() == b.str() ? "" : at + ": string";
    case Ref::Kind::kArray:
    case Ref::Kind::kObject: {
      auto i = a.begin(), j = b.begin();
      for (int n = 0; i != a.end() && j != b.end(); ++i, ++j, ++n) {
        if (i.key() != j.key()) return at + ": key " + std::string(i.key());
        std::string d = Diff(*i, *j, at + "/" + std::to_string(n));
        if (!d.empty()) return d;
      }
      return (i == a.end()) == (j == b.end()) ? "" : at + ": length";
    }
    default:
      return "";
  }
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
