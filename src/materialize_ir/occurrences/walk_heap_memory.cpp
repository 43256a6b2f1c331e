#include "materialize_ir/occurrences/walk_heap_memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora {

namespace {

// Each giving back starts a new round; a thread's figure counts only in the
// round it was recorded in, as the giving back emptied every thread's heap.
// A thread that ends leaves its figure in the round: its heap stays, for the
// next thread the C library hands it to.
struct Budget {
  std::mutex lock;
  std::uint64_t round = 0;
  std::uint64_t left = 0;  // bytes: the figures of every thread this round
};
constinit Budget g_budget;

struct ThreadFigure {
  std::uint64_t round = 0;
  std::uint64_t left = 0;  // bytes: this thread's largest walk this round
};
constinit thread_local ThreadFigure t_figure;

}  // namespace

bool walk_leaves_too_much(std::uint64_t occurrences) noexcept {
  const std::uint64_t bytes = occurrences * kWalkBytesPerOccurrence;
  std::lock_guard<std::mutex> hold(g_budget.lock);
  ThreadFigure& mine = t_figure;
  if (mine.round != g_budget.round) mine = ThreadFigure{g_budget.round, 0};
  if (bytes > mine.left) {
    g_budget.left += bytes - mine.left;
    mine.left = bytes;
  }
  if (occurrences < kLargeWalk && g_budget.left - mine.left <= kOtherThreadsWalkBytes) return false;
  ++g_budget.round;
  g_budget.left = 0;
  mine = ThreadFigure{g_budget.round, 0};
  return true;
}

void give_back_walk_memory(std::uint64_t occurrences) noexcept {
  if (!walk_leaves_too_much(occurrences)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velmora
