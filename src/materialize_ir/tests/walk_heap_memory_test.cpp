// When the C library is asked to give back what occurrence walks left in its
// heaps: one thread keeps what its walks leave, below a walk large enough to
// give back on its own; the walks of other threads share one budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "materialize_ir/occurrences/walk_heap_memory.h"

namespace velmora {
namespace {

bool walk_on_a_thread(std::uint64_t occurrences) {
  bool asked = false;
  std::thread([&] { asked = walk_leaves_too_much(occurrences); }).join();
  return asked;
}

TEST(WalkHeapMemory, OneThreadKeepsWhatItsWalksLeave) {
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(walk_leaves_too_much(kLargeWalk - 1));
  EXPECT_TRUE(walk_leaves_too_much(kLargeWalk));
  EXPECT_FALSE(walk_leaves_too_much(kLargeWalk - 1));  // a new round
  EXPECT_TRUE(walk_leaves_too_much(kLargeWalk));
}

TEST(WalkHeapMemory, OtherThreadsShareOneBudget) {
  ASSERT_TRUE(walk_leaves_too_much(kLargeWalk));  // starts a round with nothing left
  // Walks that each leave a little more than half the budget; threads that
  // have ended still count, as their heaps stay.
  const std::uint64_t walk = kOtherThreadsWalkBytes / 2 / kWalkBytesPerOccurrence + 1;
  EXPECT_FALSE(walk_on_a_thread(walk));
  EXPECT_FALSE(walk_leaves_too_much(walk));
  EXPECT_FALSE(walk_leaves_too_much(walk));  // a thread's heap serves its own next walk
  EXPECT_TRUE(walk_on_a_thread(walk));
  // The giving back emptied every heap.
  EXPECT_FALSE(walk_leaves_too_much(walk));
  EXPECT_FALSE(walk_on_a_thread(walk));
  EXPECT_TRUE(walk_on_a_thread(1));
}

}  // namespace
}  // namespace velmora
