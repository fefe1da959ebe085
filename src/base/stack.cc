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

}  // namespace

int RunOnLargeStack(const std::function<int()>& fn, size_t bytes) {
  Job job{&fn, 0};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fn();
  pthread_t thread;
  const bool started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
                       pthread_create(&thread, &attr, Trampoline, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fn();
  pthread_join(thread, nullptr);
  return job.result;
}

}  // namespace dashlift
