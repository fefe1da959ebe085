/*
 * Converts inputs on several threads and hands the results back in input order through a table
 * with one slot per input. Workers loop through Take, work and Put, while the committing thread
 * calls Next with rising indexes, and each Get moves the window forward by one. When no thread was
 * started, Next does the work itself.
 */
#include <algorithm>

#include "base/files.h"
#include "base/stack.h"
#include "run/fleet_parts.h"

namespace dashlift::run {

size_t Pipeline::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  // With window 6 and consumed_ 0, indexes 0 to 5 can be taken; 6 waits until Get(0) sets
  // consumed_ to 1.
  auto free = [&] { return stop_ || next_ >= results_.size() || next_ < consumed_ + window_; };
  if (!free()) {
    ++blockedTakers_;
    room_.wait(lock, free);
    --blockedTakers_;
  }
  if (stop_ || next_ >= results_.size()) return results_.size();
  return next_++;
}

void Pipeline::Put(size_t i, Prepared p) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    results_[i] = std::move(p);
    // Await counted the empty slots of its range, so only the last of them to fill wakes it. With
    // nobody waiting the range is empty and missing_ is left alone.
    wake = i >= awaitFrom_ && i < awaitTo_ && --missing_ == 0;
  }
  if (wake) ready_.notify_one();
}

void Pipeline::Await(size_t from, size_t to) {
  std::unique_lock<std::mutex> lock(mu_);
  missing_ = 0;
  for (size_t k = from; k < to; ++k) missing_ += results_[k].has_value() ? 0 : 1;
  if (missing_ == 0) return;
  awaitFrom_ = from;
  awaitTo_ = to;
  ready_.wait(lock, [&] { return missing_ == 0; });
  awaitFrom_ = awaitTo_ = 0;
}

Prepared Pipeline::Get(size_t i) {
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

void Pipeline::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  room_.notify_all();
}

std::vector<Prepared> Pipeline::Rest() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Prepared> rest;
  for (std::optional<Prepared>& r : results_) {
    if (r.has_value()) rest.push_back(std::move(*r));
    r.reset();
  }
  return rest;
}

FleetWorkers::FleetWorkers(size_t n, size_t jobs, size_t window,
                           std::function<Prepared(size_t)> work)
    : n_(n), work_(std::move(work)), pipe_(n, window), threads_(jobs > 1 ? jobs : 0) {
  for (Thread& t : threads_) {
    t.body = [this] {
      for (size_t i = pipe_.Take(); i < n_; i = pipe_.Take()) pipe_.Put(i, work_(i));
    };
    // Workers walk input as deep as the command thread does.
    pthread_attr_t attr;
    // A thread that fails to start costs no input, since indexes are taken from the shared counter
    // and not dealt out beforehand.
    if (pthread_attr_init(&attr) != 0) continue;
    t.started = pthread_attr_setstacksize(&attr, kLargeStackBytes) == 0 &&
                pthread_create(&t.thread, &attr, Run, &t) == 0;
    pthread_attr_destroy(&attr);
  }
  threaded_ = std::any_of(threads_.begin(), threads_.end(),
                          [](const Thread& t) { return t.started; });
}

void* FleetWorkers::Run(void* arg) {
  static_cast<Thread*>(arg)->body();
  return nullptr;
}

Prepared FleetWorkers::Next(size_t i, size_t batch) {
  if (!threaded_) return work_(i);
  // Staged results are committed a batch at a time anyway.
  if (batch > 0 && i % batch == 0) pipe_.Await(i, std::min(n_, i + batch));
  return pipe_.Get(i);
}

void FleetWorkers::Stop() {
  if (stopped_) return;
  stopped_ = true;
  pipe_.Stop();
  // A worker may still Put its current result after the stop, so the leftovers are collected only
  // after every join.
  for (Thread& t : threads_) {
    if (t.started) pthread_join(t.thread, nullptr);
  }
  for (Prepared& p : pipe_.Rest()) {
    if (p.staged.has_value()) DiscardStaged(*p.staged);
  }
}

}  // namespace dashlift::run
