#include "json/reader.h"

#include <gtest/gtest.h>

namespace dashlift::json {
namespace {

TEST(ParseTest, InvalidUtf8InStringsBecomesReplacement) {
  auto v = Parse("{\"t\": \"a\xff" "b\"}");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ((*v)["t"].get<std::string>(), "a\xef\xbf\xbd" "b");
}

TEST(ParseTest, RejectsWhatIsNotJson) {
  for (const char* bad : {"", "   ", "{", "not json", "{\"a\":1}x", "\xff"}) {
    auto v = Parse(bad);
    EXPECT_FALSE(v.ok()) << bad;
  }
}

TEST(ParseTest, DeepNestingIsRejectedNotRecursed) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = Parse(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.status().message().find("nested"), std::string::npos);
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok).ok());
}

TEST(FieldIndexTest, ExactPreferredThenFolded) {
  EXPECT_EQ(FieldIndex("title", {"title", "TITLE"}), 0);
  EXPECT_EQ(FieldIndex("TITLE", {"title", "TITLE"}), 1);
  EXPECT_EQ(FieldIndex("Title", {"x", "title"}), 1);
  EXPECT_EQ(FieldIndex("\xe2\x84\xaa" "ey", {"key"}), 0);  // Kelvin sign folds to k
  EXPECT_EQ(FieldIndex("titles", {"title"}), -1);
}

TEST(ReadTest, KindsAndNulls) {
  Node doc = Node::parse(R"({"s":"x","n":null,"i":3,"f":1.5,"u":18446744073709551615,
                             "b":true,"l":["a","b"],"bad":[1]})");
  std::string s = "keep";
  EXPECT_TRUE(ReadString(doc["n"], "n", &s).ok());
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(ReadString(doc["i"], "i", &s).ok());
  int64_t i = 0;
  EXPECT_TRUE(ReadInt64(doc["i"], "i", &i).ok());
  EXPECT_EQ(i, 3);
  EXPECT_FALSE(ReadInt64(doc["f"], "f", &i).ok());
  EXPECT_FALSE(ReadInt64(doc["u"], "u", &i).ok());
  EXPECT_FALSE(Parse(R"({"big":1e400})").ok());
  std::vector<std::string> l = {"old"};
  EXPECT_TRUE(ReadStringList(doc["l"], "l", &l).ok());
  EXPECT_EQ(l, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ReadStringList(doc["n"], "n", &l).ok());
  EXPECT_TRUE(l.empty());
  Status err = ReadStringList(doc["bad"], "tags", &l);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("tags"), std::string::npos);
}

}  // namespace
}  // namespace dashlift::json
