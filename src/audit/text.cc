#include "audit/text.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace dashlift::audit {
std::string truncateTitle(std::string_view s, size_t max, size_t keep) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, keep)) + "...";
}

std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += utf8::Decode(s, i, &r);
    utf8::Append(&out, ToUpperRune(r));
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    i += utf8::Decode(a, i, &ra);
    j += utf8::Decode(b, j, &rb);
    if (ra == rb) continue;
    // Runes of one folding orbit share an upper or a lower form
    // (k, K and the Kelvin sign; s, S and the long s).
    if (ToUpperRune(ra) == ToUpperRune(rb) || ToLowerRune(ra) == ToLowerRune(rb)) continue;
    if (ToLowerRune(ToUpperRune(ra)) == ToLowerRune(ToUpperRune(rb))) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace dashlift::audit
