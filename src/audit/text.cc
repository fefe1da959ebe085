#include "audit/text.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace dashlift::audit {
namespace {

// The C.UTF-8 locale carries the Unicode case tables; built once, never
// changed, so it is safe to share between threads.
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t upperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

char32_t lowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string_view trimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    if (!isSpace(r)) break;
    i += n;
  }
  return s.substr(i);
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = utf8::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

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
    utf8::Append(&out, upperRune(r));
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
    if (upperRune(ra) == upperRune(rb) || lowerRune(ra) == lowerRune(rb)) continue;
    if (lowerRune(upperRune(ra)) == lowerRune(upperRune(rb))) continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace dashlift::audit
