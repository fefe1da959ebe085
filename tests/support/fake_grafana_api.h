// A Grafana that keeps what is written to it: folders, dashboards
// (/api/dashboards/db and by UID) and alert rules (the alerting provisioning
// API), answering the way Grafana's documented HTTP API does. Requests are
// checked (methods, headers, body fields); a request Grafana would refuse
// gets Grafana's status and error object.
#ifndef DASHLIFT_TESTS_SUPPORT_FAKE_GRAFANA_API_H_
#define DASHLIFT_TESTS_SUPPORT_FAKE_GRAFANA_API_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_grafana.h"

namespace dashlift::testing {

class FakeGrafanaAPI {
 public:
  // Accepts basic auth with user/password, and bearer tokens added with
  // AddToken. Anything else gets 401.
  FakeGrafanaAPI(std::string user, std::string password);

  // A token that may write (editor) or only read (viewer: writes get 403).
  void AddToken(const std::string& token, bool canWrite);
  // Writes of an object with this title are refused with status and
  // Grafana's message.
  void RefuseTitle(const std::string& title, int status, const std::string& message);
  void AddFolder(const std::string& uid, const std::string& title);
  // Bumps a held dashboard's version as an edit in the UI would.
  void TouchDashboard(const std::string& uid);

  std::string url() const { return server_->url(); }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  // Requests other than GET.
  std::vector<RecordedRequest> Writes() const;
  // Problems found in requests that Grafana would have taken differently
  // (a missing header or field); a test expects none.
  std::vector<std::string> Complaints() const;

  // What is held, as Grafana would answer a GET.
  nlohmann::json Folders() const;
  nlohmann::json Dashboard(const std::string& uid) const;  // null when absent
  nlohmann::json Rule(const std::string& uid) const;       // null when absent
  size_t DashboardCount() const;
  size_t RuleCount() const;

 private:
  Reply Handle(const RecordedRequest& r);
  Reply SaveDashboard(const nlohmann::json& body);
  Reply SaveRule(const RecordedRequest& r, const nlohmann::json& body, const std::string& uid);
  void Complain(const std::string& what);

  std::string user_, password_;
  std::map<std::string, bool> tokens_;
  std::map<std::string, std::pair<int, std::string>> refused_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> folders_;
  std::map<std::string, nlohmann::json> dashboards_;  // {"dashboard","meta"}
  std::map<std::string, nlohmann::json> rules_;
  std::vector<std::string> complaints_;
  int next_id_ = 1;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace dashlift::testing

#endif  // DASHLIFT_TESTS_SUPPORT_FAKE_GRAFANA_API_H_
