// Random PromQL and LogQL expressions for differential tests against the real
// parsers: grown from the grammar (mostly valid), then some mutated (a byte
// dropped, a token inserted, two pieces swapped) into mostly invalid text.
// Deterministic for a seed.
#ifndef DASHLIFT_TESTS_SUPPORT_QUERY_GEN_H_
#define DASHLIFT_TESTS_SUPPORT_QUERY_GEN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace dashlift::testing {

std::vector<std::string> GeneratePromql(uint64_t seed, size_t count);
std::vector<std::string> GenerateLogql(uint64_t seed, size_t count);

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_QUERY_GEN_H_
