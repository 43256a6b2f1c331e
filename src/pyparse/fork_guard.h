// Process-wide locks that a forked child never finds held: a process forked
// while another thread holds one would find it held for good, so the fork
// waits until the lock is free instead. The parser takes these locks without
// the interpreter lock, so any thread may hold one when another forks.
#pragma once

#include <mutex>

#if defined(__unix__)
#include <pthread.h>
#endif

namespace pyparse::detail {

// Defined once per lock, at namespace scope beside it.
template <std::mutex& Lock>
struct ForkGuard {
  ForkGuard() {
#if defined(__unix__)
    pthread_atfork([] { Lock.lock(); }, [] { Lock.unlock(); }, [] { Lock.unlock(); });
#endif
  }
};

}  // namespace pyparse::detail
