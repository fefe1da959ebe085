#include "run/fleet.h"

#include "base/strings.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/console.h"
#include "base/files.h"
#include "base/stack.h"
#include "run/dashboard_job.h"
#include "run/output.h"

namespace dashlift::run {
namespace {

// Fewer files than this finish before a progress line would be read.
constexpr size_t kProgressMinFiles = 6;

// Outputs made durable by one sync: enough that the sync costs little per
// file, few enough that an interrupted run loses little.
constexpr size_t kBatchFiles = 64;

class Progress {
 public:
  Progress(bool wanted, size_t total)
      : on_(wanted && total >= kProgressMinFiles && ::isatty(STDERR_FILENO) == 1),
        total_(total) {}
  ~Progress() { Clear(); }

  void Show(size_t done) {
    if (!on_) return;
    std::string line = "\rconverting " + GroupDigits(static_cast<int64_t>(done)) + "/" +
                       GroupDigits(static_cast<int64_t>(total_)) + " \xE2\x80\xA6";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
  }
  // Before anything else goes to the terminal, and at the end.
  void Clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  bool on_;
  size_t total_;
  bool shown_ = false;
};

// Results of workers, handed to the writing thread in input order. Workers
// stay at most `window` files ahead of it, which bounds the memory of a run.
// A thread is woken only when what it waits for has come: a wake-up costs
// more than the bookkeeping.
class Pipeline {
 public:
  Pipeline(size_t n, size_t window) : results_(n), window_(window) {}

  // The next index to convert, or n when there is none (or the run stops).
  size_t Take() {
    std::unique_lock<std::mutex> lock(mu_);
    auto free = [&] { return stop_ || next_ >= results_.size() || next_ < consumed_ + window_; };
    if (!free()) {
      ++blockedTakers_;
      room_.wait(lock, free);
      --blockedTakers_;
    }
    if (stop_ || next_ >= results_.size()) return results_.size();
    return next_++;
  }
  void Put(size_t i, Prepared p) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      results_[i] = std::move(p);
      wake = i >= awaitFrom_ && i < awaitTo_ && --missing_ == 0;
    }
    if (wake) ready_.notify_one();
  }
  // Waits until results [from, to) have all come, so that the writing
  // thread wakes once for a batch rather than once for each file.
  void Await(size_t from, size_t to) {
    std::unique_lock<std::mutex> lock(mu_);
    missing_ = 0;
    for (size_t k = from; k < to; ++k) missing_ += results_[k].has_value() ? 0 : 1;
    if (missing_ == 0) return;
    awaitFrom_ = from;
    awaitTo_ = to;
    ready_.wait(lock, [&] { return missing_ == 0; });
    awaitFrom_ = awaitTo_ = 0;
  }
  Prepared Get(size_t i) {
    Await(i, i + 1);
    std::optional<Prepared> p;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      p.swap(results_[i]);
      consumed_ = i + 1;
      wake = blockedTakers_ > 0;
    }
    // One place came free, for one worker: waking them all would have each
    // of them take the lock in turn only to find it gone.
    if (wake) room_.notify_one();
    return std::move(*p);
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    room_.notify_all();
  }
  // Results made but never taken (the run stopped), once workers are done.
  std::vector<Prepared> Rest() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Prepared> rest;
    for (std::optional<Prepared>& r : results_) {
      if (r.has_value()) rest.push_back(std::move(*r));
      r.reset();
    }
    return rest;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // the writing thread, for [awaitFrom_, awaitTo_)
  std::condition_variable room_;   // workers, for the window to move
  std::vector<std::optional<Prepared>> results_;
  size_t window_;
  size_t next_ = 0;
  size_t consumed_ = 0;
  size_t awaitFrom_ = 0;
  size_t awaitTo_ = 0;
  size_t missing_ = 0;  // results of that range not yet in
  size_t blockedTakers_ = 0;
  bool stop_ = false;
};

struct Worker {
  std::function<void()> body;
  pthread_t thread{};
  bool started = false;
};

void* RunWorker(void* arg) {
  static_cast<Worker*>(arg)->body();
  return nullptr;
}

// The processors this process may run on (its affinity mask, which
// taskset and cgroup cpusets narrow), at least 1.
size_t AvailableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

std::string GroupDigits(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

Status RunFleet(const std::vector<std::string>& paths, const FleetOptions& opts,
                const PrepareFunc& prepare, std::ostream& out, std::ostream& err,
                std::vector<FileOutcome>* outcomes) {
  const size_t n = paths.size();
  // Without --keep-going a missing file stops the run before anything is
  // converted, as it always has.
  std::vector<std::optional<std::string>> early(n);
  if (!opts.keepGoing) {
    StatusOr<std::vector<std::optional<std::string>>> probed =
        probeInputs(paths, opts.maxInputBytes);
    if (!probed.ok()) return probed.status();
    early = std::move(probed).value();
  }
  if (opts.ready) {
    Status s = opts.ready();
    if (!s.ok()) return s;
  }
  auto read = [&](size_t i) -> Prepared {
    if (early[i].has_value()) {
      std::string content = std::move(*early[i]);
      early[i].reset();
      return prepare(i, paths[i], std::move(content));
    }
    StatusOr<std::string> content = ReadFile(paths[i], opts.maxInputBytes);
    if (!content.ok()) {
      Prepared p;
      p.status = readingInput(content.status());
      return p;
    }
    return prepare(i, paths[i], std::move(content).value());
  };
  auto convert = [&](size_t i) -> Prepared {
    Prepared p = read(i);
    if (opts.converted) opts.converted(i);
    return p;
  };
  // The document goes to a temporary file where it was made (in parallel
  // with -j); only the sync and the renames wait for input order. Held
  // results (allOrNothing) are staged at the end.
  auto stage = [](Prepared& p) {
    StatusOr<StagedFile> f = StageFile(p.dest, p.doc);
    if (f.ok()) {
      p.staged = std::move(f).value();
      std::string().swap(p.doc);
    } else {
      p.status = f.status().Wrap("writing output");
    }
  };
  auto work = [&](size_t i) -> Prepared {
    Prepared p = convert(i);
    if (p.status.ok() && p.dest != "-" && !opts.allOrNothing && !p.staged.has_value()) stage(p);
    return p;
  };

  size_t jobs = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(opts.jobs), n));
  const size_t cores = opts.cores > 0 ? opts.cores : AvailableCores();
  if (jobs > cores && !opts.forceJobs) {
    const bool one = cores == 1;
    err << "-j " << opts.jobs << ": only " << cores << (one ? " core" : " cores")
        << " here, converting " << cores << (one ? " file" : " files")
        << " at a time (--force-jobs runs " << opts.jobs << ")\n";
    err.flush();
    jobs = cores;
  }
  // Results held in memory (documents for standard output, allOrNothing)
  // bound how far workers may run ahead; staged ones cost a file name each.
  const size_t ahead = opts.toFiles && !opts.allOrNothing ? kBatchFiles : 0;
  Pipeline pipe(n, jobs * 2 + 2 + ahead);
  std::vector<Worker> workers(jobs > 1 ? jobs : 0);
  for (Worker& w : workers) {
    w.body = [&] {
      for (size_t i = pipe.Take(); i < n; i = pipe.Take()) pipe.Put(i, work(i));
    };
    // Workers walk input as deep as the command thread does.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) continue;
    w.started = pthread_attr_setstacksize(&attr, kLargeStackBytes) == 0 &&
                pthread_create(&w.thread, &attr, RunWorker, &w) == 0;
    pthread_attr_destroy(&attr);
  }
  const bool threaded = std::any_of(workers.begin(), workers.end(),
                                    [](const Worker& w) { return w.started; });

  Progress progress(opts.progress, n);
  size_t failed = 0;
  // Staged files waiting for one sync of the batch, in input order.
  std::vector<std::pair<size_t, Prepared>> batch;
  Status stopped;  // the failure that ends a run without keepGoing

  auto record = [&](size_t i, const Prepared& p) {
    if (outcomes == nullptr) return;
    outcomes->push_back(FileOutcome{paths[i], p.status.ok() ? BaseName(p.dest) : std::string(),
                                    p.status, p.stats});
  };
  // The end of one input, once its output is in place (or failed): its
  // summary line, or its error.
  auto settle = [&](size_t i, const Prepared& p) {
    progress.Clear();
    record(i, p);
    if (!p.status.ok()) {
      if (!opts.keepGoing) {
        stopped = p.status.Wrap(paths[i]);
        return;
      }
      ++failed;
      err << paths[i] << ": " << p.status.message() << "\n";
      err.flush();
      return;
    }
    for (const std::string& w : p.warnings) err << w << "\n";
    if (!p.warnings.empty()) err.flush();
    // Standard output holds the document alone, so that it parses.
    if (p.dest == "-") {
      WriteDocument(out, p.doc);
      out << "\n";
      out.flush();
      err << p.summary << "\n";
      err.flush();
      return;
    }
    out << p.summary << "\n";
  };
  auto flush = [&] {
    std::vector<StagedFile> files;
    files.reserve(batch.size());
    for (auto& [i, p] : batch) files.push_back(*p.staged);
    const std::vector<Status> written = CommitStaged(files);
    for (size_t k = 0; k < batch.size(); ++k) {
      auto& [i, p] = batch[k];
      if (!stopped.ok()) {
        // A failure above ends the run: what follows it is not put in place.
        DiscardStaged(files[k]);
        continue;
      }
      if (!written[k].ok()) {
        // Already renamed or removed by CommitStaged.
        p.status = written[k].Wrap("writing output");
      }
      settle(i, p);
    }
    out.flush();
    batch.clear();
  };
  auto take = [&](size_t i, Prepared p) {
    if (p.status.ok() && p.staged.has_value()) {
      batch.emplace_back(i, std::move(p));
      if (batch.size() >= kBatchFiles) flush();
      return;
    }
    // Anything not staged (a failure, standard output) keeps its place
    // after what came before it.
    flush();
    if (!stopped.ok()) return;
    settle(i, p);
    out.flush();
  };

  std::vector<std::pair<size_t, Prepared>> held;  // allOrNothing: written at the end
  for (size_t i = 0; i < n && stopped.ok(); ++i) {
    // Staged results are committed a batch at a time anyway.
    if (threaded && ahead > 0 && i % kBatchFiles == 0) pipe.Await(i, std::min(n, i + kBatchFiles));
    Prepared p = threaded ? pipe.Get(i) : work(i);
    p.doc.shrink_to_fit();
    if (p.status.ok() && opts.allOrNothing) {
      held.emplace_back(i, std::move(p));
      progress.Show(i + 1);
      continue;
    }
    take(i, std::move(p));
    if (stopped.ok()) progress.Show(i + 1);
  }
  flush();
  pipe.Stop();
  for (Worker& w : workers) {
    if (w.started) pthread_join(w.thread, nullptr);
  }
  for (Prepared& p : pipe.Rest()) {
    if (p.staged.has_value()) DiscardStaged(*p.staged);
  }
  if (!stopped.ok()) {
    progress.Clear();
    return stopped;
  }
  for (auto& [i, p] : held) {
    if (p.dest != "-") stage(p);
    take(i, std::move(p));
    if (!stopped.ok()) break;
  }
  flush();
  progress.Clear();
  if (!stopped.ok()) return stopped;
  if (failed > 0) {
    return Status::Error(GroupDigits(static_cast<int64_t>(failed)) + " of " +
                         GroupDigits(static_cast<int64_t>(n)) + " inputs failed");
  }
  return Status();
}

}  // namespace dashlift::run
