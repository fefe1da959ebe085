#include "pull/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace dashlift::pull {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when slept on, recording each wait.
struct FakeClock {
  std::mutex mu;
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::milliseconds> waits;
  Clock clock() {
    return Clock{[this] {
                   std::lock_guard<std::mutex> l(mu);
                   return t;
                 },
                 [this](std::chrono::milliseconds d) {
                   std::lock_guard<std::mutex> l(mu);
                   waits.push_back(d);
                   t += d;
                 }};
  }
};

net::Response Answer(long status, std::string body = "{}",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers from a script, recording the requests.
struct Script {
  std::deque<StatusOr<net::Response>> answers;
  std::vector<net::Request> seen;
  Transport transport() {
    return [this](const net::Request& r) -> StatusOr<net::Response> {
      seen.push_back(r);
      if (answers.empty()) return Answer(200, "last");
      StatusOr<net::Response> a = answers.front();
      answers.pop_front();
      return a;
    };
  }
};

ClientOptions Opts() {
  ClientOptions o;
  o.baseURL = "http://dd";
  o.apiKey = "api-key-123456";
  o.appKey = "app-key-123456";
  return o;
}

TEST(PullClientTest, SendsBothKeysAsHeaders) {
  Script s;
  FakeClock fc;
  Client c(Opts(), s.transport(), fc.clock());
  StatusOr<std::string> body = c.Get("/api/v1/dashboard", "dashboards_read");
  ASSERT_TRUE(body.ok()) << body.status().message();
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].url, "http://dd/api/v1/dashboard");
  auto header = [&](const std::string& name) {
    for (const auto& [k, v] : s.seen[0].headers) {
      if (k == name) return v;
    }
    return std::string();
  };
  EXPECT_EQ(header("DD-API-KEY"), "api-key-123456");
  EXPECT_EQ(header("DD-APPLICATION-KEY"), "app-key-123456");
}

// How each kind of answer is retried, and how long the client waits first.
TEST(PullClientTest, RetriesAndWaits) {
  struct Case {
    const char* name;
    std::vector<StatusOr<net::Response>> answers;
    std::vector<std::chrono::milliseconds> waits;
  } cases[] = {
      {"429 waits for the reset", {Answer(429, "{}", {{"X-RateLimit-Reset", "7"}})}, {7000ms}},
      {"429 reset is bounded",
       {Answer(429, "{}", {{"x-ratelimit-reset", "86400"}})},
       {std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRateLimitWait)}},
      {"429 without reset backs off", {Answer(429)}, {kFirstBackoff}},
      {"5xx backs off, doubling",
       {Answer(500), Answer(503), Answer(502)},
       {kFirstBackoff, kFirstBackoff * 2, kFirstBackoff * 4}},
      {"reset connection", {Status::Error("Get \"http://dd/x\": Connection reset by peer")}, {kFirstBackoff}},
  };
  for (Case& c : cases) {
    Script s;
    for (auto& a : c.answers) s.answers.push_back(a);
    FakeClock fc;
    Client client(Opts(), s.transport(), fc.clock());
    StatusOr<std::string> body = client.Get("/x", "dashboards_read");
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.status().message();
    EXPECT_EQ(*body, "last") << c.name;
    EXPECT_EQ(fc.waits, c.waits) << c.name;
    EXPECT_EQ(s.seen.size(), c.answers.size() + 1) << c.name;
  }
}

TEST(PullClientTest, GivesUpAfterBoundedTries) {
  Script s;
  for (int i = 0; i < 20; ++i) s.answers.push_back(Answer(500, R"({"errors":["boom"]})"));
  FakeClock fc;
  Client c(Opts(), s.transport(), fc.clock());
  StatusOr<std::string> body = c.Get("/x", "dashboards_read");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(s.seen.size(), static_cast<size_t>(kMaxAttempts));
  EXPECT_NE(body.status().message().find("boom"), std::string::npos) << body.status().message();
  for (auto w : fc.waits) EXPECT_LE(w, kMaxBackoff);
}

TEST(PullClientTest, ErrorsThatAreNotRetried) {
  struct Case {
    net::Response answer;
    const char* want;
  } cases[] = {
      {Answer(403, R"({"errors":["Forbidden"]})"), "lacks the monitors_read permission"},
      {Answer(401), "not valid"},
      {Answer(404, R"({"errors":["Monitor not found"]})"), "Datadog 404: Monitor not found"},
  };
  for (const Case& c : cases) {
    Script s;
    s.answers.push_back(c.answer);
    FakeClock fc;
    Client client(Opts(), s.transport(), fc.clock());
    StatusOr<std::string> body = client.Get("/api/v1/monitor", "monitors_read");
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.status().message().find(c.want), std::string::npos) << body.status().message();
    EXPECT_EQ(body.status().message().rfind("GET /api/v1/monitor: ", 0), 0u);
    EXPECT_EQ(s.seen.size(), 1u);
    EXPECT_TRUE(fc.waits.empty());
  }
}

// A wait that would end past the deadline is not begun; a request's time-out
// is what is left of the run.
TEST(PullClientTest, DeadlineBoundsWaitsAndTimeouts) {
  Script s;
  s.answers.push_back(Answer(429, "{}", {{"X-RateLimit-Reset", "30"}}));
  FakeClock fc;
  ClientOptions o = Opts();
  o.deadline = fc.t + 10s;
  o.timeout = 60s;
  Client c(o, s.transport(), fc.clock());
  StatusOr<std::string> body = c.Get("/x", "dashboards_read");
  ASSERT_FALSE(body.ok());
  EXPECT_NE(body.status().message().find("deadline"), std::string::npos);
  EXPECT_TRUE(fc.waits.empty());
  ASSERT_EQ(s.seen.size(), 1u);
  EXPECT_EQ(s.seen[0].timeout, 10000ms);
}

TEST(PullClientTest, Sites) {
  EXPECT_EQ(*SiteURL("datadoghq.com"), "https://api.datadoghq.com");
  EXPECT_EQ(*SiteURL("datadoghq.eu"), "https://api.datadoghq.eu");
  EXPECT_EQ(*SiteURL("us5.datadoghq.com"), "https://api.us5.datadoghq.com");
  EXPECT_EQ(*SiteURL("ddog-gov.com"), "https://api.ddog-gov.com");
  EXPECT_FALSE(SiteURL("evil.example.com").ok());
  EXPECT_FALSE(SiteURL("app.datadoghq.com").ok());
}

}  // namespace
}  // namespace dashlift::pull
