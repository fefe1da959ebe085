// UTF-8 decoding with Go's rules: an invalid or truncated sequence decodes as
// U+FFFD consuming exactly one byte, so every byte string has one reading.
#ifndef DASHLIFT_BASE_UTF8_H_
#define DASHLIFT_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace dashlift::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the rune starting at s[i] (i < s.size()). Stores it in *r and
// returns its length in bytes (1..4). Invalid input gives U+FFFD and 1.
size_t Decode(std::string_view s, size_t i, char32_t* r);

// Appends the UTF-8 encoding of r (surrogates and out-of-range as U+FFFD).
void Append(std::string* out, char32_t r);

// True when s is entirely valid UTF-8.
bool Valid(std::string_view s);

// s with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

// Number of runes (code points) in s, invalid bytes counting one each.
size_t RuneCount(std::string_view s);

}  // namespace dashlift::utf8

#endif  // DASHLIFT_BASE_UTF8_H_
