// Go-style %q: a double-quoted text with backslash escapes for the quote,
// the backslash, control characters and invalid bytes; printable Unicode is
// kept as it is. Used wherever a message or an expression quotes a value.
#ifndef DASHLIFT_BASE_QUOTE_H_
#define DASHLIFT_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace dashlift {

std::string Quote(std::string_view s);

// Whether r counts as printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_QUOTE_H_
