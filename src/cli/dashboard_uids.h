// Dashboard UIDs that stay distinct across one run: two inputs titled alike
// would otherwise import over each other. Settled in input order, so a run
// with -j N names its outputs as a run without it does.
#ifndef DASHLIFT_CLI_DASHBOARD_UIDS_H_
#define DASHLIFT_CLI_DASHBOARD_UIDS_H_

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dashlift::cli {

// Grafana's limit on a dashboard UID.
constexpr size_t kMaxUIDLength = 40;

// uid with a short suffix from path, within kMaxUIDLength: the same path
// always gives the same suffix. salt > 0 picks another when that one is taken.
std::string SuffixedUID(const std::string& uid, const std::string& path, int salt = 0);

// Safe to share between the threads of a run.
class DashboardUIDs {
 public:
  // paths: the inputs of the run, in order.
  explicit DashboardUIDs(std::vector<std::string> paths);

  // The UID input i is written with: uid itself, or, when an earlier input
  // of the run has it, SuffixedUID of it, and *warning a line naming both
  // files ("" otherwise). Waits until every earlier input has claimed or
  // passed. An empty uid is left to Grafana and never clashes.
  std::string Claim(size_t i, const std::string& uid, std::string* warning);

  // Input i claims nothing (it failed); nothing happens once it has claimed.
  // Every input must claim or pass, or the later ones wait for ever.
  void Pass(size_t i);

 private:
  void DoneLocked(size_t i);

  std::mutex mu_;
  std::condition_variable cv_;
  const std::vector<std::string> paths_;
  std::vector<bool> done_;
  size_t settled_ = 0;  // every input before this one has claimed or passed
  size_t waiting_ = 0;  // claims waiting for settled_ to reach them
  std::map<std::string, size_t> taken_;  // UID -> the input that has it
};

}  // namespace dashlift::cli

#endif  // DASHLIFT_CLI_DASHBOARD_UIDS_H_
