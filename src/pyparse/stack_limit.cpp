#include "pyparse/stack_limit.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace pyparse {

namespace {

struct ThreadStack {
  StackBounds bounds;
  // The lowest address a frame may take; the reserve counts from here.
  std::uintptr_t low = 0;
  // One past the stack's highest address.
  std::uintptr_t top = 0;
  // Lowest address of the part of the stack known to be mapped: all of it
  // for a thread whose stack was mapped when the thread was made.
  std::uintptr_t mapped_low = 0;
  // The initial stack, the main thread's, which the kernel maps as it
  // grows. For it:
  bool grows = false;
  // the end of the highest other mapping below the stack (when the mappings
  // cannot be read: as though one ended a guard gap below the stack's reach),
  std::uintptr_t below = 0;
  // and the RLIMIT_STACK last read.
  rlim_t stack_rlimit = RLIM_INFINITY;
  // A frame of the current call from Python near where it began; 0 before
  // the first.
  std::uintptr_t entry = 0;
};

std::uintptr_t page_size() {
  static const std::uintptr_t size = std::uintptr_t(sysconf(_SC_PAGESIZE));
  return size;
}

std::uintptr_t page_floor(std::uintptr_t address) { return address & ~(page_size() - 1); }
std::uintptr_t page_ceil(std::uintptr_t address) { return page_floor(address + page_size() - 1); }

// The kernel keeps this much room between a growing stack and the mapping
// below it (its default stack_guard_gap).
std::uintptr_t guard_gap() { return 256 * page_size(); }

// Reads a file of /proc without allocating (the heap may be exhausted):
// passes each character to `on_char` until the file ends or it returns false.
// Nothing is read where the file cannot be opened.
template <class OnChar>
bool scan_proc_file(const char* path, OnChar&& on_char) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096];
  ssize_t length;
  bool going = true;
  while (going && (length = read(fd, text, sizeof text)) > 0) {
    for (ssize_t i = 0; i < length && going; ++i) going = on_char(text[i]);
  }
  close(fd);
  return true;
}

int hex_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; }

// The end of the highest mapping starting from `low` up to `high` that is not
// a piece of a stack: one the kernel does not grow down (no "gd" among its
// VmFlags in /proc/self/smaps). `low` when every one is a piece, and `high`
// when the file cannot be read. Slow, as the kernel counts each mapping's
// pages for that file: asked only about mappings adjoining the stack from
// below, which there seldom are.
std::uintptr_t end_of_highest_foreign(std::uintptr_t low, std::uintptr_t high) {
  static constexpr char kFlagsKey[] = "VmFlags:";
  std::uintptr_t result = low;
  // The mapping whose lines are being read: a header "start-end perms ...",
  // then one "Key: value" line per field.
  std::uintptr_t start = 0, end = 0;
  bool asked = false, piece = false;
  const auto finish_mapping = [&] {
    if (asked && !piece) result = end;
    asked = false;
  };
  enum Line { kLineStart, kStart, kEnd, kKey, kFlags, kRest } line = kLineStart;
  std::size_t length = 0;  // of the key, or of the flag, read so far
  bool matches = true;     // the key so far is kFlagsKey's start; the flag so far "gd"'s
  const bool read = scan_proc_file("/proc/self/smaps", [&](char c) {
    if (line == kLineStart) {
      // Field names start with a capital; a mapping's header with its start in hex.
      if (hex_digit(c) >= 0) {
        finish_mapping();
        line = kStart;
        start = end = 0;
      } else {
        line = kKey;
        length = 0;
        matches = true;
      }
    }
    switch (line) {
      case kStart:
      case kEnd:
        if (hex_digit(c) >= 0) {
          std::uintptr_t& bound = line == kStart ? start : end;
          bound = bound * 16 + std::uintptr_t(hex_digit(c));
        } else if (c == '-') {
          line = kEnd;
        } else {
          if (start >= high) return false;  // in address order: the rest lie higher
          asked = start >= low;
          piece = false;
          line = kRest;
        }
        break;
      case kKey:
        matches = matches && length < sizeof kFlagsKey - 1 && c == kFlagsKey[length];
        if (++length == sizeof kFlagsKey - 1 || c == '\n') {
          line = matches && length == sizeof kFlagsKey - 1 ? kFlags : kRest;
          length = 0;
          matches = true;
        }
        break;
      case kFlags:
        if (c == ' ' || c == '\n') {
          if (length == 2 && matches) piece = true;
          length = 0;
          matches = true;
        } else {
          matches = matches && length < 2 && c == "gd"[length];
          ++length;
        }
        break;
      default:
        break;
    }
    if (c == '\n') line = kLineStart;
    return true;
  });
  if (!read) return high;
  finish_mapping();
  return result;
}

// The stack that holds an address, as /proc/self/maps shows it.
struct Mapping {
  std::uintptr_t start = 0, end = 0;
  std::uintptr_t below = 0;  // end of the highest mapping below it; 0 when none
  bool found = false;
};

// The stack holding `address`, from /proc/self/maps: the mapping that holds it
// with the pieces of the same stack that adjoin it from below and may be
// written, down to the first piece that may not or to the first mapping that
// is not a piece. A change of protection over part of a mapping splits it,
// and the pieces of a growing stack go on as one (the lowest one grows): the
// C library so splits the initial stack, from its low end up to the program's
// first frame, when it loads a library that asks for an executable stack; a
// program may make a page of its stack a guard page, which frames must not
// pass. The kernel keeps a guard gap between a growing stack and the mapping
// below it, but a program may still place a mapping right below the stack;
// that one is no piece of the stack. /proc/self/maps does not tell the two
// apart (both are anonymous): the pieces the kernel grows down are told from
// /proc/self/smaps, read only where anonymous mappings that may be written
// adjoin the mapping that holds `address` from below. Not found when
// /proc/self/maps cannot be read.
Mapping find_stack(std::uintptr_t address) {
  Mapping result;
  // Each line reads "start-end perms offset device inode name"; the numbers
  // are in hex but for the inode, and an anonymous mapping has inode 0 and no
  // name ("[stack]" for the piece the kernel counts as the stack).
  enum Field { kStart, kEnd, kPerms, kOffset, kDevice, kInode, kName } field = kStart;
  static constexpr char kStackName[] = "[stack]";
  std::uintptr_t start = 0, end = 0, inode = 0;
  std::size_t name_length = 0, perms_length = 0;
  bool stack_name = true;  // the name read so far starts "[stack]"
  bool writable = false;
  std::uintptr_t previous_end = 0;
  bool previous_piece = false;  // the line before could be part of a stack
  // The run of adjoining anonymous mappings the line belongs to: where it
  // starts, the end of the mapping below it, and the end of its highest
  // mapping so far that may not be written (0 when none).
  std::uintptr_t run_start = 0, run_below = 0, run_stop = 0;
  std::uintptr_t holding_start = 0;  // of the mapping that holds `address`
  scan_proc_file("/proc/self/maps", [&](char c) {
    if (c == '\n') {
      const bool piece = inode == 0 && (name_length == 0 || (stack_name && name_length == sizeof kStackName - 1));
      if (!(piece && previous_piece && start == previous_end)) {
        run_start = start;
        run_below = previous_end;
        run_stop = 0;
      }
      if (start <= address && address < end) {
        result.start = run_stop ? run_stop : run_start;
        result.below = run_stop ? run_stop : run_below;
        result.end = end;
        result.found = true;
        holding_start = start;
        return false;
      }
      if (piece && !writable) run_stop = end;
      previous_end = end;
      previous_piece = piece;
      field = kStart;
      start = end = inode = 0;
      name_length = perms_length = 0;
      stack_name = true;
      writable = false;
      return true;
    }
    if (field == kName) {
      if (name_length == 0 && c == ' ') return true;  // the padding before the name
      stack_name = stack_name && name_length < sizeof kStackName - 1 && c == kStackName[name_length];
      ++name_length;
      return true;
    }
    if (c == ' ') {
      field = Field(field + 1);
      return true;
    }
    const int digit = hex_digit(c);
    if (field == kStart && c == '-') {
      field = kEnd;
    } else if (digit >= 0 && (field == kStart || field == kEnd)) {
      std::uintptr_t& bound = field == kStart ? start : end;
      bound = bound * 16 + std::uintptr_t(digit);
    } else if (field == kPerms) {
      writable = writable || (perms_length == 1 && c == 'w');
      ++perms_length;
    } else if (field == kInode && digit >= 0 && digit < 10) {
      inode = inode * 10 + std::uintptr_t(digit);
    }
    return true;
  });
  if (result.found && result.start < holding_start) {
    // Mappings the program placed there end the stack, as its guard page does.
    const std::uintptr_t foreign_end = end_of_highest_foreign(result.start, holding_start);
    if (foreign_end != result.start) result.start = result.below = foreign_end;
  }
  return result;
}

// Reads the mappings again: the stack's own, which may have grown, been split
// or been cut short by a guard page, and the one below it, which may have come
// closer (the heap grows up towards the stack). Keeps what was known when the
// file cannot be read.
void read_layout(ThreadStack& stack) {
  const Mapping mapping = find_stack(stack.top - 1);
  if (!mapping.found || mapping.end != stack.top) return;
  stack.mapped_low = mapping.start;
  stack.below = mapping.below;
}

void read_stack_rlimit(ThreadStack& stack) {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) == 0) stack.stack_rlimit = limit.rlim_cur;
}

// Derives the initial stack's low end and bounds from what was read: the
// growth RLIMIT_STACK allows from the top, and the guard gap above the mapping
// below. A mapping placed closer than that (by the program, or a piece of the
// stack that may not be written) leaves the stack no room to grow, but what is
// mapped of it above that mapping is still the stack's.
void set_growing_bounds(ThreadStack& stack) {
  std::uintptr_t low = stack.below + guard_gap();
  if (stack.mapped_low < low) low = stack.mapped_low;
  if (stack.stack_rlimit != RLIM_INFINITY && stack.stack_rlimit < stack.top) {
    const std::uintptr_t by_rlimit = page_ceil(stack.top - std::uintptr_t(stack.stack_rlimit));
    if (by_rlimit > low) low = by_rlimit;
  }
  stack.low = low;
  // Every frame on the stack lies above the mapping below it; a frame under
  // that end is on another mapping.
  stack.bounds.base = stack.below;
  stack.bounds.span = (stack.mapped_low > low ? stack.mapped_low : low) - stack.below;
}

void set_fixed_bounds(ThreadStack& stack, std::uintptr_t low, std::uintptr_t top) {
  stack.low = stack.mapped_low = stack.bounds.base = low;
  stack.top = top;
  stack.bounds.span = 0;
}

// An address in the initial process stack, the one the kernel mapped at exec
// and grows on demand; 0 when the auxiliary vector holds neither entry.
std::uintptr_t initial_stack_address() {
  const std::uintptr_t execfn = getauxval(AT_EXECFN);
  return execfn ? execfn : getauxval(AT_RANDOM);
}

// Whether the calling thread may be running on the initial stack: only the
// leader of its thread group can be (a thread that calls execve becomes the
// leader first). A leader need not be, though: a child forked from another
// thread has that thread alone, now its leader, on a copy of its fixed
// stack, with the initial stack still mapped beside it. So the ids only spare
// other threads the read of the mappings.
bool may_be_on_initial_stack() { return getpid() == pid_t(syscall(SYS_gettid)); }

// Bounds for the initial stack when the mappings cannot be read and `here`
// is evidently on it. The kernel copies the executable's name to the very
// top of the stack, with only a null pointer above it, so its address tells
// the top. The stack is mapped at least from `here` up, and may reach
// RLIMIT_STACK below its top, as far as the other mappings leave room. The
// kernel placed those by the limit in force at exec, which the program may
// have raised since: that limit and a guard gap below the top, and never less
// than 128 MiB below the highest top the stack may have. (Where the stack's
// place is randomized, the other mappings move down by the whole range it may
// take and by an offset of their own: less than 128 MiB is left only under a
// limit raised since exec, to a stack placed near the bottom of its range
// above mappings placed near the top of theirs.) So the stack is trusted to
// reach the current limit (the usual default where it is unlimited: nothing
// then tells how far the mapping below has come), but never closer than a
// guard gap to 128 MiB below its top.
bool estimate_initial_stack(ThreadStack& stack, std::uintptr_t here) {
  constexpr rlim_t kUsualDefault = 8 << 20;
  constexpr rlim_t kKeptBelowTheStack = 128 << 20;
  const auto execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (!execfn) return false;
  const std::uintptr_t top =
      page_ceil(reinterpret_cast<std::uintptr_t>(execfn) + std::strlen(execfn) + 1 + sizeof(void*));
  read_stack_rlimit(stack);
  rlim_t reach = stack.stack_rlimit == RLIM_INFINITY ? kUsualDefault : stack.stack_rlimit;
  if (reach > kKeptBelowTheStack - guard_gap()) reach = kKeptBelowTheStack - guard_gap();
  if (here >= top || top - here >= reach || reach > top - guard_gap()) return false;
  stack.grows = true;
  stack.top = top;
  stack.mapped_low = page_floor(here);
  // As though a mapping ended a guard gap below the reach: the bounds shrink
  // with RLIMIT_STACK but never pass the reach.
  stack.below = top - std::uintptr_t(reach) - guard_gap();
  set_growing_bounds(stack);
  return true;
}

ThreadStack lookup_thread_stack() {
  ThreadStack stack;
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  std::uintptr_t low = 0, top = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
      low = reinterpret_cast<std::uintptr_t>(addr);
      top = low + size;
    }
    pthread_attr_destroy(&attr);
  }
  const bool maybe_initial = may_be_on_initial_stack();
  Mapping mapping;
  if (maybe_initial) {
    // The stack is the initial one when the initial stack, found by the
    // address the auxiliary vector gives, holds the top of the thread's own.
    // The C library's figure for it ends below the program's arguments and
    // reaches down to whatever was mapped below the stack when it looked: the
    // bounds come from the mappings instead.
    const std::uintptr_t initial = initial_stack_address();
    const std::uintptr_t own = top ? top - 1 : here;
    mapping = find_stack(initial ? initial : own);
    if (mapping.found && initial && mapping.start <= own && own < mapping.end) {
      stack.grows = true;
      stack.top = mapping.end;
      stack.mapped_low = mapping.start;
      stack.below = mapping.below;
      read_stack_rlimit(stack);
      set_growing_bounds(stack);
      return stack;
    }
  }
  // Any other stack was mapped whole when its thread was made. (The C
  // library reads /proc for the initial stack's figure only.)
  if (top) {
    set_fixed_bounds(stack, low, top);
    return stack;
  }
  if (maybe_initial && !mapping.found && estimate_initial_stack(stack, here)) return stack;
  // Unknown bounds: assume a small stack below the current frame.
  const std::size_t assumed = StackLimit::kAssumedStack;
  set_fixed_bounds(stack, here > assumed ? here - assumed : 0, here);
  return stack;
}

ThreadStack& this_thread_stack() {
  // The lookup may read /proc/self/maps: do it once per thread.
  thread_local ThreadStack stack = lookup_thread_stack();
  return stack;
}

enum class Pages { kAllMapped, kGap, kUnknown };

// Whether every page from `low` up to `high` (page aligned) is mapped.
Pages pages_between(std::uintptr_t low, std::uintptr_t high) {
  unsigned char resident[256];
  const std::uintptr_t chunk = sizeof resident * page_size();
  while (high > low) {
    const std::uintptr_t from = high - low > chunk ? high - chunk : low;
    if (mincore(reinterpret_cast<void*>(from), high - from, resident) != 0) {
      return errno == ENOMEM ? Pages::kGap : Pages::kUnknown;
    }
    high = from;
  }
  return Pages::kAllMapped;
}

// System calls that write to the memory they are given, at its start and
// within one page: getcpu four bytes, clock_gettime sixteen, uname 390, and a
// read of /proc/self/maps one. None has any other effect, and none fails
// where the memory may be written but by a filter's refusal or, for the read,
// where /proc is hidden: wherever the stack's mappings can be read, the read
// is allowed. (The C library's clock_gettime reads the clock in user space:
// its own write would end in SIGSEGV where the stack has no room. Its read
// is the sanitizers' too, which would check the page written as a frame's.)
using KernelWrite = long (*)(void* to);
constexpr KernelWrite kKernelWrites[] = {
    [](void* to) { return syscall(SYS_getcpu, to, nullptr, nullptr); },
    [](void* to) { return syscall(SYS_clock_gettime, CLOCK_MONOTONIC, to); },
    [](void* to) { return syscall(SYS_uname, to); },
    [](void* to) -> long {
      const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return -1;
      const long read = syscall(SYS_read, fd, to, 1);
      const int error = read == 1 ? 0 : read == 0 ? EIO : errno;
      close(fd);
      errno = error;
      return read == 1 ? 0 : -1;
    },
};

// Grows the stack down to the page `low`; false where it may not grow so far.
// A system call writes to that page, so that the kernel's fault handler
// extends the stack to it as it would for a frame or, where RLIMIT_AS,
// RLIMIT_STACK or the guard gap leave no room, fails the call with EFAULT.
// The kernel checks the room and grows the stack under one lock. The
// program's own touch would end in SIGSEGV where the stack has no room, or
// write over another mapping placed there, and nothing it reads beforehand
// holds until the touch: neither room reserved and given back nor the
// mappings, since another thread may map memory there at any time (a hint to
// mmap is granted as near as a guard gap below the stack's lowest page, a
// fixed mapping anywhere). The pages above it need no touch: they are the
// stack's from then on, and the kernel maps each as a frame first uses it.
// The kernel's own faults are not among those some kernels refuse far below
// the stack pointer. What is written is dead: the page lies below every frame.
// A sandbox's filter may refuse a call (with EPERM, ENOSYS or whatever it
// chooses): the next is tried. Where every one fails, /proc cannot be read
// either (it is hidden, or no descriptor is left), so that nothing tells a
// mapping placed right under the stack from the stack: it is not grown.
bool grow_stack_to(std::uintptr_t low) {
  for (const KernelWrite write : kKernelWrites) {
    if (write(reinterpret_cast<void*>(low)) == 0) return true;
    if (errno == EFAULT) return false;
  }
  return false;
}

// The lowest page a frame at `sp` wants mapped: kMapAhead below its reserve,
// or the stack's low end.
std::uintptr_t wanted_low(const ThreadStack& stack, std::uintptr_t sp, std::uintptr_t reserve) {
  const std::uintptr_t room = sp - stack.low - reserve;
  return room > StackLimit::kMapAhead ? page_floor(stack.low + room - StackLimit::kMapAhead) : stack.low;
}

}  // namespace

StackLimit StackLimit::for_current_thread(std::size_t reserve) {
  const ThreadStack& stack = this_thread_stack();
  const std::size_t quarter = stack.top > stack.low ? (stack.top - stack.low) / 4 : 0;
  return StackLimit(&stack.bounds, reserve < quarter ? reserve : quarter);
}

void StackLimit::refresh_current_thread() {
  ThreadStack& stack = this_thread_stack();
  stack.entry = stack_pointer();
  if (!stack.grows) return;
  read_stack_rlimit(stack);
  set_growing_bounds(stack);
}

bool StackLimit::short_at_entry() const {
  const std::uintptr_t entry = this_thread_stack().entry;
  const std::uintptr_t sp = stack_pointer();
  return entry != 0 && sp <= entry && entry - sp < reserve_;
}

bool StackLimit::clear_of_reserve(std::uintptr_t offset) const {
  ThreadStack& stack = this_thread_stack();
  if (&stack.bounds != bounds_) return true;  // another thread's limit: unchecked
  const std::uintptr_t sp = stack.bounds.base + offset;
  if (!stack.grows) return sp - stack.low >= reserve_;
  if (sp >= stack.top) return true;  // above the stack: an alternate signal stack
  if (sp < stack.mapped_low) {
    // On the stack, grown down to here by frames that did not ask, or on a
    // mapping that has come closer to the stack since the layout was read
    // (a coroutine's stack on the heap). The stack's pieces adjoin: only on
    // it are all pages up to the known part mapped.
    const std::uintptr_t page = page_floor(sp);
    const Pages pages = pages_between(page, stack.mapped_low);
    if (pages == Pages::kUnknown) return true;  // unchecked this once
    if (pages == Pages::kGap) {
      // The bounds end above that mapping from now on: above this frame's
      // page at least, and above all of it once the layout is read.
      if (page + page_size() > stack.below) stack.below = page + page_size();
      read_layout(stack);
      set_growing_bounds(stack);
      return true;
    }
    stack.mapped_low = page;
  }
  if (sp < stack.low + reserve_) return false;
  if (wanted_low(stack, sp, reserve_) < stack.mapped_low) {
    // Before the stack grows: the limit and the mappings as they are now.
    read_stack_rlimit(stack);
    read_layout(stack);
    set_growing_bounds(stack);
    if (sp < stack.low + reserve_) return false;
    const std::uintptr_t want = wanted_low(stack, sp, reserve_);
    if (want < stack.mapped_low) {
      if (!grow_stack_to(want)) throw std::bad_alloc();
      stack.mapped_low = want;
    }
  }
  set_growing_bounds(stack);
  return true;
}

}  // namespace pyparse
