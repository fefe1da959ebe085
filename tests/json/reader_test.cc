#include "json/reader.h"

#include <optional>
#include <string>
#include <vector>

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

// Both document types go through the same readers: each value read from a
// parsed Node and from a Tree gives the same result and the same message.
TEST(ReadTest, NodeAndTreeReadAlike) {
  const char* values[] = {"null", "true", "\"x\"", "3", "-4", "1.5", "1e2", "9223372036854775807",
                          "18446744073709551615", "-9223372036854775808", "[]", "[\"a\",null]",
                          "[1]", "{}"};
  // Each reader's outcome as one text: the message, or the value read.
  auto outcomes = [](const auto& v) {
    std::vector<std::string> out;
    auto add = [&](const Status& s, const std::string& got) {
      out.push_back(s.ok() ? "ok " + got : s.message());
    };
    std::string str = "keep";
    add(ReadString(v, "f", &str), str);
    bool b = false;
    add(ReadBool(v, "f", &b), b ? "true" : "false");
    int64_t i = 7;
    add(ReadInt64(v, "f", &i), std::to_string(i));
    double d = 7;
    add(ReadDouble(v, "f", &d), std::to_string(d));
    std::optional<double> o = 7;
    add(ReadOptionalDouble(v, "f", &o), o ? std::to_string(*o) : "absent");
    std::vector<std::string> l = {"old"};
    add(ReadStringList(v, "f", &l), std::to_string(l.size()));
    out.push_back(KindName(v));
    return out;
  };
  for (const char* text : values) {
    SCOPED_TRACE(text);
    StatusOr<Node> node = Parse(text);
    StatusOr<Tree> tree = ParseTree(text);
    ASSERT_TRUE(node.ok() && tree.ok());
    EXPECT_EQ(outcomes(*node), outcomes(tree->root()));
  }
  // The comparison sees a difference when there is one.
  EXPECT_NE(outcomes(*Parse("3")), outcomes(ParseTree("-4")->root()));
}

}  // namespace
}  // namespace dashlift::json
