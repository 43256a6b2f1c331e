#include "template_extract/stack_guard.h"

#include <pthread.h>

#include "binding/errors.h"

namespace velmora::stack_guard_detail {

namespace {

StackBounds compute_bounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr && size != 0;
  pthread_attr_destroy(&attr);
  if (!known) return {};
  // Headroom for the frames between two checks, for unwinding and for raising
  // the error: 128 KiB, or a quarter of a small stack.
  std::size_t margin = 128 * 1024;
  if (margin > size / 4) margin = size / 4;
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  return {low, low + margin};
}

}  // namespace

const StackBounds& current_thread_bounds() {
  // Computed once per thread (the main thread's bounds come from a slow lookup).
  thread_local const StackBounds bounds = compute_bounds();
  return bounds;
}

void fail() { throw SchemaError("template source nests too deeply to walk"); }

}  // namespace velmora::stack_guard_detail
