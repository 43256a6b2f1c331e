#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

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
const StackLimit* g_off_stack_limit = nullptr;
bool g_reached_off_stack = true;

// Whether `limit` counts as reached when asked from a coroutine running on
// `stack` (the limit's reserve covers any frame of that coroutine).
bool reached_on_coroutine_stack(const StackLimit& limit, char* stack, std::size_t size) {
  g_off_stack_limit = &limit;
  g_reached_off_stack = true;
  EXPECT_EQ(getcontext(&g_callee), 0);
  g_callee.uc_stack.ss_sp = stack;
  g_callee.uc_stack.ss_size = size;
  g_callee.uc_link = &g_caller;
  makecontext(&g_callee, [] { g_reached_off_stack = g_off_stack_limit->reached(); }, 0);
  EXPECT_EQ(swapcontext(&g_caller, &g_callee), 0);
  return g_reached_off_stack;
}

constexpr std::size_t kCoroutineStack = 64 << 10;

TEST(StackLimit, FramesOffTheThreadStackAreNotChecked) {
  EXPECT_FALSE(StackLimit().reached());
  // A limit that the whole of a coroutine stack on the heap would be under,
  // were it compared by address alone.
  const StackLimit limit = StackLimit::for_current_thread(std::size_t(1) << 40);
  auto stack = std::make_unique<char[]>(kCoroutineStack);
  EXPECT_FALSE(reached_on_coroutine_stack(limit, stack.get(), kCoroutineStack));
}

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif

// Set in a process that runs one test of this binary again; names the
// descriptor its output goes to.
constexpr const char* kFreshProcessOutput = "VELMORA_TEST_FRESH_PROCESS_OUTPUT";

// What a fresh process wrote, or why it wrote nothing.
struct FreshRun {
  bool masked_proc_refused = false;
  std::string output;
};

// Runs the current test again in a fresh process, whose main thread looks its
// stack up for the first time, under `stack_limit` as RLIMIT_STACK (the kernel
// lays out the address space by the limit in force at exec: under an
// unlimited one the heap grows up towards the main thread's stack); when
// `mask_proc`, with an empty file system over /proc in a mount namespace of
// its own (refused where namespaces or mounts are not permitted). Fails the
// test when the process fails or dies.
FreshRun rerun_in_fresh_process(const rlimit& stack_limit, bool mask_proc = false) {
  FreshRun run;
  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  EXPECT_GT(length, 0);
  if (length <= 0) return run;
  exe[length] = 0;
  int pipe_ends[2];
  EXPECT_EQ(pipe(pipe_ends), 0);
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  constexpr int kRefused = 77;
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    if (setrlimit(RLIMIT_STACK, &stack_limit) != 0) _exit(3);
    // The mounts are made private first, so that nothing reaches the host.
    if (mask_proc && (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                      mount("none", "/proc", "tmpfs", 0, nullptr) != 0)) {
      _exit(kRefused);
    }
    setenv(kFreshProcessOutput, std::to_string(pipe_ends[1]).c_str(), 1);
    execl(exe, "stack_limit_child", filter.c_str(), static_cast<char*>(nullptr));
    _exit(4);
  }
  close(pipe_ends[1]);
  char text[256];
  ssize_t got;
  while ((got = read(pipe_ends[0], text, sizeof text)) > 0) run.output.append(text, std::size_t(got));
  close(pipe_ends[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
  run.masked_proc_refused = mask_proc && WIFEXITED(status) && WEXITSTATUS(status) == kRefused;
  if (!run.masked_proc_refused) {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  return run;
}

bool may_unlimit_stack() {
  rlimit limit;
  return getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_max == RLIM_INFINITY;
}

// Recurses on the main thread, after capping the address space just above
// what is mapped, until the limit stops it: std::bad_alloc when the stack may
// not grow (a fault would end the process instead).
bool deep_recursion_under_address_space_cap_throws(const StackLimit& limit) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (256 << 10);
  const rlimit capped{cap, RLIM_INFINITY};
  if (pages == 0 || setrlimit(RLIMIT_AS, &capped) != 0) return false;
  try {
    descend(limit, 0);
  } catch (const std::bad_alloc&) {
    return true;
  }
  return false;
}

TEST(StackLimit, CoroutineStacksOnAHeapGrownTowardsTheMainStackAreNotChecked) {
  if (!may_unlimit_stack()) GTEST_SKIP() << "the hard RLIMIT_STACK is not unlimited";
  if (!getenv(kFreshProcessOutput)) {
    rerun_in_fresh_process({RLIM_INFINITY, RLIM_INFINITY});
    return;
  }
  const StackLimit limit = StackLimit::for_current_thread(64 << 10);
  // Heap blocks above where the heap ended when the stack was looked up:
  // nearer the main thread's stack than any mapping was then.
  const auto heap_end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  std::vector<std::unique_ptr<char[]>> blocks;
  char* stack = nullptr;
  while (!stack && blocks.size() < 4096) {
    blocks.push_back(std::make_unique<char[]>(kCoroutineStack));
    if (reinterpret_cast<std::uintptr_t>(blocks.back().get()) > heap_end + (4 << 20)) stack = blocks.back().get();
  }
  ASSERT_NE(stack, nullptr) << "the heap did not grow up from " << heap_end;
  EXPECT_FALSE(reached_on_coroutine_stack(limit, stack, kCoroutineStack));
#ifndef VELMORA_UNDER_ASAN
  // Nor has that check taken the heap for part of the stack: the stack's
  // growth is still checked.
  EXPECT_TRUE(deep_recursion_under_address_space_cap_throws(limit));
#endif
}

// Runs `body` in a child process; fails when the child dies or returns
// false.
void in_child(const std::function<bool()>& body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child died by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StackLimit, MainThreadStackThatCannotGrowThrowsInsteadOfFaulting) {
#ifdef VELMORA_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#endif
  // The main thread recurses deep after the address space has been capped
  // just above what is mapped: the stack's growth must be refused by the
  // limit, not by a fault at the first unmapped page. (Without the cap the
  // recursion would reach the end of the stack: the test would prove nothing.)
  in_child([] { return deep_recursion_under_address_space_cap_throws(StackLimit::for_current_thread(64 << 10)); });
}

bool set_stack_rlimit(rlim_t bytes) {
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return setrlimit(RLIMIT_STACK, &limit) == 0;
}

TEST(StackLimit, MainThreadHoldsToAStackRlimitLoweredAfterItsFirstCall) {
  constexpr rlim_t kLowered = 1 << 20;
  // Looked up under one limit, then held to a lower one: the stack must not
  // be mapped past the new limit (that touch would kill the process), and the
  // recursion ends within it.
  in_child([] {
    const StackLimit limit = StackLimit::for_current_thread(64 << 10);
    if (!set_stack_rlimit(kLowered)) return false;
    return std::size_t(descend(limit, 0)) * kFrame < kLowered;
  });
  // Lowered after a recursion has mapped more of the stack than the new limit
  // allows: from the next call on, the new limit holds there too; a limit
  // taken before it was read again may still use the mapped part, never more.
  rlimit hard;
  if (getrlimit(RLIMIT_STACK, &hard) != 0 || hard.rlim_max < (8 << 20)) {
    GTEST_SKIP() << "the hard RLIMIT_STACK does not allow the 8 MiB that maps the stack past the lowered limit";
  }
  in_child([] {
    if (!set_stack_rlimit(8 << 20)) return false;
    StackLimit::refresh_current_thread();
    const StackLimit before = StackLimit::for_current_thread(64 << 10);
    const std::size_t deep = std::size_t(descend(before, 0)) * kFrame;
    if (deep < (4 << 20) || !set_stack_rlimit(kLowered)) return false;
    if (std::size_t(descend(before, 0)) * kFrame > deep) return false;
    StackLimit::refresh_current_thread();
    return std::size_t(descend(StackLimit::for_current_thread(64 << 10), 0)) * kFrame < kLowered &&
           std::size_t(descend(before, 0)) * kFrame < kLowered;
  });
}

TEST(StackLimit, ChildForkedFromAThreadKeepsThatThreadsStack) {
  // The child's only thread runs on a copy of the forking thread's stack and
  // has the ids of a main thread; it looks its stack up afresh, and must find
  // the same room as a thread of that size.
  for (std::size_t size : {std::size_t(256) << 10, std::size_t(1) << 20, std::size_t(8) << 20}) {
    int on_thread = 0;
    run_on_thread(size, [&] { on_thread = descend(StackLimit::for_current_thread(64 << 10), 0); });
    run_on_thread(size, [&] {
      in_child([&] { return descend(StackLimit::for_current_thread(64 << 10), 0) >= on_thread * 9 / 10; });
    });
  }
}

TEST(StackLimit, MainThreadFindsItsStackWithoutProc) {
  if (const char* output = getenv(kFreshProcessOutput)) {
    const bool maps_readable = access("/proc/self/maps", R_OK) == 0;
    const int levels = descend(StackLimit::for_current_thread(64 << 10), 0);
    dprintf(std::atoi(output), "%d %d", int(maps_readable), levels);
    // The measurement is all this process is for; the leak sanitizer's check
    // at exit would fail without /proc.
    _exit(0);
  }
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_max < (1 << 20)) {
    GTEST_SKIP() << "the hard RLIMIT_STACK leaves too little room to tell the stack from a small assumed one";
  }
  // Without /proc the C library cannot tell the main thread's stack either;
  // the stack's top and RLIMIT_STACK must still give nearly the depth that
  // the mappings give.
  // Under 8 MiB, or the hard limit when lower.
  const rlimit stack_limit{limit.rlim_max < rlim_t(8 << 20) ? limit.rlim_max : rlim_t(8 << 20), limit.rlim_max};
  const FreshRun masked = rerun_in_fresh_process(stack_limit, true);
  if (masked.masked_proc_refused) GTEST_SKIP() << "no mount namespace of its own may be made here";
  const FreshRun normal = rerun_in_fresh_process(stack_limit);
  int masked_maps = 1, masked_levels = 0, normal_maps = 0, normal_levels = 0;
  ASSERT_EQ(std::sscanf(masked.output.c_str(), "%d %d", &masked_maps, &masked_levels), 2) << masked.output;
  ASSERT_EQ(std::sscanf(normal.output.c_str(), "%d %d", &normal_maps, &normal_levels), 2) << normal.output;
  EXPECT_EQ(masked_maps, 0);
  EXPECT_EQ(normal_maps, 1);
  EXPECT_GE(masked_levels, normal_levels * 9 / 10) << "without /proc " << masked_levels << ", with " << normal_levels;
  EXPECT_LE(masked_levels, normal_levels + normal_levels / 10);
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
