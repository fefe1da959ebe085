#include "support/fake_datadog.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

namespace dashlift::testing {
namespace {

Reply Errors(int status, const std::string& why) {
  return {status, nlohmann::json({{"errors", {why}}}).dump()};
}

long long Num(const RecordedRequest& r, const std::string& name, long long dflt) {
  const std::string v = r.Param(name);
  if (v.empty()) return dflt;
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

}  // namespace

FakeDatadog::FakeDatadog(std::string apiKey, std::string appKey)
    : apiKey_(std::move(apiKey)), appKey_(std::move(appKey)) {
  server_ = std::make_unique<FakeServer>([this](const RecordedRequest& r) { return Handle(r); });
}

void FakeDatadog::PutDashboard(const std::string& id, const std::string& title,
                               const std::string& body, const std::string& modifiedAt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (dashboards_.count(id) == 0) dashOrder_.push_back(id);
  dashboards_[id] = Dash{title, body, modifiedAt};
}

void FakeDatadog::RemoveDashboard(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  dashboards_.erase(id);
  std::erase(dashOrder_, id);
}

void FakeDatadog::PutMonitor(long long id, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (monitors_.count(id) == 0) monitorOrder_.push_back(id);
  monitors_[id] = body;
}

void FakeDatadog::PutList(long long id, const std::string& name,
                          const std::vector<std::string>& dashboards) {
  std::lock_guard<std::mutex> lock(mu_);
  lists_.push_back({id, name, dashboards});
}

void FakeDatadog::InjectEvery(int n429, int m500, int resetSeconds) {
  std::lock_guard<std::mutex> lock(mu_);
  n429_ = n429;
  m500_ = m500;
  reset_ = resetSeconds;
}

void FakeDatadog::FailPath(const std::string& path, int n, int status, int resetSeconds) {
  std::lock_guard<std::mutex> lock(mu_);
  pathFaults_[path] = PathFault{n, status, resetSeconds};
}

void FakeDatadog::SlowPath(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  slow_[path] = delay;
}

void FakeDatadog::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}

void FakeDatadog::ForbidMonitors() {
  std::lock_guard<std::mutex> lock(mu_);
  forbidMonitors_ = true;
}

int FakeDatadog::Served(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = served_.find(path);
  return it == served_.end() ? 0 : it->second;
}

int FakeDatadog::BadKeys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return badKeys_;
}

int FakeDatadog::Injected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return injected_;
}

// cpp-httplib compresses a plain application/json answer (brotli, when the
// client accepts it) at a cost of milliseconds each; with a charset it
// leaves the body alone, and the benchmark measures the client.
constexpr const char* kContentType = "application/json; charset=utf-8";

Reply FakeDatadog::Handle(const RecordedRequest& r) {
  Reply rep = Answer(r);
  rep.content_type = kContentType;
  return rep;
}

Reply FakeDatadog::Answer(const RecordedRequest& r) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    wait = delay_;
    const auto s = slow_.find(r.path);
    if (s != slow_.end()) wait += s->second;
  }
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  std::lock_guard<std::mutex> lock(mu_);
  if (r.method != "GET") return Errors(405, "Method Not Allowed");
  if (r.Header("DD-API-KEY") != apiKey_ || r.Header("DD-APPLICATION-KEY") != appKey_) {
    ++badKeys_;
    return Errors(403, "Forbidden");
  }
  ++count_;
  auto fault = pathFaults_.find(r.path);
  if (fault != pathFaults_.end() && fault->second.left > 0) {
    --fault->second.left;
    ++injected_;
    Reply rep = Errors(fault->second.status, fault->second.status == 429 ? "Too many requests"
                                                                         : "Internal Server Error");
    if (fault->second.status == 429) {
      rep.headers["X-RateLimit-Reset"] = std::to_string(fault->second.reset);
      rep.headers["X-RateLimit-Remaining"] = "0";
    }
    return rep;
  }
  if (n429_ > 0 && count_ % n429_ == 0) {
    ++injected_;
    Reply rep = Errors(429, "Too many requests");
    rep.headers["X-RateLimit-Limit"] = "100";
    rep.headers["X-RateLimit-Period"] = "10";
    rep.headers["X-RateLimit-Remaining"] = "0";
    rep.headers["X-RateLimit-Reset"] = std::to_string(reset_);
    return rep;
  }
  if (m500_ > 0 && count_ % m500_ == 0) {
    ++injected_;
    return Errors(500, "Internal Server Error");
  }
  Reply rep = Route(r);
  if (rep.status == 200) ++served_[r.path];
  return rep;
}

Reply FakeDatadog::Route(const RecordedRequest& r) {
  const std::string& p = r.path;
  if (p == "/api/v1/dashboard") {
    const long long count = Num(r, "count", 1000000), start = Num(r, "start", 0);
    if (count < 0 || start < 0) return Errors(400, "Bad Request");
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = static_cast<size_t>(start);
         i < dashOrder_.size() && list.size() < static_cast<size_t>(count); ++i) {
      const Dash& d = dashboards_[dashOrder_[i]];
      list.push_back({{"author_handle", "someone@example.com"},
                      {"created_at", "2024-01-01T00:00:00.000000+00:00"},
                      {"description", nullptr},
                      {"id", dashOrder_[i]},
                      {"is_read_only", false},
                      {"layout_type", "ordered"},
                      {"modified_at", d.modifiedAt},
                      {"title", d.title},
                      {"url", "/dashboard/" + dashOrder_[i]}});
    }
    return {200, nlohmann::json({{"dashboards", list}}).dump()};
  }
  const std::string dashPrefix = "/api/v1/dashboard/";
  if (p.rfind(dashPrefix, 0) == 0 && p.find("/lists/") == std::string::npos) {
    const auto it = dashboards_.find(p.substr(dashPrefix.size()));
    if (it == dashboards_.end()) return Errors(404, "Dashboard not found");
    return {200, it->second.body};
  }
  if (p == "/api/v1/dashboard/lists/manual") {
    nlohmann::json lists = nlohmann::json::array();
    for (const List& l : lists_) {
      lists.push_back({{"id", l.id},
                       {"name", l.name},
                       {"dashboard_count", l.dashboards.size()},
                       {"is_favorite", false},
                       {"type", "manual_dashboard_list"}});
    }
    return {200, nlohmann::json({{"dashboard_lists", lists}}).dump()};
  }
  const std::string itemsPrefix = "/api/v2/dashboard/lists/manual/";
  if (p.rfind(itemsPrefix, 0) == 0) {
    const std::string rest = p.substr(itemsPrefix.size());
    for (const List& l : lists_) {
      if (rest != std::to_string(l.id) + "/dashboards") continue;
      nlohmann::json items = nlohmann::json::array();
      for (const std::string& id : l.dashboards) {
        const auto d = dashboards_.find(id);
        items.push_back({{"id", id},
                         {"title", d == dashboards_.end() ? "" : d->second.title},
                         {"type", "custom_timeboard"}});
      }
      return {200, nlohmann::json({{"dashboards", items}, {"total", items.size()}}).dump()};
    }
    return Errors(404, "Dashboard list not found");
  }
  if (p == "/api/v1/monitor") {
    if (forbidMonitors_) return Errors(403, "Forbidden");
    // Without page, every monitor; with it, page_size of them (100 unless given).
    const bool paged = !r.Param("page").empty();
    const long long size = paged ? Num(r, "page_size", 100) : 1000000000;
    const long long page = paged ? Num(r, "page", 0) : 0;
    if (size <= 0 || size > 1000 || page < 0) return Errors(400, "Bad Request");
    std::string body = "[";
    for (size_t i = static_cast<size_t>(page * size), k = 0;
         i < monitorOrder_.size() && k < static_cast<size_t>(size); ++i, ++k) {
      if (k > 0) body += ",";
      body += monitors_[monitorOrder_[i]];
    }
    return {200, body + "]"};
  }
  return Errors(404, "Not found");
}

}  // namespace dashlift::testing
