#include "pyparse/block_pool.h"

#include <bit>
#include <cstdint>
#include <mutex>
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

#include "pyparse/fork_guard.h"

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

// The pool, plain data, so that it is usable at any point of the process's
// life, static destructors included (an arena may be freed from one). Its
// lock is held only to link or unlink blocks: blocks are mapped and
// unmapped outside it.
struct PoolState {
  FreeBlock* head[kClasses];
  std::size_t held;  // bytes
};
constinit PoolState g_pool{};
constinit std::mutex g_lock;

const ForkGuard<g_lock> g_fork_guard;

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

// Gives a list of blocks of the given class back to the system.
void release_list(FreeBlock* list, std::size_t bytes) noexcept {
  while (list) {
    FreeBlock* next = list->next;
    release_block(list, bytes);
    list = next;
  }
}

}  // namespace

// Largest blocks first: they are the ones worth mapping again.
void trim_pool(std::size_t keep) noexcept {
  FreeBlock* released[kClasses] = {};
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (int c = kClasses - 1; c >= 0 && g_pool.held > keep; --c) {
      const std::size_t bytes = kSmallestBlock << c;
      while (g_pool.head[c] && g_pool.held > keep) {
        FreeBlock* b = g_pool.head[c];
        g_pool.head[c] = b->next;
        g_pool.held -= bytes;
        b->next = released[c];
        released[c] = b;
      }
    }
  }
  for (int c = 0; c < kClasses; ++c) release_list(released[c], kSmallestBlock << c);
}

void* take_block(std::size_t bytes) {
  const int c = class_of(bytes);
  if (c < 0) return system_block(bytes);
  FreeBlock* b;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    b = g_pool.head[c];
    if (b) {
      g_pool.head[c] = b->next;
      g_pool.held -= bytes;
    }
  }
  if (!b) return system_block(bytes);
  ASAN_UNPOISON_MEMORY_REGION(b, bytes);
  return b;
}

void give_block(void* block, std::size_t bytes) noexcept {
  const int c = class_of(bytes);
  if (c >= 0) {
    auto* b = static_cast<FreeBlock*>(block);
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_pool.held + bytes <= kPoolBound) {
      b->next = g_pool.head[c];
      g_pool.head[c] = b;
      g_pool.held += bytes;
      // Poisoned while no other thread can take it; all but the link, which
      // trim_pool() reads.
      ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(b) + sizeof(FreeBlock), bytes - sizeof(FreeBlock));
      return;
    }
  }
  release_block(block, bytes);
}

std::size_t pooled_bytes() noexcept {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_pool.held;
}

}  // namespace pyparse::detail
