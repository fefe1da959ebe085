// Unicode-aware text helpers shared by every module: white space as Go's
// unicode.IsSpace sees it, case mapping through the C.UTF-8 tables, and
// column padding counted in code points.
#ifndef DASHLIFT_BASE_STRINGS_H_
#define DASHLIFT_BASE_STRINGS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dashlift {

// ASCII blanks, U+0085, U+00A0 and the Unicode space separators.
bool IsSpaceRune(char32_t r);

// s without leading and trailing white space (invalid bytes are not space).
std::string_view TrimSpace(std::string_view s);
// s without leading white space.
std::string_view TrimLeftSpace(std::string_view s);

// Simple (one-to-one) Unicode case mappings; runes without one map to
// themselves.
char32_t ToUpperRune(char32_t r);
char32_t ToLowerRune(char32_t r);

// Whole-text comparisons and joins, byte for byte.
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string Join(const std::vector<std::string>& items, std::string_view sep);

// Equal under simple Unicode case folding (K, k and the Kelvin sign match).
bool EqualFold(std::string_view a, std::string_view b);

// s with ASCII letters lower-cased; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// s itself when it has at most max bytes; otherwise its first keep bytes
// followed by mark (a multi-byte character may be cut).
std::string Truncate(std::string_view s, size_t max, size_t keep, std::string_view mark);

// The last element of a path, after its last "/" or "\\"; trailing
// separators do not count. "." for an empty path, "/" for the root.
std::string BaseName(std::string_view path);

// The pieces of s between occurrences of sep (a non-empty separator); s
// itself when sep does not occur. The views point into s.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// s padded on the right with blanks to at least width code points; never
// cut (invalid bytes count one each).
std::string PadRight(std::string_view s, size_t width);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_STRINGS_H_
