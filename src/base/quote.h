// Go-style %q: a double-quoted text with backslash escapes for the quote,
// the backslash, control characters and invalid bytes; printable Unicode is
// kept as it is. Used wherever a message or an expression quotes a value.
#ifndef DASHLIFT_BASE_QUOTE_H_
#define DASHLIFT_BASE_QUOTE_H_

#include <string>
#include <string_view>

namespace dashlift {

std::string Quote(std::string_view s);

// s as it may reach a terminal: C0 control characters other than line feed
// and tab, DEL, the C1 controls, the bidirectional formatting characters and
// invalid bytes are written as visible escapes (\a \b \v \f \r, \x1b, \x7f,
// \u009b, \u202e; \xNN for a byte that is not UTF-8). All else, backslashes
// included, is kept, so ordinary messages print unchanged.
std::string EscapeControls(std::string_view s);

// Whether r counts as printable (letters, marks, numbers, punctuation,
// symbols and the ASCII space).
bool IsPrintRune(char32_t r);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_QUOTE_H_
