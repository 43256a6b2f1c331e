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

// Defined once per lock, at namespace scope beside it. The handlers take the
// mutex underneath directly: std::mutex::lock may throw, and an exception
// must not leave a handler that fork() runs.
template <std::mutex& Lock>
struct ForkGuard {
  ForkGuard() {
#if defined(__unix__)
    pthread_atfork([]() noexcept { pthread_mutex_lock(Lock.native_handle()); },
                   []() noexcept { pthread_mutex_unlock(Lock.native_handle()); },
                   []() noexcept { pthread_mutex_unlock(Lock.native_handle()); });
#endif
  }
};

}  // namespace pyparse::detail
