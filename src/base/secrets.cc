#include "base/secrets.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace dashlift {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::string> forms;  // longest first
};

Registry& Secrets() {
  static Registry* r = new Registry;  // outlives every thread that prints
  return *r;
}

void Add(std::string form) {
  if (form.size() < kMinSecretBytes) return;
  Registry& r = Secrets();
  std::lock_guard<std::mutex> lock(r.mu);
  if (std::find(r.forms.begin(), r.forms.end(), form) != r.forms.end()) return;
  r.forms.push_back(std::move(form));
  std::stable_sort(r.forms.begin(), r.forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string PercentEncoded(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 0xF]};
    }
  }
  return out;
}

std::string JSONEscaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += {'\\', c};
    } else if (c == '/') {
      out += "\\/";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Base64(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (static_cast<unsigned char>(data[i + 1]) << 8) |
                       static_cast<unsigned char>(data[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
            kAlphabet[v & 63]};
  }
  if (i < data.size()) {
    const bool two = i + 1 < data.size();
    const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                       (two ? static_cast<unsigned char>(data[i + 1]) << 8 : 0u);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], two ? kAlphabet[(v >> 6) & 63] : '=',
            '='};
  }
  return out;
}

void RegisterSecret(std::string_view secret) {
  if (secret.size() < kMinSecretBytes) return;
  Add(std::string(secret));
  Add(PercentEncoded(secret));
  Add(JSONEscaped(secret));
}

void RegisterBasicAuth(std::string_view user, std::string_view password) {
  if (password.empty()) return;
  RegisterSecret(password);
  std::string pair(user);
  pair += ':';
  pair += password;
  Add(Base64(pair));
}

std::string Redact(std::string_view text) {
  Registry& r = Secrets();
  std::lock_guard<std::mutex> lock(r.mu);
  std::string out(text);
  for (const std::string& form : r.forms) {
    for (size_t pos = out.find(form); pos != std::string::npos;
         pos = out.find(form, pos + kRedacted.size())) {
      out.replace(pos, form.size(), kRedacted);
    }
  }
  return out;
}

bool HasSecrets() {
  Registry& r = Secrets();
  std::lock_guard<std::mutex> lock(r.mu);
  return !r.forms.empty();
}

void ClearSecrets() {
  Registry& r = Secrets();
  std::lock_guard<std::mutex> lock(r.mu);
  r.forms.clear();
}

}  // namespace dashlift
