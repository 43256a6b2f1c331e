#include "pyparse/stack_limit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace pyparse {

namespace {

struct ThreadStack {
  std::uintptr_t low;
  std::size_t size;
  // Lowest address of the part of the stack known to be mapped: all of it
  // for a thread whose stack was mapped when the thread was made, the part
  // above the first frame that asked for the main thread's growing stack.
  std::uintptr_t mapped_low;
};

std::uintptr_t page_size() {
  static const std::uintptr_t size = std::uintptr_t(sysconf(_SC_PAGESIZE));
  return size;
}

std::uintptr_t page_floor(std::uintptr_t address) { return address & ~(page_size() - 1); }

bool is_main_thread() { return getpid() == pid_t(syscall(SYS_gettid)); }

ThreadStack lookup_thread_stack() {
  void* addr = nullptr;
  std::size_t size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getstack(&attr, &addr, &size) != 0) addr = nullptr;
    pthread_attr_destroy(&attr);
  }
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (addr && size) {
    const auto low = reinterpret_cast<std::uintptr_t>(addr);
    return {low, size, is_main_thread() && here > low ? page_floor(here) : low};
  }
  // Unknown bounds: assume a small stack below the current frame.
  const std::size_t assumed = StackLimit::kAssumedStack;
  const std::uintptr_t low = here > assumed ? here - assumed : 0;
  return {low, assumed, low};
}

ThreadStack& this_thread_stack() {
  // The main thread's lookup reads /proc/self/maps: do it once per thread.
  thread_local ThreadStack stack = lookup_thread_stack();
  return stack;
}

bool is_mapped(std::uintptr_t page) {
  unsigned char resident;
  return mincore(reinterpret_cast<void*>(page), page_size(), &resident) == 0;
}

// Bytes of address space the process has mapped, from /proc/self/statm (the
// figure RLIMIT_AS is held against); 0 when it cannot be read. Read without
// allocating: the heap may be exhausted.
std::uintptr_t mapped_bytes() {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[64];
  const ssize_t length = read(fd, text, sizeof text);
  close(fd);
  std::uintptr_t pages = 0;
  for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + (text[i] - '0');
  return pages * page_size();
}

bool address_space_has_room(std::uintptr_t bytes) {
  rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  const std::uintptr_t mapped = mapped_bytes();
  if (mapped == 0) return true;  // unknown: leave it to the kernel, as without the check
  return mapped <= limit.rlim_cur && bytes <= limit.rlim_cur - mapped;
}

// Maps the stack down to the page `low` by touching every page between this
// frame and it. The frame itself is extended there first (some kernels refuse
// a fault far below the stack pointer), by a block that starts below the
// frame's own variables and reaches `low` or a few bytes past it. Only bytes
// of that block are touched: they are dead.
[[gnu::noinline, gnu::no_sanitize_address]] void touch_stack_down_to(std::uintptr_t low) {
  volatile char anchor = 0;
  const auto top = reinterpret_cast<std::uintptr_t>(&anchor);
  if (low >= top) return;
  const std::size_t span = top - low;
  volatile char* bottom = static_cast<volatile char*>(__builtin_alloca(span));
  const auto base = reinterpret_cast<std::uintptr_t>(bottom);
  for (std::uintptr_t page = page_floor(base + span - 1); page >= low && page >= base; page -= page_size()) {
    bottom[page - base] = 0;
  }
}

// Makes sure the stack is mapped down to the page `want` (below the
// thread's mapped part), or throws std::bad_alloc when the address space has
// no room for the pages still to be mapped.
void map_stack_down_to(ThreadStack& stack, std::uintptr_t want) {
  if (!is_mapped(want)) {
    // The mapping is one range up to the top: find where it starts now.
    std::uintptr_t unmapped = want, mapped = stack.mapped_low;
    while (mapped - unmapped > page_size()) {
      const std::uintptr_t middle = page_floor(unmapped + (mapped - unmapped) / 2);
      (is_mapped(middle) ? mapped : unmapped) = middle;
    }
    if (!address_space_has_room(mapped - want)) throw std::bad_alloc();
    touch_stack_down_to(want);
  }
  stack.mapped_low = want;
}

}  // namespace

StackLimit StackLimit::for_current_thread(std::size_t reserve) {
  const ThreadStack& stack = this_thread_stack();
  const std::size_t quarter = stack.size / 4;
  const std::size_t kept = reserve < quarter ? reserve : quarter;
  return StackLimit(stack.low, kept, stack.mapped_low - stack.low + kept);
}

bool StackLimit::map_ahead(std::uintptr_t offset) const {
  if (offset < reserve_) return false;
  ThreadStack& stack = this_thread_stack();
  if (stack.low != low_ || offset >= stack.size) return true;  // not this thread's stack: unchecked
  // The lowest pages are left to the frames that reach them: the block that
  // touches the others reaches a little below its target.
  const std::uintptr_t lowest = page_floor(low_ + 2 * page_size());
  const std::uintptr_t room = offset - reserve_;
  const std::uintptr_t ahead = room > kMapAhead ? page_floor(low_ + room - kMapAhead) : low_;
  const std::uintptr_t want = ahead < lowest ? lowest : ahead;
  if (want < stack.mapped_low) map_stack_down_to(stack, want);
  window_ = stack.mapped_low - low_ + reserve_;
  return true;
}

}  // namespace pyparse
