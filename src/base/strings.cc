#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace dashlift {
namespace {

// The C.UTF-8 locale carries the Unicode case tables; built once and never
// changed, so threads may share it.
locale_t UnicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

bool IsAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // An ASCII byte is a rune of its own whatever surrounds it, so when both
  // ends are ASCII only the ends need looking at.
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  if (b == e) return s.substr(0, 0);
  if (static_cast<unsigned char>(s[b]) < 0x80 && static_cast<unsigned char>(s[e - 1]) < 0x80) {
    return s.substr(b, e - b);
  }
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    if (!IsSpaceRune(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t n = utf8::Decode(s, i, &r);
    if (!IsSpaceRune(r)) break;
    i += n;
  }
  return s.substr(i);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - 'a' + 'A' : r;
  const locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r - 'A' + 'a' : r;
  const locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

std::string PadRight(std::string_view s, size_t width) {
  std::string out(s);
  const size_t n = utf8::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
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

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Truncate(std::string_view s, size_t max, size_t keep, std::string_view mark) {
  if (s.size() <= max) return std::string(s);
  return std::string(s.substr(0, keep)) + std::string(mark);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  while (path.size() > 1 && isSep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isSep(path[0])) return std::string(path);
  size_t cut = path.size();
  while (cut > 0 && !isSep(path[cut - 1])) --cut;
  return std::string(path.substr(cut));
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = s.find(sep); i != std::string_view::npos; i = s.find(sep, start)) {
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace dashlift
