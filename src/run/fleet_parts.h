// The three parts of a fleet run (see RunFleet): the reader hands each
// input to prepare, the workers convert several inputs at a time, and the
// committer puts the results in place in input order.
#ifndef DASHLIFT_RUN_FLEET_PARTS_H_
#define DASHLIFT_RUN_FLEET_PARTS_H_

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "run/fleet.h"

namespace dashlift::run {

// Outputs made durable by one sync: enough that the sync costs little per
// file, few enough that an interrupted run loses little.
constexpr size_t kBatchFiles = 64;

// Each input read once, when its turn comes.
class FleetReader {
 public:
  FleetReader(const std::vector<std::string>& paths, size_t maxInputBytes)
      : paths_(paths), maxBytes_(maxInputBytes), early_(paths.size()) {}

  // Every failure to read, found before anything is converted; what is not
  // a regular file (a pipe) is read now.
  Status Probe();

  // Input i, read and handed to prepare; a failure to read is its result.
  Prepared Read(size_t i, const PrepareFunc& prepare);

 private:
  const std::vector<std::string>& paths_;
  size_t maxBytes_;
  std::vector<std::optional<std::string>> early_;  // read by Probe
};

// The document of p in a temporary file beside its destination; a failure
// becomes p's status.
void Stage(Prepared& p);

// Results of workers, handed to the committing thread in input order.
// Workers stay at most `window` files ahead of it, which bounds the memory
// of a run. A thread is woken only when what it waits for has come: a
// wake-up costs more than the bookkeeping.
class Pipeline {
 public:
  Pipeline(size_t n, size_t window) : results_(n), window_(window) {}

  // The next index to convert, or n when there is none (or the run stops).
  size_t Take();
  void Put(size_t i, Prepared p);
  // Waits until results [from, to) have all come, so that the committing
  // thread wakes once for a batch rather than once for each file.
  void Await(size_t from, size_t to);
  Prepared Get(size_t i);
  void Stop();
  // Results made but never taken (the run stopped), once workers are done.
  std::vector<Prepared> Rest();

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // the committing thread, for [awaitFrom_, awaitTo_)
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

// work(i) for every input on jobs threads, or on the calling thread when
// jobs is 1 (or no thread could start).
class FleetWorkers {
 public:
  FleetWorkers(size_t n, size_t jobs, size_t window, std::function<Prepared(size_t)> work);
  FleetWorkers(const FleetWorkers&) = delete;
  FleetWorkers& operator=(const FleetWorkers&) = delete;
  ~FleetWorkers() { Stop(); }

  // Result i, asked for in input order. batch > 0: at the start of each
  // batch of that many, waits for the whole batch at once.
  Prepared Next(size_t i, size_t batch);

  // Ends the threads; staged files of results never taken are removed.
  void Stop();

 private:
  struct Thread {
    std::function<void()> body;
    pthread_t thread{};
    bool started = false;
  };
  static void* Run(void* arg);

  const size_t n_;
  std::function<Prepared(size_t)> work_;
  Pipeline pipe_;
  std::vector<Thread> threads_;
  bool threaded_ = false;
  bool stopped_ = false;
};

// Puts results in place in input order: documents to their destination
// (staged ones a batch per sync), "-" to out, warnings to err, a summary
// line each, and the outcome of each for the report.
class FleetCommitter {
 public:
  FleetCommitter(const std::vector<std::string>& paths, const FleetOptions& opts,
                 std::ostream& out, std::ostream& err, std::vector<FileOutcome>* outcomes);
  ~FleetCommitter();

  // Result i, in input order: held to the end (allOrNothing), batched, or
  // put in place now.
  void Take(size_t i, Prepared p);
  // Puts the staged batch in place.
  void Flush();
  // A failure has ended the run (without keepGoing).
  bool stopped() const { return !stopped_.ok(); }
  // Once every input is taken and the workers are done: the held results
  // are put in place, unless the run stopped. Returns the run's status.
  Status Finish();

 private:
  class Progress;
  void Place(size_t i, Prepared p);
  void Settle(size_t i, const Prepared& p);

  const std::vector<std::string>& paths_;
  const FleetOptions& opts_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<FileOutcome>* outcomes_;
  std::unique_ptr<Progress> progress_;
  size_t failed_ = 0;
  // Staged files waiting for one sync of the batch, in input order.
  std::vector<std::pair<size_t, Prepared>> batch_;
  std::vector<std::pair<size_t, Prepared>> held_;  // allOrNothing: put in place at the end
  Status stopped_;  // the failure that ends a run without keepGoing
};

}  // namespace dashlift::run

#endif  // DASHLIFT_RUN_FLEET_PARTS_H_
