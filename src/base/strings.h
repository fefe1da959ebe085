// Unicode-aware text helpers shared by every module: white space as Go's
// unicode.IsSpace sees it, case mapping through the C.UTF-8 tables, and
// column padding counted in code points.
#ifndef DASHLIFT_BASE_STRINGS_H_
#define DASHLIFT_BASE_STRINGS_H_

#include <cstddef>
#include <string>
#include <string_view>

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

// s padded on the right with blanks to at least width code points; never
// cut (invalid bytes count one each).
std::string PadRight(std::string_view s, size_t width);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_STRINGS_H_
