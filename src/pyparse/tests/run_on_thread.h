// Test helper: deep-nesting tests run their work on a thread with a small,
// known stack, so a walk that ignores the stack limit overruns it for certain.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace pyparse::testing {

// Runs `fn` on a new thread whose stack is `stack_size` bytes, and waits for it.
inline void run_on_thread(std::size_t stack_size, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

}  // namespace pyparse::testing
