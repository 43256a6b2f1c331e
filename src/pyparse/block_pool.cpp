#include "pyparse/block_pool.h"

#include <bit>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// Under AddressSanitizer a block waiting in the pool is marked unaddressable,
// so that a use of a dropped tree is still reported.
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace pyparse::detail {

namespace {

constexpr int kClasses = std::countr_zero(kLargestBlock) - std::countr_zero(kSmallestBlock) + 1;

// The free list of a block size, or -1 for a size the pool does not keep.
int class_of(std::size_t bytes) {
  if (bytes < kSmallestBlock || bytes > kLargestBlock || !std::has_single_bit(bytes)) return -1;
  return std::countr_zero(bytes) - std::countr_zero(kSmallestBlock);
}

// Free blocks are linked through their first word.
struct FreeBlock {
  FreeBlock* next;
};

// Plain data, so that it stays usable while the thread's other thread-local
// objects are destroyed (an arena may be freed from one of them).
struct PoolState {
  FreeBlock* head[kClasses];
  std::size_t held;    // bytes
  std::size_t budget;  // bytes
  bool closed;         // the thread is ending: blocks go to the system
};
thread_local PoolState t_pool{};

#if defined(__linux__)
// A largest block is mapped on a boundary of its own size, and the kernel is
// asked to back it with one huge page where it can: a large tree then costs
// one page fault a block instead of one for each 4 KiB, which in a virtual
// machine is most of the time spent on fresh memory. Where the doubled
// mapping that finds the boundary does not fit (an address-space cap), the
// block is mapped as it comes.
void* map_largest_block(std::size_t bytes) {
  void* p = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (start + bytes - 1) & ~(std::uintptr_t(bytes) - 1);
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = start + 2 * bytes;
  if (end > aligned + bytes) munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  void* block = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return block;
}
#endif

// The largest blocks are mapped directly: the system's allocator would map
// them anyway and give them back on every free.
void* system_block(std::size_t bytes) {
#if defined(__linux__)
  if (bytes == kLargestBlock) return map_largest_block(bytes);
#endif
  return ::operator new(bytes);
}

void release_block(void* block, std::size_t bytes) noexcept {
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#if defined(__linux__)
  if (bytes == kLargestBlock) {
    munmap(block, bytes);
    return;
  }
#endif
  ::operator delete(block);
}

// Empties the pool when the thread ends.
struct PoolCloser {
  ~PoolCloser() {
    trim_pool(0);
    t_pool.closed = true;
  }
};
thread_local PoolCloser t_closer;

}  // namespace

// Largest blocks first: they are the ones worth mapping again.
void trim_pool(std::size_t keep) noexcept {
  for (int c = kClasses - 1; c >= 0 && t_pool.held > keep; --c) {
    const std::size_t bytes = kSmallestBlock << c;
    while (t_pool.head[c] && t_pool.held > keep) {
      FreeBlock* b = t_pool.head[c];
      t_pool.head[c] = b->next;
      t_pool.held -= bytes;
      release_block(b, bytes);
    }
  }
}

void* take_block(std::size_t bytes) {
  const int c = class_of(bytes);
  if (c < 0) return system_block(bytes);
  if (FreeBlock* b = t_pool.head[c]) {
    t_pool.head[c] = b->next;
    t_pool.held -= bytes;
    ASAN_UNPOISON_MEMORY_REGION(b, bytes);
    return b;
  }
  return system_block(bytes);
}

void give_block(void* block, std::size_t bytes) noexcept {
  const int c = class_of(bytes);
  if (c < 0 || t_pool.closed || t_pool.held + bytes > t_pool.budget) {
    release_block(block, bytes);
    return;
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = t_pool.head[c];
  t_pool.head[c] = b;
  t_pool.held += bytes;
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(b) + sizeof(FreeBlock), bytes - sizeof(FreeBlock));
}

void set_pool_budget(std::size_t bytes) noexcept {
  (void)&t_closer;  // registers the pool's clean-up for this thread
  std::size_t budget = bytes;
  if (budget < t_pool.budget / 2) budget = t_pool.budget / 2;
  if (budget < kPoolFloor) budget = kPoolFloor;
  if (budget > kPoolCeiling) budget = kPoolCeiling;
  t_pool.budget = t_pool.closed ? 0 : budget;
  trim_pool(t_pool.budget);
}

std::size_t pooled_bytes() noexcept { return t_pool.held; }

}  // namespace pyparse::detail
