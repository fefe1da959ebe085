/*
 * Hands each input of a run a UID no other input has, adding a hash suffix on a clash. Ask records
 * a wish and Pass gives one up; both call DoneLocked, which resolves inputs strictly in order and
 * collects the waiters to wake. Settle blocks until its own input is resolved. The shared state is
 * guarded by mu_, and Wake runs after it is released.
 */
#include "run/dashboard_uids.h"

#include "base/strings.h"
#include "deploy/uid.h"

namespace dashlift::run {
namespace {

constexpr size_t kSuffixLength = 6;
constexpr size_t kHashPrefix = 3;  // "dl-" of StableUID

}  // namespace

std::string SuffixKey(const std::string& path, const std::string& dashboardID) {
  // The prefixes keep a Datadog id apart from a file that happens to have the same name.
  if (!dashboardID.empty()) return "id:" + dashboardID;
  return "file:" + BaseName(path);
}

std::string SuffixedUID(const std::string& uid, const std::string& key, int salt) {
  const std::string hash =
      deploy::StableUID({"dashboard uid", key, std::to_string(salt)}).substr(kHashPrefix,
                                                                            kSuffixLength);
  // This leaves room for 40 - 6 - 1 = 33 characters of the UID, then a dash and six of hash.
  std::string base = uid.substr(0, kMaxUIDLength - kSuffixLength - 1);
  while (!base.empty() && base.back() == '-') base.pop_back();
  return base.empty() ? hash : base + "-" + hash;
}

DashboardUIDs::DashboardUIDs(std::vector<std::string> paths)
    : paths_(std::move(paths)),
      done_(paths_.size(), false),
      asked_(paths_.size(), false),
      uids_(paths_.size()),
      keys_(paths_.size()),
      warnings_(paths_.size()),
      waiting_(paths_.size(), false),
      wake_(std::make_unique<std::condition_variable[]>(paths_.size())) {}

void DashboardUIDs::Ask(size_t i, const std::string& uid, const std::string& dashboardID) {
  if (i >= paths_.size()) return;
  std::string key = SuffixKey(paths_[i], dashboardID);
  std::vector<size_t> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_[i]) return;
    asked_[i] = true;
    uids_[i] = uid;
    keys_[i] = std::move(key);
    DoneLocked(i, &waiters);
  }
  Wake(waiters);
}

std::string DashboardUIDs::Settle(size_t i, std::string* warning) {
  warning->clear();
  if (i >= paths_.size()) return "";
  std::unique_lock<std::mutex> lock(mu_);
  if (settled_ <= i) {
    waiting_[i] = true;
    // The predicate is tested under the lock, so neither a spurious wake-up nor an early notify
    // goes wrong.
    wake_[i].wait(lock, [&] { return settled_ > i; });
  }
  *warning = warnings_[i];
  return uids_[i];
}

void DashboardUIDs::Pass(size_t i) {
  std::vector<size_t> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    DoneLocked(i, &waiters);
  }
  Wake(waiters);
}

void DashboardUIDs::DoneLocked(size_t i, std::vector<size_t>* waiters) {
  if (i >= done_.size() || done_[i]) return;
  done_[i] = true;
  // UIDs go in input order: an input's may depend on any earlier one's.
  for (; settled_ < done_.size() && done_[settled_]; ++settled_) {
    if (asked_[settled_]) ResolveLocked(settled_);
    if (waiting_[settled_]) {
      waiting_[settled_] = false;
      waiters->push_back(settled_);
    }
  }
}

void DashboardUIDs::Wake(const std::vector<size_t>& waiters) {
  for (size_t k : waiters) wake_[k].notify_one();
}

void DashboardUIDs::ResolveLocked(size_t i) {
  const std::string& uid = uids_[i];
  if (uid.empty()) return;
  auto clash = taken_.find(uid);
  if (clash == taken_.end()) {
    taken_.emplace(uid, i);
    return;
  }
  std::string chosen = uid;
  for (int salt = 0; taken_.count(chosen) > 0; ++salt) chosen = SuffixedUID(uid, keys_[i], salt);
  // uid refers to uids_[i], so the warning must be built before that entry is overwritten below.
  warnings_[i] = paths_[i] + ": dashboard UID \"" + uid + "\" is also that of " +
                 paths_[clash->second] + "; using \"" + chosen + "\"";
  taken_.emplace(chosen, i);
  uids_[i] = std::move(chosen);
}

}  // namespace dashlift::run
