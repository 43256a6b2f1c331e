#include "template_syntax/stack_guard.h"

#include "binding/errors.h"

namespace velmora {

namespace stack_guard_detail {

ThreadWalks& current_thread() {
  // Headroom for the frames between two checks, for unwinding and for raising
  // the error: 128 KiB, or a quarter of a small stack.
  thread_local ThreadWalks walks{pyparse::StackLimit::for_current_thread(128 * 1024)};
  return walks;
}

}  // namespace stack_guard_detail

void stack_guard_fail() {
  if (stack_guard_detail::current_thread().limit.short_at_entry()) {
    throw StackExhaustedError("maximum recursion depth exceeded: too little of the thread's stack was left to walk "
                              "the template");
  }
  throw SchemaError("template source nests too deeply to walk");
}

}  // namespace velmora
