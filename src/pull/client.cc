#include "pull/client.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "json/reader.h"

namespace dashlift::pull {
namespace {

constexpr size_t kErrorExcerpt = 200;

// The sites of https://docs.datadoghq.com/getting_started/site/ whose API
// host is "api." and the site name.
constexpr std::string_view kSites[] = {"datadoghq.com",     "datadoghq.eu",
                                       "us3.datadoghq.com", "us5.datadoghq.com",
                                       "ap1.datadoghq.com", "ddog-gov.com"};

// Datadog's own words for a refused request: its {"errors": [...]} list,
// else the start of the body, on one line.
std::string DatadogError(const net::Response& resp) {
  std::string why;
  StatusOr<json::Node> doc = json::Parse(resp.body);
  if (doc.ok() && doc->is_object() && doc->contains("errors") && (*doc)["errors"].is_array()) {
    for (const json::Node& e : (*doc)["errors"]) {
      if (!e.is_string()) continue;
      if (!why.empty()) why += "; ";
      why += e.get<std::string>();
    }
  }
  if (why.empty()) why = resp.body.substr(0, kErrorExcerpt);
  std::replace_if(why.begin(), why.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  while (!why.empty() && why.back() == ' ') why.pop_back();
  return why;
}

// X-RateLimit-Reset: "time in seconds until the reset of the current
// period" (https://docs.datadoghq.com/api/latest/rate-limits/). Negative
// when absent or not a number.
long long ResetSeconds(const net::Response& resp) {
  const std::string v = resp.Header("X-RateLimit-Reset");
  if (v.empty() || v.size() > 12) return -1;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Clock SystemClock() {
  return Clock{[] { return std::chrono::steady_clock::now(); },
               [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

StatusOr<std::string> SiteURL(std::string_view site) {
  for (std::string_view s : kSites) {
    if (s == site) return "https://api." + std::string(site);
  }
  std::string names;
  for (std::string_view s : kSites) names += (names.empty() ? "" : ", ") + std::string(s);
  return Status::Error("unknown --site \"" + std::string(site) + "\" (want one of " + names +
                       ", or --api-url)");
}

Client::Client(ClientOptions opts, Transport transport, Clock clock)
    : opts_(std::move(opts)), transport_(std::move(transport)), clock_(std::move(clock)) {}

int Client::retries() const { return retries_.load(); }

StatusOr<std::string> Client::Get(const std::string& target, std::string_view permission) const {
  using std::chrono::milliseconds;
  const std::string prefix = "GET " + target + ": ";
  auto fail = [&](const std::string& why) { return Status::Error(prefix + why); };
  milliseconds backoff = kFirstBackoff;
  std::string last;
  for (int attempt = 1;; ++attempt) {
    milliseconds timeout = opts_.timeout;
    if (opts_.deadline) {
      const auto left = std::chrono::duration_cast<milliseconds>(*opts_.deadline - clock_.now());
      if (left.count() <= 0) return fail("deadline reached" + (last.empty() ? "" : " (" + last + ")"));
      timeout = std::min(timeout, left);
    }
    net::Request req;
    req.url = opts_.baseURL + target;
    req.timeout = timeout;
    req.headers = {{"Accept", "application/json"},
                   {"DD-API-KEY", opts_.apiKey},
                   {"DD-APPLICATION-KEY", opts_.appKey}};
    StatusOr<net::Response> resp = transport_(req);
    milliseconds wait = backoff;
    if (resp.ok()) {
      const long st = resp->status;
      if (st == 200) return std::move(resp->body);
      if (st == 403) {
        return fail("403 Forbidden: the application key lacks the " + std::string(permission) +
                    " permission (" + DatadogError(*resp) + ")");
      }
      if (st == 401) return fail("401 Unauthorized: the API or application key is not valid");
      if (st == 429) {
        last = "429 Too Many Requests";
        const long long reset = ResetSeconds(*resp);
        if (reset >= 0) {
          wait = std::min<milliseconds>(std::chrono::seconds(reset), kMaxRateLimitWait);
        }
      } else if (st >= 500) {
        last = "Datadog " + std::to_string(st) + ": " + DatadogError(*resp);
      } else {
        return fail("Datadog " + std::to_string(st) + ": " + DatadogError(*resp));
      }
    } else {
      // The transport's message already names the method and address.
      last = resp.status().message();
      const size_t cut = last.find("\": ");
      if (cut != std::string::npos) last = last.substr(cut + 3);
    }
    if (attempt >= kMaxAttempts) {
      return fail(last + " (gave up after " + std::to_string(kMaxAttempts) + " tries)");
    }
    if (opts_.deadline && clock_.now() + wait >= *opts_.deadline) {
      return fail("deadline reached (" + last + ")");
    }
    retries_.fetch_add(1);
    clock_.sleep(wait);
    if (wait == backoff) backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace dashlift::pull
