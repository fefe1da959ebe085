/*
 * Answers a small part of Grafana's HTTP API from maps in memory, so that tests can write to it
 * and then look at what was kept. FakeServer passes a request to Handle, which checks the
 * credentials, parses the body and routes by path and method; dashboard and rule saves go on to
 * SaveDashboard and SaveRule. Some faults get an error reply, while lesser ones are noted as
 * complaints and the request goes on. One mutex guards the state that the handler and the test's
 * own calls share.
 */
#include "support/fake_grafana_api.h"

#include <utility>

namespace dashlift::testing {
namespace {

using nlohmann::json;

const char kFolders[] = "/api/folders";
const char kDashByUID[] = "/api/dashboards/uid/";
const char kDashDB[] = "/api/dashboards/db";
const char kRules[] = "/api/v1/provisioning/alert-rules";

Reply Message(int status, const std::string& message, const std::string& extra = "") {
  json body = {{"message", message}};
  if (!extra.empty()) body["status"] = extra;
  return {status, body.dump()};
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

FakeGrafanaAPI::FakeGrafanaAPI(std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  // Built last, once the state the handler reads is ready. server_ is also the last member
  // declared, so it is destroyed first, while the mutex and the maps that Handle uses through this
  // still exist; keep it last in the class.
  server_ = std::make_unique<FakeServer>([this](const RecordedRequest& r) { return Handle(r); });
}

void FakeGrafanaAPI::AddToken(const std::string& token, bool canWrite) {
  std::lock_guard<std::mutex> lock(mu_);
  tokens_[token] = canWrite;
}

void FakeGrafanaAPI::RefuseTitle(const std::string& title, int status,
                                 const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  refused_[title] = {status, message};
}

void FakeGrafanaAPI::AddFolder(const std::string& uid, const std::string& title) {
  std::lock_guard<std::mutex> lock(mu_);
  // Ids come from one counter shared by folders, dashboards and rules, so no two objects get the
  // same one. Adding a uid again replaces the folder under a new id.
  folders_[uid] = {{"id", next_id_++}, {"uid", uid}, {"title", title}, {"version", 1}};
}

void FakeGrafanaAPI::TouchDashboard(const std::string& uid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dashboards_.find(uid);
  if (it == dashboards_.end()) return;
  // A held version 3 becomes 4, so a later save that still sends 3 without overwrite gets 412 from
  // SaveDashboard.
  it->second["dashboard"]["version"] = it->second["dashboard"]["version"].get<int>() + 1;
}

std::vector<RecordedRequest> FakeGrafanaAPI::Writes() const {
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : Requests()) {
    if (r.method != "GET") out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeGrafanaAPI::Complaints() const {
  std::lock_guard<std::mutex> lock(mu_);
  return complaints_;
}

json FakeGrafanaAPI::Folders() const {
  std::lock_guard<std::mutex> lock(mu_);
  json out = json::array();
  for (const auto& [uid, f] : folders_) out.push_back(f);
  return out;
}

json FakeGrafanaAPI::Dashboard(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = dashboards_.find(uid);
  return it == dashboards_.end() ? json() : it->second;
}

json FakeGrafanaAPI::Rule(const std::string& uid) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = rules_.find(uid);
  return it == rules_.end() ? json() : it->second;
}

size_t FakeGrafanaAPI::DashboardCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dashboards_.size();
}

size_t FakeGrafanaAPI::RuleCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rules_.size();
}

// Takes no lock: it is called while Handle holds mu_, and locking a std::mutex again on the same
// thread is undefined behaviour. For the same reason SaveDashboard and SaveRule must not call the
// public methods that lock.
void FakeGrafanaAPI::Complain(const std::string& what) { complaints_.push_back(what); }

// Checks run in a fixed order: credentials (401), then for anything but GET the body (400), then
// the right to write (403), then the route. A read-only token that posts broken JSON therefore
// gets 400, not 403.
Reply FakeGrafanaAPI::Handle(const RecordedRequest& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string auth = r.Header("Authorization");
  bool canWrite = false;
  if (StartsWith(auth, "Bearer ")) {
    const auto it = tokens_.find(auth.substr(7));
    if (it == tokens_.end()) return Message(401, "Invalid API key");
    canWrite = it->second;
  } else if (auth == "Basic " + Base64(user_ + ":" + password_)) {
    canWrite = true;
  } else {
    return Message(401, "invalid username or password");
  }
  json body;
  if (r.method != "GET") {
    if (r.Header("Content-Type").find("application/json") != 0) {
      Complain(r.method + " " + r.path + " without Content-Type: application/json");
    }
    // With exceptions turned off, bad JSON gives a discarded value that the next line turns into
    // 400 instead of throwing out of the handler.
    body = json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return Message(400, "bad request data");
    if (!canWrite) {
      return Message(403,
                     "You'll need additional permissions to perform this action. Permissions "
                     "needed: any of dashboards:write");
    }
  }

  if (r.path == kFolders && r.method == "POST") {
    const std::string uid = body.value("uid", "");
    const std::string title = body.value("title", "");
    if (title.empty()) return Message(400, "folder title cannot be empty");
    if (folders_.count(uid)) return Message(409, "a folder with the same uid already exists");
    folders_[uid] = {{"id", next_id_++}, {"uid", uid}, {"title", title}, {"version", 1}};
    return {200, folders_[uid].dump()};
  }
  if (StartsWith(r.path, std::string(kFolders) + "/") && r.method == "GET") {
    // sizeof counts the closing NUL, which here makes up for the slash: kFolders has 12
    // characters, sizeof gives 13, and substr(13) of "/api/folders/ops" is "ops".
    const auto it = folders_.find(r.path.substr(sizeof(kFolders)));
    if (it == folders_.end()) return Message(404, "folder not found", "not-found");
    return {200, it->second.dump()};
  }
  if (StartsWith(r.path, kDashByUID) && r.method == "GET") {
    // This prefix already ends in a slash, so the NUL has to be taken off: 21 - 1 = 20 characters
    // are skipped.
    const auto it = dashboards_.find(r.path.substr(sizeof(kDashByUID) - 1));
    if (it == dashboards_.end()) return Message(404, "Dashboard not found");
    return {200, it->second.dump()};
  }
  if (r.path == kDashDB && r.method == "POST") return SaveDashboard(body);
  if (r.path == kRules && r.method == "POST") return SaveRule(r, body, "");
  if (StartsWith(r.path, std::string(kRules) + "/")) {
    const std::string uid = r.path.substr(sizeof(kRules));
    if (r.method == "GET") {
      const auto it = rules_.find(uid);
      if (it == rules_.end()) return {404, ""};
      return {200, it->second.dump()};
    }
    if (r.method == "PUT") return SaveRule(r, body, uid);
  }
  return Message(404, "Not found");
}

Reply FakeGrafanaAPI::SaveDashboard(const json& body) {
  if (!body.contains("dashboard") || !body["dashboard"].is_object()) {
    return Message(400, "bad request data");
  }
  // A missing field here is a complaint, not a refusal: the save goes on with the defaults read
  // below.
  for (const char* field : {"folderUid", "message"}) {
    if (!body.contains(field) || !body[field].is_string()) {
      Complain(std::string("dashboard save without ") + field);
    }
  }
  if (!body.contains("overwrite") || !body["overwrite"].is_boolean()) {
    Complain("dashboard save without overwrite");
  }
  if (body.value("message", "").find("dashlift") == std::string::npos) {
    Complain("dashboard save message does not name dashlift");
  }
  json dash = body["dashboard"];
  const std::string title = dash.value("title", "");
  const std::string uid = dash.value("uid", "");
  const std::string folder = body.value("folderUid", "");
  const bool overwrite = body.value("overwrite", false);
  if (title.empty()) return Message(400, "Dashboard title cannot be empty", "empty-name");
  if (const auto it = refused_.find(title); it != refused_.end()) {
    return Message(it->second.first, it->second.second);
  }
  if (!folder.empty() && !folders_.count(folder)) return Message(400, "folder not found", "not-found");
  const auto held = dashboards_.find(uid);
  int version = 1;
  int id = 0;
  if (held != dashboards_.end()) {
    const int heldVersion = held->second["dashboard"]["version"].get<int>();
    // Without overwrite the caller must send the version it last saw. With 3 held, sending 3
    // stores 4, while sending 2 or none gets 412; with overwrite the sent version is ignored and 4
    // is stored.
    if (!overwrite && (!dash.contains("version") || dash["version"] != heldVersion)) {
      return Message(412, "The dashboard has been changed by someone else", "version-mismatch");
    }
    version = heldVersion + 1;
    id = held->second["dashboard"]["id"].get<int>();
  } else {
    // A new uid may not reuse a title within the same folder unless overwrite is set; the same
    // title in another folder is fine. An update of a held uid does not go through this check.
    for (const auto& [otherUID, other] : dashboards_) {
      if (other["dashboard"].value("title", "") == title &&
          other["meta"].value("folderUid", "") == folder && !overwrite) {
        return Message(412, "A dashboard with the same name in the folder already exists",
                       "name-exists");
      }
    }
    id = next_id_++;
  }
  dash["id"] = id;
  dash["version"] = version;
  dashboards_[uid] = {{"dashboard", dash},
                      {"meta", {{"type", "db"}, {"folderUid", folder}, {"version", version}}}};
  return {200, json({{"id", id},
                     {"uid", uid},
                     {"url", "/d/" + uid},
                     {"status", "success"},
                     {"version", version},
                     {"slug", uid}})
                   .dump()};
}

// Validates first and stores last, so a refused rule changes no held rule. An empty uid means
// create (201), a set one means update (200).
Reply FakeGrafanaAPI::SaveRule(const RecordedRequest& r, const json& body, const std::string& uid) {
  const bool update = !uid.empty();
  if (r.Header("X-Disable-Provenance") != "true") {
    Complain(r.method + " " + r.path + " without X-Disable-Provenance: true");
  }
  for (const char* field :
       {"title", "ruleGroup", "folderUID", "condition", "for", "noDataState", "execErrState"}) {
    if (!body.contains(field) || !body[field].is_string() || body[field].get<std::string>().empty()) {
      return Message(400, std::string("invalid alert rule: ") + field + " is required");
    }
  }
  if (!body.contains("data") || !body["data"].is_array() || body["data"].empty()) {
    return Message(400, "invalid alert rule: no queries or expressions are found");
  }
  std::string ruleUID = update ? uid : body.value("uid", "");
  // The counter is read, not advanced: at 7 the uid becomes "generated-7", and the id taken below
  // is 7 as well.
  if (ruleUID.empty()) ruleUID = "generated-" + std::to_string(next_id_);
  if (ruleUID.size() > 40) return Message(400, "invalid alert rule: uid is too long");
  // A body without a uid is fine on update, since the path's uid is the fallback and equals
  // itself.
  if (update && body.value("uid", uid) != uid) return Message(400, "uid in body and path differ");
  if (const auto it = refused_.find(body["title"].get<std::string>()); it != refused_.end()) {
    return Message(it->second.first, it->second.second);
  }
  if (!folders_.count(body["folderUID"].get<std::string>())) {
    return Message(404, "folder does not exist");
  }
  const auto held = rules_.find(ruleUID);
  if (update && held == rules_.end()) return {404, ""};
  if (!update && held != rules_.end()) return Message(409, "a rule with this UID already exists");
  json rule = body;
  rule["uid"] = ruleUID;
  // An update keeps the id; held is a valid entry here, because the 404 above has dealt with a
  // missing one.
  rule["id"] = update ? held->second["id"].get<int>() : next_id_++;
  rule["orgID"] = 1;
  rule["updated"] = "2026-01-01T00:00:00Z";
  rule["provenance"] = r.Header("X-Disable-Provenance") == "true" ? "" : "api";
  if (!rule.contains("labels")) rule["labels"] = nullptr;
  rules_[ruleUID] = rule;
  return {update ? 200 : 201, rule.dump()};
}

}  // namespace dashlift::testing
