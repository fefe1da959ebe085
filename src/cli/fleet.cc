#include "cli/fleet.h"

#include "base/strings.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/stack.h"
#include "cli/convert_file.h"
#include "cli/output.h"

namespace dashlift::cli {
namespace {

// Fewer files than this finish before a progress line would be read.
constexpr size_t kProgressMinFiles = 6;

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
class Pipeline {
 public:
  Pipeline(size_t n, size_t window) : results_(n), window_(window) {}

  // The next index to convert, or n when there is none (or the run stops).
  size_t Take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stop_ || next_ >= results_.size() || next_ < consumed_ + window_; });
    if (stop_ || next_ >= results_.size()) return results_.size();
    return next_++;
  }
  void Put(size_t i, Prepared p) {
    std::lock_guard<std::mutex> lock(mu_);
    results_[i] = std::move(p);
    cv_.notify_all();
  }
  Prepared Get(size_t i) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return results_[i].has_value(); });
    Prepared p = std::move(*results_[i]);
    results_[i].reset();
    consumed_ = i + 1;
    cv_.notify_all();
    return p;
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Prepared>> results_;
  size_t window_;
  size_t next_ = 0;
  size_t consumed_ = 0;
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
  std::vector<std::string> contents;
  if (!opts.keepGoing) {
    StatusOr<std::vector<Input>> inputs = readInputs(paths, opts.maxInputBytes);
    if (!inputs.ok()) return inputs.status();
    contents.reserve(n);
    for (Input& in : *inputs) contents.push_back(std::move(in.content));
  }
  if (opts.ready) {
    Status s = opts.ready();
    if (!s.ok()) return s;
  }
  auto work = [&](size_t i) -> Prepared {
    if (!opts.keepGoing) {
      Prepared p = prepare(paths[i], contents[i]);
      std::string().swap(contents[i]);
      return p;
    }
    StatusOr<std::string> content = ReadFile(paths[i], opts.maxInputBytes);
    if (!content.ok()) {
      Prepared p;
      p.status = content.status().Wrap("reading input");
      return p;
    }
    return prepare(paths[i], *content);
  };

  const size_t jobs = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(opts.jobs), n));
  Pipeline pipe(n, jobs * 2 + 2);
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
  auto finish = [&] {
    pipe.Stop();
    for (Worker& w : workers) {
      if (w.started) pthread_join(w.thread, nullptr);
    }
  };

  Progress progress(opts.progress, n);
  size_t failed = 0;
  std::vector<std::pair<size_t, Prepared>> held;  // allOrNothing: written at the end
  auto emit = [&](size_t i, Prepared& p) -> Status {
    if (p.status.ok() && p.dest != "-") {
      Status s = WriteFileAtomic(p.dest, p.doc);
      if (!s.ok()) p.status = s.Wrap("writing output");
    }
    progress.Clear();
    if (!p.status.ok()) return p.status;
    if (p.dest == "-") out << p.doc << "\n";
    out << p.summary << "\n";
    return Status();
  };
  auto record = [&](size_t i, const Prepared& p) {
    if (outcomes == nullptr) return;
    outcomes->push_back(FileOutcome{paths[i], p.status.ok() ? BaseName(p.dest) : std::string(),
                                    p.status, p.stats});
  };

  for (size_t i = 0; i < n; ++i) {
    Prepared p = threaded ? pipe.Get(i) : work(i);
    p.doc.shrink_to_fit();
    if (p.status.ok() && opts.allOrNothing) {
      held.emplace_back(i, std::move(p));
      progress.Show(i + 1);
      continue;
    }
    Status s = p.status.ok() ? emit(i, p) : p.status;
    if (!s.ok()) p.status = s;
    record(i, p);
    if (!s.ok()) {
      progress.Clear();
      if (!opts.keepGoing) {
        finish();
        return s.Wrap(paths[i]);
      }
      ++failed;
      err << paths[i] << ": " << s.message() << "\n";
      err.flush();
    }
    out.flush();
    progress.Show(i + 1);
  }
  finish();
  for (auto& [i, p] : held) {
    Status s = emit(i, p);
    if (!s.ok()) p.status = s;
    record(i, p);
    if (!s.ok()) {
      if (!opts.keepGoing) return s.Wrap(paths[i]);
      ++failed;
      err << paths[i] << ": " << s.message() << "\n";
    }
  }
  progress.Clear();
  if (failed > 0) {
    return Status::Error(GroupDigits(static_cast<int64_t>(failed)) + " of " +
                         GroupDigits(static_cast<int64_t>(n)) + " inputs failed");
  }
  return Status();
}

}  // namespace dashlift::cli
