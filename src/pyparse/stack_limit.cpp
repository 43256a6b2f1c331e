#include "pyparse/stack_limit.h"

#include <pthread.h>

namespace pyparse {

namespace {

struct ThreadStack {
  std::uintptr_t low;
  std::size_t size;
};

ThreadStack lookup_thread_stack() {
  void* addr = nullptr;
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getstack(&attr, &addr, &size) != 0) addr = nullptr;
    pthread_attr_destroy(&attr);
  }
  if (addr && size) return {reinterpret_cast<std::uintptr_t>(addr), size};
  // Unknown bounds: assume a small stack below the current frame.
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const std::size_t assumed = StackLimit::kAssumedStack;
  return {here > assumed ? here - assumed : 0, assumed};
}

}  // namespace

StackLimit StackLimit::for_current_thread(std::size_t reserve) {
  // The main thread's lookup reads /proc/self/maps: do it once per thread.
  thread_local const ThreadStack stack = lookup_thread_stack();
  const std::size_t quarter = stack.size / 4;
  return StackLimit(stack.low, reserve < quarter ? reserve : quarter);
}

}  // namespace pyparse
