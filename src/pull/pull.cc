#include "pull/pull.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/progress_line.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "json/reader.h"
#include "net/http.h"
#include "pull/manifest.h"

namespace dashlift::pull {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSlug = 60;
// Fewer objects than this are done before a progress line would be read.
constexpr size_t kProgressMin = 6;
constexpr const char* kDashboardsRead = "dashboards_read";
constexpr const char* kMonitorsRead = "monitors_read";

// "pulling dashboards 3/40 …"; requests finish on several threads.
class Progress {
 public:
  explicit Progress(bool wanted) : line_(wanted) {}
  void Start(const char* what, size_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    what_ = what;
    total_ = total;
    done_ = 0;
  }
  void Step() {
    std::lock_guard<std::mutex> lock(mu_);
    ++done_;
    if (!line_.On() || total_ < kProgressMin) return;
    line_.Show("pulling " + what_ + " " + std::to_string(done_) + "/" + std::to_string(total_) +
               " \xE2\x80\xA6");
  }
  void Clear() { line_.Clear(); }

 private:
  ProgressLine line_;
  std::mutex mu_;
  std::string what_;
  size_t total_ = 0, done_ = 0;
};

// Runs fn(0..n-1) on at most jobs threads.
void ForEach(size_t n, int jobs, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> threads;
  const size_t extra = std::min<size_t>(n, static_cast<size_t>(std::max(jobs, 1))) - (n > 0 ? 1 : 0);
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
}

std::string Str(const json::Node& o, const char* key) {
  if (!o.is_object()) return "";
  const auto it = o.find(key);
  if (it == o.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return "";
}

std::vector<std::string> Tags(const json::Node& o) {
  std::vector<std::string> out;
  if (!o.is_object() || !o.contains("tags") || !o["tags"].is_array()) return out;
  for (const json::Node& t : o["tags"]) {
    if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

enum class State { kNew, kChanged, kUnchanged, kFailed, kFiltered };

// One object of this run.
struct Item {
  std::string kind;
  std::string id;
  std::string title;
  std::string modifiedAt;
  std::vector<std::string> lists;
  std::vector<std::string> tags;
  std::string file;  // relative to the pull folder
  std::string sha;
  State state = State::kFailed;
  std::string error;
  std::optional<StagedFile> staged;
  std::string oldFile;  // to remove once the new one is in place
};

class Puller {
 public:
  Puller(const Client& client, const Options& opts, std::ostream& out, std::ostream& err)
      : client_(client), opts_(opts), out_(out), err_(err), progress_(opts.progress) {}

  StatusOr<Summary> Run() {
    const std::string manifestPath = (fs::path(opts_.dir) / kManifestName).string();
    std::error_code ec;
    if (fs::exists(manifestPath, ec)) {
      StatusOr<Manifest> m = LoadManifest(manifestPath);
      if (!m.ok()) return m.status().Wrap("the previous pull's manifest (remove it to pull afresh)");
      for (Entry& e : m->entries) old_[{e.kind, e.id}] = std::move(e);
    }
    for (const char* sub : {"dashboards", "monitors"}) {
      fs::create_directories(fs::path(opts_.dir) / sub, ec);
      if (ec) return Status::Error("creating " + (fs::path(opts_.dir) / sub).string() + ": " + ec.message());
    }
    if (opts_.dashboards) PullDashboards();
    if (opts_.monitors) PullMonitors();
    progress_.Clear();
    return Finish(manifestPath);
  }

 private:
  void Failure(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    progress_.Clear();
    err_ << what << "\n";
    ++listingFailures_;
  }

  // The dashboard lists, and for each dashboard id the names of the lists
  // holding it, in the order Datadog gives the lists.
  std::map<std::string, std::vector<std::string>> DashboardLists() {
    std::map<std::string, std::vector<std::string>> in;
    StatusOr<std::string> body = client_.Get("/api/v1/dashboard/lists/manual", kDashboardsRead);
    if (!body.ok()) {
      Failure("dashboard lists: " + body.status().message());
      return in;
    }
    StatusOr<json::Node> doc = json::Parse(*body);
    if (!doc.ok() || !doc->is_object() || !doc->contains("dashboard_lists") ||
        !(*doc)["dashboard_lists"].is_array()) {
      Failure("dashboard lists: the answer has no dashboard_lists array");
      return in;
    }
    struct List {
      std::string id, name;
      std::vector<std::string> members;
    };
    std::vector<List> lists;
    for (const json::Node& l : (*doc)["dashboard_lists"]) {
      const std::string id = Str(l, "id");
      if (!id.empty()) lists.push_back({id, Str(l, "name"), {}});
    }
    ForEach(lists.size(), opts_.jobs, [&](size_t i) {
      List& l = lists[i];
      const std::string target =
          "/api/v2/dashboard/lists/manual/" + net::PathEscape(l.id) + "/dashboards";
      StatusOr<std::string> items = client_.Get(target, kDashboardsRead);
      if (!items.ok()) {
        Failure("dashboard list " + l.id + " (" + l.name + "): " + items.status().message());
        return;
      }
      StatusOr<json::Node> d = json::Parse(*items);
      if (!d.ok() || !d->is_object() || !d->contains("dashboards") || !(*d)["dashboards"].is_array()) {
        Failure("dashboard list " + l.id + " (" + l.name + "): the answer has no dashboards array");
        return;
      }
      for (const json::Node& item : (*d)["dashboards"]) {
        const std::string id = Str(item, "id");
        if (!id.empty()) l.members.push_back(id);
      }
    });
    for (const List& l : lists) {
      for (const std::string& id : l.members) {
        std::vector<std::string>& names = in[id];
        if (std::find(names.begin(), names.end(), l.name) == names.end()) names.push_back(l.name);
      }
    }
    return in;
  }

  // Whether the file of an earlier pull still holds what the manifest says.
  bool OnDisk(const Entry& e) const {
    StatusOr<std::string> held = ReadFile((fs::path(opts_.dir) / e.file).string());
    return held.ok() && Sha256Hex(*held) == e.sha256;
  }

  // Settles an item whose content is body: unchanged when an earlier pull
  // wrote the same bytes to the same file, otherwise staged.
  void Settle(Item& it, const std::string& body) {
    it.sha = Sha256Hex(body);
    const auto old = old_.find({it.kind, it.id});
    if (old != old_.end() && old->second.sha256 == it.sha && old->second.file == it.file &&
        OnDisk(old->second)) {
      it.state = State::kUnchanged;
      return;
    }
    StatusOr<StagedFile> staged = StageFile((fs::path(opts_.dir) / it.file).string(), body);
    if (!staged.ok()) {
      it.state = State::kFailed;
      it.error = "writing " + it.file + ": " + staged.status().message();
      return;
    }
    it.staged = std::move(staged).value();
    it.state = old == old_.end() ? State::kNew : State::kChanged;
    if (old != old_.end() && old->second.file != it.file) it.oldFile = old->second.file;
  }

  void PullDashboards() {
    const std::map<std::string, std::vector<std::string>> lists = DashboardLists();
    // Summaries, paged with count and start until a page comes back short.
    std::vector<Item> items;
    std::set<std::string> seen;
    bool complete = true;
    for (int start = 0;; start += kDashboardPageSize) {
      const std::string target = "/api/v1/dashboard?count=" + std::to_string(kDashboardPageSize) +
                                 "&start=" + std::to_string(start);
      StatusOr<std::string> body = client_.Get(target, kDashboardsRead);
      if (!body.ok()) {
        Failure("dashboards: " + body.status().message());
        complete = false;
        break;
      }
      StatusOr<json::Node> doc = json::Parse(*body);
      if (!doc.ok() || !doc->is_object() || !doc->contains("dashboards") ||
          !(*doc)["dashboards"].is_array()) {
        Failure("dashboards: GET " + target + ": the answer has no dashboards array");
        complete = false;
        break;
      }
      const json::Node& page = (*doc)["dashboards"];
      size_t fresh = 0;
      for (const json::Node& d : page) {
        const std::string id = Str(d, "id");
        if (id.empty() || !seen.insert(id).second) continue;
        ++fresh;
        Item it;
        it.kind = "dashboard";
        it.id = id;
        it.title = Str(d, "title");
        it.modifiedAt = Str(d, "modified_at");
        const auto l = lists.find(id);
        if (l != lists.end()) it.lists = l->second;
        items.push_back(std::move(it));
      }
      // A server that ignores count and start answers every page in full:
      // nothing new means the end too.
      if (page.size() < static_cast<size_t>(kDashboardPageSize) || fresh == 0) break;
    }
    if (complete) listed_.insert("dashboard");
    for (const Item& it : items) listedIds_.insert({"dashboard", it.id});

    // Title filters need only the summary; tag filters the dashboard.
    std::vector<std::string> titleFilters;
    for (const std::string& f : opts_.filters) {
      if (!StartsWith(f, "tag:")) titleFilters.push_back(f);
    }
    std::erase_if(items, [&](const Item& it) { return !Matches(titleFilters, it.title, {}); });

    progress_.Start("dashboards", items.size());
    ForEach(items.size(), opts_.jobs, [&](size_t i) {
      Item& it = items[i];
      it.file = "dashboards/" + FileName(it.title, it.id);
      const auto old = old_.find({it.kind, it.id});
      // Unchanged by modified_at: not fetched at all.
      if (old != old_.end() && !it.modifiedAt.empty() && old->second.modifiedAt == it.modifiedAt &&
          OnDisk(old->second)) {
        it.file = old->second.file;
        it.sha = old->second.sha256;
        it.tags = old->second.tags;
        it.state = Matches(opts_.filters, it.title, it.tags) ? State::kUnchanged : State::kFiltered;
        progress_.Step();
        return;
      }
      StatusOr<std::string> body =
          client_.Get("/api/v1/dashboard/" + net::PathEscape(it.id), kDashboardsRead);
      if (!body.ok()) {
        it.state = State::kFailed;
        it.error = body.status().message();
      } else {
        StatusOr<json::Node> doc = json::Parse(*body);
        if (!doc.ok() || !doc->is_object()) {
          it.state = State::kFailed;
          it.error = "the answer is not a JSON object";
        } else {
          it.tags = Tags(*doc);
          if (const std::string t = Str(*doc, "title"); !t.empty() && t != it.title) {
            it.title = t;
            it.file = "dashboards/" + FileName(it.title, it.id);
          }
          // The summary's modified_at is what the next pull compares with.
          if (it.modifiedAt.empty()) it.modifiedAt = Str(*doc, "modified_at");
          if (!Matches(opts_.filters, it.title, it.tags)) {
            it.state = State::kFiltered;
          } else {
            Settle(it, *body);
          }
        }
      }
      progress_.Step();
    });
    for (Item& it : items) items_.push_back(std::move(it));
  }

  void PullMonitors() {
    std::set<std::string> seen;
    bool complete = true;
    std::vector<Item> items;
    for (int page = 0;; ++page) {
      const std::string target = "/api/v1/monitor?page=" + std::to_string(page) +
                                 "&page_size=" + std::to_string(kMonitorPageSize);
      StatusOr<std::string> body = client_.Get(target, kMonitorsRead);
      if (!body.ok()) {
        Failure("monitors: " + body.status().message());
        complete = false;
        break;
      }
      StatusOr<std::vector<std::string_view>> elements = ArrayElements(*body);
      if (!elements.ok()) {
        Failure("monitors: GET " + target + ": " + elements.status().message());
        complete = false;
        break;
      }
      for (std::string_view raw : *elements) {
        StatusOr<json::Node> m = json::Parse(raw);
        if (!m.ok() || !m->is_object()) continue;
        Item it;
        it.kind = "monitor";
        it.id = Str(*m, "id");
        if (it.id.empty() || !seen.insert(it.id).second) continue;
        it.title = Str(*m, "name");
        // A monitor's last change is "modified" (Get all monitors, response).
        it.modifiedAt = Str(*m, "modified");
        it.tags = Tags(*m);
        listedIds_.insert({"monitor", it.id});
        if (!Matches(opts_.filters, it.title, it.tags)) continue;
        it.file = "monitors/" + FileName(it.title, it.id);
        Settle(it, std::string(raw));
        items.push_back(std::move(it));
      }
      if (elements->size() < static_cast<size_t>(kMonitorPageSize)) break;
    }
    if (complete) listed_.insert("monitor");
    for (Item& it : items) items_.push_back(std::move(it));
  }

  StatusOr<Summary> Finish(const std::string& manifestPath) {
    Summary s;
    std::vector<StagedFile> files;
    std::vector<Item*> staged;
    for (Item& it : items_) {
      if (it.staged) {
        files.push_back(*it.staged);
        staged.push_back(&it);
      }
    }
    const std::vector<Status> written = CommitStaged(files);
    for (size_t i = 0; i < staged.size(); ++i) {
      if (written[i].ok()) continue;
      staged[i]->state = State::kFailed;
      staged[i]->error = written[i].message();
    }
    std::map<std::pair<std::string, std::string>, Entry> next = old_;
    for (Item& it : items_) {
      const char* kind = it.kind.c_str();
      switch (it.state) {
        case State::kNew: ++s.added; break;
        case State::kChanged: ++s.changed; break;
        case State::kUnchanged: ++s.unchanged; break;
        case State::kFailed:
          ++s.failed;
          err_ << kind << " " << it.id << (it.title.empty() ? "" : " (" + it.title + ")") << ": "
               << it.error << "\n";
          continue;  // the earlier file and entry, if any, stay
        case State::kFiltered: continue;
      }
      if (!it.oldFile.empty() && it.oldFile != it.file) {
        std::error_code ec;
        fs::remove(fs::path(opts_.dir) / it.oldFile, ec);
      }
      next[{it.kind, it.id}] = Entry{it.kind, it.id, it.title, it.modifiedAt, it.lists,
                                     it.tags, it.file, it.sha};
    }
    if (opts_.prune) {
      for (auto e = next.begin(); e != next.end();) {
        const bool pulledKind = (e->first.first == "dashboard" && opts_.dashboards) ||
                                (e->first.first == "monitor" && opts_.monitors);
        // Only a complete listing tells an object is gone.
        if (!pulledKind || listed_.count(e->first.first) == 0 || listedIds_.count(e->first) > 0) {
          ++e;
          continue;
        }
        std::error_code ec;
        fs::remove(fs::path(opts_.dir) / e->second.file, ec);
        if (ec) {
          err_ << "removing " << e->second.file << ": " << ec.message() << "\n";
          ++s.failed;
          ++e;
          continue;
        }
        out_ << "removed " << e->second.file << "\n";
        ++s.removed;
        e = next.erase(e);
      }
    }
    s.failed += listingFailures_;
    Manifest m;
    m.site = opts_.site;
    for (auto& [key, e] : next) m.entries.push_back(std::move(e));
    Status w = WriteFileAtomic(manifestPath, WriteManifest(m));
    if (!w.ok()) {
      err_ << "writing " << manifestPath << ": " << w.message() << "\n";
      ++s.failed;
    }
    out_ << SummaryLine(s) << "\n";
    if (s.failed > 0) {
      return Status::Error(std::to_string(s.failed) + (s.failed == 1 ? " failure" : " failures") +
                           " (see above)");
    }
    return s;
  }

  const Client& client_;
  const Options& opts_;
  std::ostream& out_;
  std::ostream& err_;
  Progress progress_;
  std::mutex mu_;
  int listingFailures_ = 0;
  std::map<std::pair<std::string, std::string>, Entry> old_;
  std::set<std::string> listed_;  // kinds whose listing was read whole
  std::set<std::pair<std::string, std::string>> listedIds_;
  std::vector<Item> items_;
};

}  // namespace

StatusOr<Summary> Pull(const Client& client, const Options& opts, std::ostream& out,
                       std::ostream& err) {
  return Puller(client, opts, out, err).Run();
}

std::string SummaryLine(const Summary& s) {
  return "pulled " + std::to_string(s.added) + " new, " + std::to_string(s.changed) +
         " changed, " + std::to_string(s.unchanged) + " unchanged, " + std::to_string(s.failed) +
         " failed";
}

std::string FileName(std::string_view title, std::string_view id) {
  std::string slug;
  bool dash = false;
  for (unsigned char c : title) {
    if (c < 0x80 && std::isalnum(c)) {
      if (dash && !slug.empty()) slug.push_back('-');
      dash = false;
      slug.push_back(static_cast<char>(std::tolower(c)));
      if (slug.size() >= kMaxSlug) break;
    } else {
      dash = true;
    }
  }
  if (slug.empty()) slug = "untitled";
  std::string safeID;
  for (unsigned char c : id) {
    safeID.push_back(c < 0x80 && (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_');
  }
  if (safeID.empty()) safeID = "_";
  return slug + "--" + safeID + ".json";
}

StatusOr<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  // The parser judges the text; the scan below only finds the boundaries.
  StatusOr<json::Node> doc = json::Parse(text);
  if (!doc.ok()) return doc.status();
  if (!doc->is_array()) return Status::Error("the answer is not a JSON array");
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  ++i;  // '['
  while (true) {
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size() || text[i] == ']') break;
    const size_t start = i;
    int depth = 0;
    bool inString = false;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (inString) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    size_t end = i;
    while (end > start && space(text[end - 1])) --end;
    out.push_back(text.substr(start, end - start));
    if (i < text.size() && text[i] == ',') ++i;
  }
  return out;
}

bool Matches(const std::vector<std::string>& filters, std::string_view title,
             const std::vector<std::string>& tags) {
  const std::string lowTitle = AsciiLower(title);
  for (const std::string& f : filters) {
    if (StartsWith(f, "tag:")) {
      const std::string_view want = std::string_view(f).substr(4);
      if (std::none_of(tags.begin(), tags.end(),
                       [&](const std::string& t) { return EqualFold(t, want); })) {
        return false;
      }
    } else if (lowTitle.find(AsciiLower(f)) == std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace dashlift::pull
