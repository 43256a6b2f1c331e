// How far the calling thread's native stack may still grow. Recursive code
// asks once per level of nesting, so that deep input on a thread with a small
// stack (Python lets a program choose one as small as 32 KiB) ends in an error
// rather than a crash.
//
// Every thread's stack was mapped whole when the thread was made, but for the
// main thread's: the initial stack, which the kernel mapped at exec. It is
// told by its mappings, which hold the addresses the auxiliary vector gives,
// not by the thread's ids: a child forked from another thread has the ids of
// a main thread but runs on a copy of that thread's stack. It may be several
// adjacent mappings, and become so at any time: a change of protection over
// part of it splits it (as the C library does when it loads a library that
// asks for an executable stack). The kernel marks each piece as growing down,
// as it does no mapping the program placed right below the stack; a piece
// that may not be written (a guard page the program made) ends the part that
// frames may use. The kernel extends the initial stack as it is touched,
// down to the size RLIMIT_STACK allows and never closer than a guard gap to
// the mapping below it; the program may change that limit at any time, and
// the heap may grow up towards the stack. A touch past either end kills the
// process, as does one that RLIMIT_AS leaves no room for. So on that stack
// the limit makes sure, a chunk ahead of the deepest frame, that the pages the
// recursion is about to use are really mapped: it reads the limits and the
// mappings again first, then grows the stack by a system call that writes to
// the lowest of those pages, which the kernel fails with EFAULT rather than
// signals where the stack may not grow, and throws std::bad_alloc then. A
// sandbox's filter may refuse such a call: another is tried, the last a read
// of /proc, which is allowed wherever the mappings can be read. Where every
// one fails it throws as well: the pages are never touched directly, since
// another thread may map memory there at any time, and with /proc hidden a
// mapping the program placed right under the stack looks like the stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pyparse {

// Where the frames of one thread are checked; every limit of the thread reads
// the same bounds, so that what one of them learns (the stack mapped further,
// RLIMIT_STACK changed) holds for all.
struct StackBounds {
  // Frames below this address are not on the thread's stack: not checked.
  std::uintptr_t base = 0;
  // Frames less than span + reserve bytes above base take the slow path.
  std::uintptr_t span = 0;
};

class StackLimit {
 public:
  // A limit that is never reached.
  constexpr StackLimit() = default;

  // The calling thread's limit, `reserve` bytes above the low end of its
  // stack; on a stack smaller than four times `reserve`, a quarter of it.
  // Cheap: the thread's stack is looked up once per thread, and its bounds
  // are those last read (see refresh_current_thread). Where /proc cannot be
  // read, the initial stack is known by the frame of the thread's first call
  // lying within RLIMIT_STACK below the stack's top, which the auxiliary
  // vector tells; the stack is then assumed to reach that limit below its top
  // (8 MiB where the limit is unlimited), but no further than the room the
  // kernel kept below the stack at exec whatever the limit then (128 MiB,
  // less a guard gap). A stack unknown otherwise is assumed to end
  // kAssumedStack below the frame of the thread's first call.
  static StackLimit for_current_thread(std::size_t reserve);

  // Reads RLIMIT_STACK again for the calling thread's limits (a system call,
  // on the initial stack only): called once at the start of each call from
  // Python that may recurse, so that a limit the program lowered since its
  // last call holds from this call on, also over the part of the stack that
  // is mapped already. (The slow path reads it again in any case before it
  // maps more of the stack.) Also notes where on the stack the call began,
  // for short_at_entry.
  static void refresh_current_thread();

  // Whether a limit found reached was reached for want of stack when the
  // current call began, not through recursion its input drove: the caller's
  // frame lies less than the reserve below where the call began (as noted by
  // refresh_current_thread). False where no call on this thread noted it.
  bool short_at_entry() const;

  // True once the caller's frame lies within the reserve. A frame outside the
  // thread's stack (a coroutine's or a signal handler's stack) is never
  // checked: its bounds are not known. Throws std::bad_alloc when the stack
  // would have to grow to give the frame its reserve and may not (the address
  // space has no room left for it). Only the calling thread may ask.
  bool reached() const {
    const std::uintptr_t offset = stack_pointer() - bounds_->base;  // wraps around for frames below the stack
    return offset < bounds_->span + reserve_ && !clear_of_reserve(offset);
  }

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
  constexpr StackLimit(const StackBounds* bounds, std::uintptr_t reserve) : bounds_(bounds), reserve_(reserve) {}

  // The slow path, for a frame `offset` bytes above the bounds' base: false
  // when the frame is on the thread's stack and within the reserve;
  // otherwise true, after mapping the stack a chunk further down where the
  // frame is close to the end of its mapped part.
  bool clear_of_reserve(std::uintptr_t offset) const;

  static constexpr StackBounds kNever{};
  const StackBounds* bounds_ = &kNever;
  std::uintptr_t reserve_ = 0;  // bytes above the stack's low end that count as reached
};

}  // namespace pyparse
