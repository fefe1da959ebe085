// The Datadog API as the pull command reads it: GET requests with the two
// keys, retried through rate limits, server errors and broken connections,
// within a per-request time-out and the run's deadline. The transport and
// the clock are injected, so tests answer and wait without a network or
// real time.
#ifndef DASHLIFT_PULL_CLIENT_H_
#define DASHLIFT_PULL_CLIENT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "net/http.h"

namespace dashlift::pull {

// Longest wait for a rate limit to reset; a larger X-RateLimit-Reset is
// cut to this.
inline constexpr std::chrono::seconds kMaxRateLimitWait{60};
// Tries of one request in all (the first and its retries).
inline constexpr int kMaxAttempts = 6;
// Wait before the first retry of a server error or a broken connection,
// doubled for each next one up to kMaxBackoff.
inline constexpr std::chrono::milliseconds kFirstBackoff{250};
inline constexpr std::chrono::milliseconds kMaxBackoff{8000};
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};

using Transport = std::function<StatusOr<net::Response>(const net::Request&)>;

struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
Clock SystemClock();

struct ClientOptions {
  std::string baseURL;  // "https://api.datadoghq.com", no trailing slash
  std::string apiKey;
  std::string appKey;
  std::chrono::milliseconds timeout = kDefaultRequestTimeout;
  // No request starts, and no wait lasts, past this.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// https://api.<site> for the Datadog sites the API reference lists; an
// error naming them for anything else.
StatusOr<std::string> SiteURL(std::string_view site);

class Client {
 public:
  Client(ClientOptions opts, Transport transport, Clock clock);

  // The body of a 200 answer to GET <baseURL><target>. permission names
  // what the endpoint needs, for the message of a 403. Errors read
  // "GET <target>: <why>", never with a key in them.
  StatusOr<std::string> Get(const std::string& target, std::string_view permission) const;

  // Retries made so far (for tests and the benchmark).
  int retries() const;

 private:
  ClientOptions opts_;
  Transport transport_;
  Clock clock_;
  mutable std::atomic<int> retries_{0};
};

}  // namespace dashlift::pull

#endif  // DASHLIFT_PULL_CLIENT_H_
