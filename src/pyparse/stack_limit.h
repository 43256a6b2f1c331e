// How far the calling thread's native stack may still grow. Recursive code
// asks once per level of nesting, so that deep input on a thread with a small
// stack (Python lets a program choose one as small as 32 KiB) ends in an error
// rather than a crash.
//
// The main thread's stack is mapped as it grows, and the kernel cannot grow it
// once the heap has taken the address space that RLIMIT_AS leaves: the first
// touch of the new page would then kill the process. So on that stack the
// limit also makes sure, a chunk ahead of the deepest frame, that the pages
// the recursion is about to use are really mapped, and throws std::bad_alloc
// when there is no room for them.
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
  // checked: its bounds are not known. Throws std::bad_alloc when the stack
  // would have to grow to give the frame its reserve and the address space
  // has no room left for it. Only the calling thread may ask.
  bool reached() const {
    const std::uintptr_t offset = stack_pointer() - low_;  // wraps around for frames below the stack
    return offset < window_ && !map_ahead(offset);
  }

  // Lowest address a frame may take without reaching the limit; 0 for the
  // limit that is never reached.
  std::uintptr_t floor() const { return low_ + reserve_; }

  static constexpr std::size_t kAssumedStack = 256 * 1024;

  // How far below the reserve each growth of the mapped stack reaches, so
  // that the slow path runs once per this much new depth.
  static constexpr std::size_t kMapAhead = 64 * 1024;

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
  constexpr StackLimit(std::uintptr_t low, std::uintptr_t reserve, std::uintptr_t window)
      : low_(low), reserve_(reserve), window_(window) {}

  // For a frame at `offset` above low_ that lies below the part of the stack
  // known to be mapped (plus the reserve): false when the frame is within
  // the reserve; otherwise maps the stack a chunk further down (or learns
  // that another limit of this thread already did) and returns true.
  bool map_ahead(std::uintptr_t offset) const;

  std::uintptr_t low_ = 0;      // lowest usable address of the thread's stack
  std::uintptr_t reserve_ = 0;  // bytes above low_ that count as reached
  // Frames less than this many bytes above low_ take the slow path: the
  // reserve plus the part of the stack not yet known to be mapped.
  mutable std::uintptr_t window_ = 0;
};

}  // namespace pyparse
