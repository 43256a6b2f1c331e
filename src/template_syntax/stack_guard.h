// Bounds the native recursion of the tree walks by the real stack of the
// calling thread. The parser bounds tree depth, but a caller may run us on a
// thread with a small stack; running out of it must end in an error, not a crash.
//
// The walks of extraction and package compilation take one walk_step() per
// level instead: the same check, and now and then the interrupt check, since
// their length is the source's.
#pragma once

#include <cstdint>

#include "pyparse/interrupt_check.h"
#include "pyparse/stack_limit.h"

namespace velmora {

namespace stack_guard_detail {
// Steps between two interrupt checks: a millisecond or so of walking.
inline constexpr std::uint32_t kStepsPerInterruptCheck = 1u << 13;
// What the walks of one thread share: its limit and the count of their steps
// towards the next interrupt check.
struct ThreadWalks {
  pyparse::StackLimit limit;
  pyparse::InterruptPoll interrupts{kStepsPerInterruptCheck};
};
ThreadWalks& current_thread();
}  // namespace stack_guard_detail

// SchemaError "template source nests too deeply to walk"; RecursionError
// instead where the thread's stack was short when the call from Python began
// (StackLimit::short_at_entry): the template is then not what is at fault.
[[noreturn]] void stack_guard_fail();

// Throws stack_guard_fail()'s error when less than a safety margin of the
// current thread's stack is left below the caller. Code running on a stack of
// its own (outside the thread's stack) is not checked.
inline void stack_guard_check() {
  if (stack_guard_detail::current_thread().limit.reached()) stack_guard_fail();
}

// The limit stack_guard_check() tests, for a walk that looks it up once and
// then tests it itself at every node (with an interrupt poll of its own).
inline const pyparse::StackLimit& stack_guard_limit() { return stack_guard_detail::current_thread().limit; }

// stack_guard_check(), and on every kStepsPerInterruptCheck-th step of the
// thread's walks the interrupt check (pyparse/interrupt_check.h), whose
// exception passes through. Needs the interpreter lock when a check is
// installed.
inline void walk_step() {
  stack_guard_detail::ThreadWalks& walks = stack_guard_detail::current_thread();
  if (walks.limit.reached()) stack_guard_fail();
  walks.interrupts.step();
}

}  // namespace velmora
