// Arena blocks kept by the process for the next arena: a live tree's blocks
// are never handed out again, whichever thread parses or frees, and however a
// parse ends; what the pool keeps stays within its one bound, however many
// threads drop trees.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "pyparse/block_pool.h"
#include "pyparse/parser.h"
#include "pyparse/tools/ast_dump.h"

namespace pyparse {
namespace {

// A source whose tree takes many of the largest blocks.
std::string large_source(int variant) {
  std::string text;
  for (int i = 0; i < 12000; ++i) {
    text += "def f" + std::to_string(variant) + "_" + std::to_string(i) + "(a, b=[1, 2]):\n";
    text += "    return a.b[c] + {'k': (a, b)} * -x" + std::to_string(i % 7) + "\n";
  }
  return text;
}

std::string dump_of(const Module& m, std::string_view source) {
  std::string text;
  dump::dump_module(m, source, true, text);
  return text;
}

Module parse_ok(std::string_view source) {
  Module m;
  std::string error;
  EXPECT_TRUE(parse_python_module(source, "<test>", m, error)) << error;
  return m;
}

TEST(BlockPool, LiveTreesKeepTheirBlocks) {
  const std::string a = large_source(0), b = large_source(1);
  Module kept = parse_ok(a);
  ASSERT_GT(kept.arena->bytes_reserved(), 3 * detail::kLargestBlock);
  const std::string expected = dump_of(kept, a);
  // Trees made and dropped meanwhile recycle their own blocks only; a failed
  // parse gives its blocks back too.
  for (int round = 0; round < 3; ++round) {
    Module other = parse_ok(b);
    EXPECT_EQ(dump_of(other, b), dump_of(parse_ok(b), b));
    Module failed;
    std::string error;
    EXPECT_FALSE(parse_python_module(b + "def (:\n", "<test>", failed, error));
  }
  Module moved = std::move(kept);
  EXPECT_EQ(dump_of(moved, a), expected);
}

TEST(BlockPool, TreesCrossThreadsAndOutliveTheirs) {
  const std::string source = large_source(2);
  const std::string expected = dump_of(parse_ok(source), source);
  // Trees made on threads that end before the trees are dropped, dropped on
  // other threads that parse at the same time, and one kept in a
  // thread-local, whose blocks go back to the pool while its thread ends.
  std::vector<Module> made(4);
  std::vector<std::thread> threads;
  for (auto& slot : made) threads.emplace_back([&] { slot = parse_ok(source); });
  for (auto& t : threads) t.join();
  threads.clear();
  for (auto& slot : made) {
    threads.emplace_back([&] {
      Module mine = parse_ok(source);
      EXPECT_EQ(dump_of(slot, source), expected);
      slot = Module();
      EXPECT_EQ(dump_of(mine, source), expected);
      thread_local Module last;
      last = parse_ok(source);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(BlockPool, TrimGivesBackBeyondWhatItKeeps) {
  detail::trim_pool(0);
  { Module dropped = parse_ok(large_source(4)); }
  const std::size_t pooled = detail::pooled_bytes();
  ASSERT_GT(pooled, 2 * detail::kLargestBlock);
  detail::trim_pool(detail::kLargestBlock);
  EXPECT_LE(detail::pooled_bytes(), detail::kLargestBlock);
  // The next dropped tree fills the pool up again.
  { Module dropped = parse_ok(large_source(4)); }
  EXPECT_GT(detail::pooled_bytes(), 2 * detail::kLargestBlock);
  detail::trim_pool(0);
  EXPECT_EQ(detail::pooled_bytes(), 0u);
}

// A block given back on one thread is the next one taken on another.
TEST(BlockPool, OnePoolForEveryThread) {
  detail::trim_pool(0);
  void* given = nullptr;
  std::thread([&] {
    given = detail::take_block(detail::kLargestBlock);
    detail::give_block(given, detail::kLargestBlock);
  }).join();
  EXPECT_EQ(detail::pooled_bytes(), detail::kLargestBlock);
  void* taken = detail::take_block(detail::kLargestBlock);
  EXPECT_EQ(taken, given);
  EXPECT_EQ(detail::pooled_bytes(), 0u);
  detail::give_block(taken, detail::kLargestBlock);
  detail::trim_pool(0);
}

// Threads that each drop trees larger than the bound leave no more than the
// bound pooled, whether they are still alive or have ended.
TEST(BlockPool, TheBoundHoldsForTheWholeProcess) {
  detail::trim_pool(0);
  const std::string source = large_source(5) + large_source(6) + large_source(7);
  ASSERT_GT(parse_ok(source).arena->bytes_reserved(), detail::kPoolBound);
  constexpr int kThreads = 6;
  std::mutex lock;
  std::condition_variable changed;
  int dropped = 0;
  bool finish = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      { Module mine = parse_ok(source); }
      std::unique_lock<std::mutex> hold(lock);
      ++dropped;
      changed.notify_all();
      changed.wait(hold, [&] { return finish; });
    });
  }
  {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return dropped == kThreads; });
    EXPECT_GT(detail::pooled_bytes(), detail::kPoolBound - 2 * detail::kLargestBlock);
    EXPECT_LE(detail::pooled_bytes(), detail::kPoolBound);
    finish = true;
    changed.notify_all();
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(detail::pooled_bytes(), detail::kPoolBound);
  detail::trim_pool(0);
}

// Threads taking and giving blocks of every size at once never share one.
TEST(BlockPool, ConcurrentTakersGetBlocksOfTheirOwn) {
  detail::trim_pool(0);
  std::vector<std::thread> threads;
  for (std::uintptr_t id = 1; id <= 8; ++id) {
    threads.emplace_back([id] {
      std::vector<std::pair<std::uintptr_t*, std::size_t>> held;
      for (int i = 0; i < 3000; ++i) {
        const std::size_t bytes = detail::kSmallestBlock << ((i * 7 + id) % 10);
        auto* block = static_cast<std::uintptr_t*>(detail::take_block(bytes));
        block[0] = block[bytes / sizeof(std::uintptr_t) - 1] = id;
        held.emplace_back(block, bytes);
        if (held.size() > 4 || i % 3 == 0) {
          for (auto [mine, size] : held) {
            EXPECT_EQ(mine[0], id);
            EXPECT_EQ(mine[size / sizeof(std::uintptr_t) - 1], id);
            detail::give_block(mine, size);
          }
          held.clear();
        }
      }
      for (auto [mine, size] : held) detail::give_block(mine, size);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(detail::pooled_bytes(), detail::kPoolBound);
  detail::trim_pool(0);
}

// The largest blocks sit on a boundary of their own size, where the kernel
// can back each with one huge page; where an address-space cap leaves no room
// for the larger mapping that finds the boundary, a block still comes.
TEST(BlockPool, LargestBlocksAreAlignedToTheirSize) {
  detail::trim_pool(0);
  std::vector<char*> blocks;
  for (int i = 0; i < 4; ++i) {
    auto* block = static_cast<char*>(detail::take_block(detail::kLargestBlock));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % detail::kLargestBlock, 0u);
    block[0] = block[detail::kLargestBlock - 1] = 1;
    blocks.push_back(block);
  }
  for (char* block : blocks) detail::give_block(block, detail::kLargestBlock);
  detail::trim_pool(0);
}

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
// Caps the address space at what the process maps now and a block and a
// half, then takes a largest block and writes both its ends.
[[noreturn]] void take_largest_block_under_cap() {
  detail::trim_pool(0);
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(2);
  std::fclose(statm);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max =
      rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + 3 * detail::kLargestBlock / 2;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  auto* block = static_cast<char*>(detail::take_block(detail::kLargestBlock));
  block[0] = block[detail::kLargestBlock - 1] = 1;
  std::_Exit(0);
}

TEST(BlockPoolDeathTest, LargestBlockUnderATightAddressSpaceCap) {
  EXPECT_EXIT(take_largest_block_under_cap(), ::testing::ExitedWithCode(0), "");
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// A dropped tree's blocks wait in the pool unaddressable: reading a node of
// a dropped tree is still reported.
TEST(BlockPoolDeathTest, DroppedTreesStayUnaddressable) {
  const std::string source = large_source(3);
  EXPECT_DEATH(
      {
        Module m = parse_ok(source);
        const Stmt* last = m.body.back();
        m = Module();
        std::printf("%d\n", int(last->kind));
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace pyparse
