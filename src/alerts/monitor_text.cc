#include "alerts/monitor_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"

namespace dashlift::alerts {

namespace {

// Length of the white-space rune at s[i], or 0 when s[i] starts none.
size_t SpaceAt(std::string_view s, size_t i) {
  char32_t r;
  const size_t n = utf8::Decode(s, i, &r);
  if (n == 1 && r == utf8::kReplacement) return 0;  // an invalid byte
  return IsSpaceRune(r) ? n : 0;
}

}  // namespace

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    const size_t start = i;
    while (i < s.size() && SpaceAt(s, i) == 0) {
      char32_t r;
      i += utf8::Decode(s, i, &r);
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

double ParseThreshold(std::string_view s) {
  const std::string text(s);
  if (text.empty()) return 0;
  // Plain decimals only: no sign, exponent, hex or inf for strtod to take.
  for (char c : text) {
    if (c != '.' && (c < '0' || c > '9')) return 0;
  }
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return 0;
  if (errno == ERANGE && std::isinf(d)) return std::numeric_limits<double>::infinity();
  return d;
}

}  // namespace dashlift::alerts
