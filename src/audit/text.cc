#include "audit/text.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace dashlift::audit {
std::string truncateTitle(std::string_view s, size_t max, size_t keep) {
  return Truncate(s, max, keep, "...");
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

}  // namespace dashlift::audit
