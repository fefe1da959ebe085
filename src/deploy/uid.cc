/*
 * Builds deterministic UIDs by hashing length-prefixed text. RuleUID flattens the labels into one
 * part and passes it to StableUID, which joins the parts and hands them to Digest. Changing the
 * prefixes, the seeds or the order of the parts changes the UIDs, so rules already deployed would
 * no longer be matched.
 */
#include "deploy/uid.h"

#include <cstdint>

namespace dashlift::deploy {
namespace {

constexpr uint64_t kFNVPrime = 0x100000001b3ULL;

void Mix(uint64_t* h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    *h ^= c;
    *h *= kFNVPrime;
  }
}

void AppendHex(std::string* out, uint64_t v) {
  // Sixteen digits come out, highest first, with leading zeros kept, so the UID length is fixed.
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out->push_back(kHex[(v >> shift) & 0xF]);
}

// Two FNV-1a streams with different seeds: 128 bits, so unrelated rules do
// not meet by chance.
std::string Digest(const std::string& joined) {
  uint64_t a = 0xcbf29ce484222325ULL;
  uint64_t b = 0x84222325cbf29ce4ULL;
  Mix(&a, joined);
  Mix(&b, "dashlift");
  Mix(&b, joined);
  std::string out = "dl-";
  AppendHex(&out, a);
  AppendHex(&out, b);
  return out;
}

}  // namespace

std::string StableUID(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    joined += std::to_string(p.size());
    joined += ':';
    joined += p;
  }
  return Digest(joined);
}

std::string RuleUID(std::string_view group, std::string_view title,
                    const std::map<std::string, std::string>& labels) {
  // The map iterates in key order, so insertion order does not matter; a label a with value bc
  // flattens to 1:a2:bc.
  std::string flat;
  for (const auto& [k, v] : labels) {
    flat += std::to_string(k.size()) + ":" + k + std::to_string(v.size()) + ":" + v;
  }
  return StableUID({"rule", group, title, flat});
}

}  // namespace dashlift::deploy
