// The secrets one run holds (API keys, the Grafana password or token) and the
// one step that hides them: every text that leaves the process (standard
// output and error, written files) passes through Redact. Whoever receives a
// secret registers it once; nothing else needs to know where it may travel.
#ifndef DASHLIFT_BASE_SECRETS_H_
#define DASHLIFT_BASE_SECRETS_H_

#include <string>
#include <string_view>

namespace dashlift {

// What a secret becomes in any text that leaves the process.
inline constexpr std::string_view kRedacted = "***";

// Shorter values are not searched for on their own (they would hide ordinary
// words); their longer forms (Basic credentials) still are.
inline constexpr size_t kMinSecretBytes = 8;

// Registers secret and the forms it travels in: as given, percent-encoded
// (in an address) and JSON-escaped. Safe from any thread; empty is ignored.
void RegisterSecret(std::string_view secret);

// Registers password and the Basic credentials of user and password
// (base64 of "user:password"), the form an echoed Authorization header shows.
void RegisterBasicAuth(std::string_view user, std::string_view password);

// text with every registered secret replaced by kRedacted, longest first.
// Returns text unchanged while nothing is registered.
std::string Redact(std::string_view text);

// True once any secret is registered: until then Redact changes nothing and
// a writer may skip its copy.
bool HasSecrets();

// Forgets every secret (tests only).
void ClearSecrets();

// RFC 4648 base64 with padding.
std::string Base64(std::string_view data);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_SECRETS_H_
