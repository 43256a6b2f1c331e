// Bounds the native recursion of the tree walks by the real stack of the
// calling thread. The parser bounds tree depth, but a caller may run us on a
// thread with a small stack; running out of it must end in an error, not a crash.
#pragma once

#include <cstdint>

namespace velmora {

namespace stack_guard_detail {
struct StackBounds {
  std::uintptr_t base = 0;    // lowest address of the thread's stack
  std::uintptr_t lowest = 0;  // lowest address a walk may reach (base + margin)
};
// The calling thread's bounds; both 0 when unknown (no guard).
const StackBounds& current_thread_bounds();
[[noreturn]] void fail();
}  // namespace stack_guard_detail

// Throws SchemaError "template source nests too deeply to walk" when less than a
// safety margin of the current thread's stack is left below the caller. Code
// running on a stack of its own (outside the thread's stack) is not checked.
inline void stack_guard_check() {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto& bounds = stack_guard_detail::current_thread_bounds();
  if (here < bounds.lowest && here >= bounds.base) stack_guard_detail::fail();
}

}  // namespace velmora
