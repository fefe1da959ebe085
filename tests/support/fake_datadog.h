// A Datadog API on 127.0.0.1 for the pull tests: dashboards (paged with
// count and start), single dashboards, monitors (paged with page and
// page_size), dashboard lists and their v2 items, answering as the API
// reference documents. Every request must carry both keys (DD-API-KEY,
// DD-APPLICATION-KEY); faults are injected on demand.
#ifndef DASHLIFT_TESTS_SUPPORT_FAKE_DATADOG_H_
#define DASHLIFT_TESTS_SUPPORT_FAKE_DATADOG_H_

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_grafana.h"

namespace dashlift::testing {

class FakeDatadog {
 public:
  FakeDatadog(std::string apiKey, std::string appKey);

  // The bytes GET /api/v1/dashboard/{id} serves; title and modifiedAt go
  // into the summaries. Adding an id again replaces it (an edit).
  void PutDashboard(const std::string& id, const std::string& title, const std::string& body,
                    const std::string& modifiedAt);
  // The bytes of one monitor as it appears in a page (ids are served in the
  // order added). Adding an id again replaces it.
  void PutMonitor(long long id, const std::string& body);
  void RemoveDashboard(const std::string& id);
  void PutList(long long id, const std::string& name, const std::vector<std::string>& dashboards);

  // Faults. Every nth request (counting all) gets 429 with X-RateLimit-Reset
  // resetSeconds, every mth a 500; 0 turns either off.
  void InjectEvery(int n429, int m500, int resetSeconds = 0);
  // The next n requests for this path get status (then it succeeds).
  void FailPath(const std::string& path, int n, int status, int resetSeconds = 0);
  // Requests for this path are answered after delay.
  void SlowPath(const std::string& path, std::chrono::milliseconds delay);
  // Every request is answered after delay (the benchmark's fixed cost).
  void SetDelay(std::chrono::milliseconds delay);
  // The monitors endpoints answer 403 as for a key without monitors_read.
  void ForbidMonitors();

  std::string url() const { return server_->url(); }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  // How often a path was answered with 200.
  int Served(const std::string& path) const;
  // Requests that Datadog would have refused for a missing or wrong key.
  int BadKeys() const;
  int Injected() const;

 private:
  Reply Handle(const RecordedRequest& r);
  Reply Answer(const RecordedRequest& r);
  Reply Route(const RecordedRequest& r);

  std::string apiKey_, appKey_;
  mutable std::mutex mu_;
  struct Dash {
    std::string title, body, modifiedAt;
  };
  std::map<std::string, Dash> dashboards_;
  std::vector<std::string> dashOrder_;
  std::map<long long, std::string> monitors_;
  std::vector<long long> monitorOrder_;
  struct List {
    long long id;
    std::string name;
    std::vector<std::string> dashboards;
  };
  std::vector<List> lists_;
  int n429_ = 0, m500_ = 0, reset_ = 0;
  long long count_ = 0;
  struct PathFault {
    int left, status, reset;
  };
  std::map<std::string, PathFault> pathFaults_;
  std::map<std::string, std::chrono::milliseconds> slow_;
  std::chrono::milliseconds delay_{0};
  bool forbidMonitors_ = false;
  std::map<std::string, int> served_;
  int badKeys_ = 0, injected_ = 0;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_FAKE_DATADOG_H_
