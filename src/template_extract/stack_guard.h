// Bounds the native recursion of the tree walks by the real stack of the
// calling thread. The parser bounds tree depth, but a caller may run us on a
// thread with a small stack; running out of it must end in an error, not a crash.
#pragma once

#include "pyparse/stack_limit.h"

namespace velmora {

namespace stack_guard_detail {
// The calling thread's limit for the walks.
const pyparse::StackLimit& current_thread_limit();
[[noreturn]] void fail();
}  // namespace stack_guard_detail

// Throws SchemaError "template source nests too deeply to walk" when less than a
// safety margin of the current thread's stack is left below the caller. Code
// running on a stack of its own (outside the thread's stack) is not checked.
inline void stack_guard_check() {
  if (stack_guard_detail::current_thread_limit().reached()) stack_guard_detail::fail();
}

}  // namespace velmora
