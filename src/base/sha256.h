// SHA-256 (FIPS 180-4), for the checksums a pull records of what it wrote.
#ifndef DASHLIFT_BASE_SHA256_H_
#define DASHLIFT_BASE_SHA256_H_

#include <string>
#include <string_view>

namespace dashlift {

// The digest of data as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_SHA256_H_
