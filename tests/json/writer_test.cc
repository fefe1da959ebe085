#include "json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace dashlift::json {
namespace {

TEST(FormatFloatTest, ShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {80, "80"},
      {0.5, "0.5"},
      {-0.25, "-0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {8.988465674311579e+307, "8.988465674311579e+307"},
      {123456789.125, "123456789.125"},
      {0, "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.in), c.want);
}

TEST(WriteTest, IndentEmptyContainersAndKeyOrder) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array();
  v["m"] = Value::object();
  v["list"] = {1, "two", nullptr, true};
  Object free = {{"b", 2}, {"a", 1.5}};
  v["free"] = ToOrdered(free);
  auto out = Write(v);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            "{\n"
            "  \"z\": 1,\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"free\": {\n"
            "    \"a\": 1.5,\n"
            "    \"b\": 2\n"
            "  }\n"
            "}");
}

TEST(WriteTest, StringEscapes) {
  std::string out;
  AppendString(&out, "a > 0 && b < 1 \"q\" \\ \n\t\x01 \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9 \xff");
  EXPECT_EQ(out,
            "\"a \\u003e 0 \\u0026\\u0026 b \\u003c 1 \\\"q\\\" \\\\ \\n\\t\\u0001 "
            "\\u2028\\u2029 \xc3\xa9 \\ufffd\"");
}

TEST(WriteTest, NonFiniteIsAnError) {
  Value v = {{"x", std::numeric_limits<double>::infinity()}};
  auto out = Write(v);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.status().message().find("+Inf"), std::string::npos);
}

TEST(WriteTest, CompactForm) {
  Object o = {{"model", "m"}, {"a", {1, 2}}};
  auto out = WriteCompact(ToOrdered(o));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"a":[1,2],"model":"m"})");
}

}  // namespace
}  // namespace dashlift::json
