// Dashboard UIDs that stay distinct across one run: two inputs titled alike
// would otherwise import over each other. Settled in input order, so a run
// with -j N names its outputs as a run without it does.
#ifndef DASHLIFT_RUN_DASHBOARD_UIDS_H_
#define DASHLIFT_RUN_DASHBOARD_UIDS_H_

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dashlift::run {

// Grafana's limit on a dashboard UID.
constexpr size_t kMaxUIDLength = 40;

// uid with a short suffix from key (see SuffixKey), within kMaxUIDLength:
// the same key always gives the same suffix. salt > 0 picks another when
// that one is taken.
std::string SuffixedUID(const std::string& uid, const std::string& key, int salt = 0);

// What the suffix of a dashboard comes from: its Datadog id when it has one,
// else the base name of its file. Never the path as typed nor the folder a
// run starts in, so that every run names a dashboard alike and a second push
// updates instead of duplicating.
std::string SuffixKey(const std::string& path, const std::string& dashboardID);

// Safe to share between the threads of a run.
class DashboardUIDs {
 public:
  // paths: the inputs of the run, in order.
  explicit DashboardUIDs(std::vector<std::string> paths);

  // Input i asks for uid as soon as its title is known; this never waits,
  // so that later inputs wait on reading, never on a conversion.
  // dashboardID (may be empty) is the export's Datadog id, for SuffixKey.
  void Ask(size_t i, const std::string& uid, const std::string& dashboardID = "");

  // The UID input i is written with, once it has asked: uid itself, or,
  // when an earlier input of the run has it, SuffixedUID of it, and
  // *warning a line naming both files ("" otherwise). Waits until every
  // earlier input has asked or passed. An empty uid is left to Grafana and
  // never clashes.
  std::string Settle(size_t i, std::string* warning);

  // Ask and Settle at once, for inputs taken in turn.
  std::string Claim(size_t i, const std::string& uid, std::string* warning,
                    const std::string& dashboardID = "") {
    if (i >= paths_.size()) return uid;
    Ask(i, uid, dashboardID);
    return Settle(i, warning);
  }

  // Input i asks for nothing (it failed); nothing happens once it has asked.
  // Every input must ask or pass, or the later ones wait for ever.
  void Pass(size_t i);

 private:
  // Marks input i done, and adds to waiters the inputs that may now go on:
  // they are woken once the lock is let go.
  void DoneLocked(size_t i, std::vector<size_t>* waiters);
  void Wake(const std::vector<size_t>& waiters);
  void ResolveLocked(size_t i);

  std::mutex mu_;
  const std::vector<std::string> paths_;
  std::vector<bool> done_;    // asked or passed
  std::vector<bool> asked_;
  std::vector<std::string> uids_;      // asked for, then settled
  std::vector<std::string> keys_;      // SuffixKey of each input that asked
  std::vector<std::string> warnings_;  // of the settled UID
  size_t settled_ = 0;  // every input before this one has asked or passed
  // Inputs waiting for settled_ to pass them. Each is woken alone when it
  // does (one wake-up for all would have every waiting worker take the lock
  // in turn), after the lock is let go, so that it does not wait for it;
  // hence a condition variable for each input, living as long as this.
  std::vector<bool> waiting_;
  std::unique_ptr<std::condition_variable[]> wake_;
  std::map<std::string, size_t> taken_;  // UID -> the input that has it
};

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_DASHBOARD_UIDS_H_
