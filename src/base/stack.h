// Deeply nested input (up to the reader's 10,000 levels) is decoded and
// converted by recursive walks; their depth is bounded, but not by the
// default 8 MiB stack in every build (sanitizer frames are several times
// larger). Work that may walk such input runs on a thread with a stack sized
// for the worst case; the memory is reserved, not used, until touched.
#ifndef DASHLIFT_BASE_STACK_H_
#define DASHLIFT_BASE_STACK_H_

#include <cstddef>
#include <functional>

namespace dashlift {

inline constexpr size_t kLargeStackBytes = size_t{512} << 20;

// Runs fn on a new thread with a stack of `bytes` and returns its result.
// Falls back to the calling thread if such a thread cannot be started.
int RunOnLargeStack(const std::function<int()>& fn, size_t bytes = kLargeStackBytes);

// The same, and meanwhile runs `meanwhile` on the calling thread (after fn
// when the thread cannot be started).
int RunOnLargeStack(const std::function<int()>& fn, const std::function<void()>& meanwhile);

}  // namespace dashlift

#endif  // DASHLIFT_BASE_STACK_H_
