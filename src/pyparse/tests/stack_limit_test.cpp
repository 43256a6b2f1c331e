#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "pyparse/parser.h"
#include "pyparse/stack_limit.h"
#include "pyparse/tests/run_on_thread.h"

namespace pyparse {
namespace {

using pyparse::testing::run_on_thread;

constexpr std::size_t kFrame = 512;

// Recurses with frames of at least kFrame bytes until the limit is reached;
// returns the number of levels.
[[gnu::noinline]] int descend(const StackLimit& limit, int depth) {
  volatile char pad[kFrame];
  pad[0] = 0;
  if (limit.reached()) return depth;
  int reached_at = descend(limit, depth + 1);
  pad[kFrame - 1] = 1;  // keeps the frame (and the call) from being folded away
  return reached_at + pad[0];
}

TEST(StackLimit, StopsRecursionWithinSmallThreadStacks) {
  struct Case {
    std::size_t stack;
    std::size_t reserve;
  };
  // The last reserve exceeds the stack: a quarter of the stack is kept instead.
  for (Case c : {Case{64 << 10, 8 << 10}, Case{64 << 10, 1 << 20}, Case{256 << 10, 32 << 10},
                 Case{1 << 20, 64 << 10}}) {
    int levels = 0;
    run_on_thread(c.stack, [&] { levels = descend(StackLimit::for_current_thread(c.reserve), 0); });
    // Most of the stack is usable: at least half of it goes to the recursion.
    EXPECT_GE(std::size_t(levels) * kFrame, c.stack / 2) << c.stack << " " << c.reserve;
  }
}

ucontext_t g_caller, g_callee;
bool g_reached_off_stack = true;

TEST(StackLimit, FramesOffTheThreadStackAreNotChecked) {
  EXPECT_FALSE(StackLimit().reached());
  // A limit that the whole of a coroutine stack on the heap would be under,
  // were it compared by address alone.
  static StackLimit limit;
  limit = StackLimit::for_current_thread(std::size_t(1) << 40);
  constexpr std::size_t kSize = 64 << 10;
  auto stack = std::make_unique<char[]>(kSize);
  ASSERT_EQ(getcontext(&g_callee), 0);
  g_callee.uc_stack.ss_sp = stack.get();
  g_callee.uc_stack.ss_size = kSize;
  g_callee.uc_link = &g_caller;
  makecontext(&g_callee, [] { g_reached_off_stack = limit.reached(); }, 0);
  ASSERT_EQ(swapcontext(&g_caller, &g_callee), 0);
  EXPECT_FALSE(g_reached_off_stack);
}

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif

TEST(StackLimit, MainThreadStackThatCannotGrowThrowsInsteadOfFaulting) {
#ifdef VELMORA_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#endif
  // A child process, whose main thread recurses deep after the address space
  // has been capped just above what is mapped: the stack's growth must be
  // refused by the limit, not by a fault at the first unmapped page.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (256 << 10);
    const rlimit limit{cap, RLIM_INFINITY};
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    try {
      descend(StackLimit::for_current_thread(64 << 10), 0);
    } catch (const std::bad_alloc&) {
      _exit(0);
    }
    _exit(1);  // reached the end of an 8 MiB stack under the cap: the test proves nothing
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StackLimit, ParserFailsAsTooComplexOnASmallStack) {
  const std::string sources[] = {
      "x = " + std::string(199, '[') + std::string(199, ']') + "\n",
      [] {
        std::string s = "x = ";
        for (int i = 0; i < 990; ++i) s += "lambda: ";
        return s + "0\n";
      }(),
  };
  for (const std::string& source : sources) {
    bool deep_ok = true, small_ok = false;
    std::string error;
    run_on_thread(64 << 10, [&] {
      Module tree;
      deep_ok = parse_python_module(source, "t.py", tree, error);
      Module after;
      std::string after_error;
      small_ok = parse_python_module("x = [1]\n", "t.py", after, after_error);
    });
    EXPECT_FALSE(deep_ok);
    EXPECT_EQ(error.rfind("too complex at byte offset ", 0), 0u) << error;
    EXPECT_TRUE(small_ok);  // the thread's parser state survives the failure
    bool big_ok = false;
    run_on_thread(8 << 20, [&] {
      Module tree;
      big_ok = parse_python_module(source, "t.py", tree, error);
    });
    EXPECT_TRUE(big_ok) << error;
  }
}

}  // namespace
}  // namespace pyparse
