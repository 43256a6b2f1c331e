// How far the calling thread's native stack may still grow. Recursive code
// asks once per level of nesting, so that deep input on a thread with a small
// stack (Python lets a program choose one as small as 32 KiB) ends in an error
// rather than a crash.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pyparse {

class StackLimit {
 public:
  // A limit that is never reached.
  constexpr StackLimit() = default;

  // The calling thread's limit, `reserve` bytes above the low end of its
  // stack; on a stack smaller than four times `reserve`, a quarter of it.
  // Cheap: the thread's bounds are looked up once per thread. When they are
  // unknown, the stack is assumed to end kAssumedStack below the frame of the
  // thread's first call.
  static StackLimit for_current_thread(std::size_t reserve);

  // True once the caller's frame lies within the reserve. A frame outside the
  // thread's stack (a coroutine's or a signal handler's stack) is never
  // checked: its bounds are not known.
  bool reached() const {
    return stack_pointer() - low_ < reserve_;  // wraps around for frames below the stack
  }

  // Lowest address a frame may take without reaching the limit; 0 for the
  // limit that is never reached.
  std::uintptr_t floor() const { return low_ + reserve_; }

  static constexpr std::size_t kAssumedStack = 256 * 1024;

  // The caller's stack pointer. Read directly where possible: taking the frame
  // address would make every checking function set up a frame pointer.
  static std::uintptr_t stack_pointer() {
    std::uintptr_t sp;
#if defined(__x86_64__)
    asm("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
  }

 private:
  constexpr StackLimit(std::uintptr_t low, std::uintptr_t reserve) : low_(low), reserve_(reserve) {}

  std::uintptr_t low_ = 0;      // lowest usable address of the thread's stack
  std::uintptr_t reserve_ = 0;  // bytes above low_ that count as reached
};

}  // namespace pyparse
