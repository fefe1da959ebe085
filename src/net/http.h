// A small HTTP client over libcurl, shared by the AI providers and the audit.
// Safe to call from several threads at once: every call uses its own handle.
#ifndef DASHLIFT_NET_HTTP_H_
#define DASHLIFT_NET_HTTP_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace dashlift::net {

// Connecting to a server that does not answer fails after this (or the
// request's own time-out when shorter), so a host that is down costs
// seconds, not the whole time-out.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};

// Bodies larger than this are refused with an error rather than buffered.
inline constexpr size_t kMaxBodyBytes = 16u << 20;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                       // sent with POST and PUT
  std::optional<BasicAuth> basic_auth;    // never logged
  std::chrono::milliseconds timeout{30000};  // whole request, redirects included
  // false: a redirect answer is the Response, its target in location. A
  // write must not land somewhere it was not sent, nor go on as a GET.
  bool follow_redirects = true;
};

struct Response {
  long status = 0;
  std::string body;
  std::string location;  // absolute target of a redirect that was not followed
  // The header lines of the final answer, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header named name (case-insensitive); "" when none.
  std::string Header(std::string_view name) const;
};

// Performs one request. Redirects are followed (at most 10, unless
// follow_redirects is off); on a hop to
// another origin (scheme, host, port) the basic credentials and every
// header that carries a credential (Authorization, Cookie, or a name with
// "key", "token", "auth", "secret", "password", "session") are dropped.
// Those credentials are registered as secrets of the run (base/secrets.h).
// Proxies come from the standard environment variables, TLS peers are
// verified. Any HTTP status is
// a Response; failing to get one (bad URL, refused connection, time-out,
// body over kMaxBodyBytes) is an error whose text names the method and URL:
//   Get "<url>": <reason>
StatusOr<Response> Do(const Request& req);

// URL query-component escaping (spaces as '+') and path-segment escaping
// (spaces as %20, '/' escaped; a segment of only "." or ".." is escaped too,
// so it cannot climb to another path).
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace dashlift::net

#endif  // DASHLIFT_NET_HTTP_H_
