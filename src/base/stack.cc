#include "base/stack.h"

#include <pthread.h>

namespace dashlift {
namespace {

struct Job {
  const std::function<int()>* fn;
  int result;
};

void* Trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  job->result = (*job->fn)();
  return nullptr;
}

int Run(const std::function<int()>& fn, size_t bytes, const std::function<void()>& meanwhile) {
  Job job{&fn, 0};
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
              pthread_create(&thread, &attr, Trampoline, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    const int result = fn();
    if (meanwhile) meanwhile();
    return result;
  }
  if (meanwhile) meanwhile();
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace

int RunOnLargeStack(const std::function<int()>& fn, size_t bytes) { return Run(fn, bytes, {}); }

int RunOnLargeStack(const std::function<int()>& fn, const std::function<void()>& meanwhile) {
  return Run(fn, kLargeStackBytes, meanwhile);
}

}  // namespace dashlift
