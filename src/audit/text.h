// Text helpers of the audit reports: column padding counted in code points,
// byte-length title cuts, Unicode upper-casing and case-insensitive equality.
#ifndef DASHLIFT_AUDIT_TEXT_H_
#define DASHLIFT_AUDIT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace dashlift::audit {

// s when it has at most max bytes, else its first keep bytes and "...".
// The cut counts bytes and may fall inside a multi-byte character.
std::string truncateTitle(std::string_view s, size_t max, size_t keep);

// s with every letter in upper case (Unicode simple mapping); invalid bytes
// become U+FFFD.
std::string toUpper(std::string_view s);

}  // namespace dashlift::audit

#endif  // DASHLIFT_AUDIT_TEXT_H_
