#include "base/quote.h"

#include <gtest/gtest.h>

namespace dashlift {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(EscapeControlsTest, OnlyWhatCanActOnATerminalIsEscaped) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Kept: messages print as they always did.
      {"plain \"quoted\" back\\slash\n", "plain \"quoted\" back\\slash\n"},
      {"tab\there\n", "tab\there\n"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa6 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\x94 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
      {"nbsp\xc2\xa0zwsp\xe2\x80\x8b", "nbsp\xc2\xa0zwsp\xe2\x80\x8b"},
      // C0, DEL, C1 and bidirectional controls, invalid bytes.
      {"T \x1b]0;pwned\a\x1b[2J", R"(T \x1b]0;pwned\a\x1b[2J)"},
      {"a\rb\bc\fd\ve", R"(a\rb\bc\fd\ve)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"del\x7f", R"(del\x7f)"},
      {"csi\xc2\x9b" "31m nel\xc2\x85", R"(csi\u009b31m nel\u0085)"},
      {"raw\x9b" "31m", R"(raw\x9b31m)"},
      {"\xe2\x80\xae" "evil\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f", R"(\u202eevil\u2066x\u2069\u200f)"},
      {"cut\xe2\x80", R"(cut\xe2\x80)"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace dashlift
