#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Recurses with frames of at least kFrame bytes until the limit is reached,
// or kMost levels deep; returns the number of levels. (kMost is no argument:
// one would take a register that each frame keeps, and the frames would
// grow.)
template <int kMost = INT_MAX>
[[gnu::noinline]] int descend(const StackLimit& limit, int depth) {
  volatile char pad[kFrame];
  pad[0] = 0;
  if (depth == kMost || limit.reached()) return depth;
  int reached_at = descend<kMost>(limit, depth + 1);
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
// Set with it: the case of the test that process is to run.
constexpr const char* kFreshProcessCase = "VELMORA_TEST_FRESH_PROCESS_CASE";

bool write_file(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return written;
}

// Drops root for the user and group nobody, for good.
bool become_nobody() {
  constexpr uid_t kNobody = 65534;
  return setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

// Puts an empty file system over /proc, for this process and its children
// alone: in a mount namespace of its own, or, where making one takes a
// privilege the process lacks (as in many unprivileged CI runs), in one owned
// by a user namespace of its own. False where neither may be made. The
// process must have a single thread.
bool mask_proc() {
  if (unshare(CLONE_NEWNS) != 0) {
    const std::string uid = std::to_string(getuid()), gid = std::to_string(getgid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The process keeps its own ids, as root of the namespace; an
    // unprivileged process may map its group only once it gives up setgroups.
    if (!write_file("/proc/self/setgroups", "deny") || !write_file("/proc/self/uid_map", "0 " + uid + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
      return false;
    }
  }
  // The mounts are made private first, so that nothing reaches the host.
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// How a fresh process starts.
struct FreshStart {
  // RLIMIT_STACK at exec. The kernel lays out the address space by it: under
  // an unlimited one the heap grows up towards the main thread's stack, and
  // the base of the other mappings lies that limit below the stack's top (at
  // least 128 MiB).
  rlimit stack_limit{RLIM_INFINITY, RLIM_INFINITY};
  // With an empty file system over /proc (see mask_proc).
  bool mask_proc = false;
  // As an unprivileged user, where the tests run as root: masking /proc then
  // takes a user namespace.
  bool unprivileged = false;
  // With address randomization off, as under setarch -R.
  bool no_randomization = false;
  // Handed to the test in the fresh process through kFreshProcessCase.
  std::string test_case{};
};

// What a fresh process wrote, or what it was refused on the way to start.
struct FreshRun {
  enum Refused { kNothing, kMaskingProc, kUnprivilegedUser, kNoRandomization } refused = kNothing;
  std::string output;
};

// Runs the current test again in a fresh process, whose main thread looks its
// stack up for the first time, started as `start` asks (refused where
// namespaces, mounts, a change of user or of personality are not permitted).
// Fails the test when the process fails or dies.
FreshRun rerun_in_fresh_process(const FreshStart& start) {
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
  // Exit statuses that tell what was refused.
  constexpr int kRefusedBase = 77;
  const auto refused = [](FreshRun::Refused what) { _exit(kRefusedBase + what); };
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    if (setrlimit(RLIMIT_STACK, &start.stack_limit) != 0) _exit(3);
    // A process that was root is left undumpable, which denies it its own
    // /proc files (the user namespace's maps): a user that never was is not.
    if (start.unprivileged && geteuid() == 0 && (!become_nobody() || prctl(PR_SET_DUMPABLE, 1) != 0)) {
      refused(FreshRun::kUnprivilegedUser);
    }
    if (start.mask_proc && !mask_proc()) refused(FreshRun::kMaskingProc);
    if (start.no_randomization &&
        (personality(ADDR_NO_RANDOMIZE) == -1 || !(personality(0xffffffff) & ADDR_NO_RANDOMIZE))) {
      refused(FreshRun::kNoRandomization);
    }
    setenv(kFreshProcessOutput, std::to_string(pipe_ends[1]).c_str(), 1);
    setenv(kFreshProcessCase, start.test_case.c_str(), 1);
    execl(exe, "stack_limit_child", filter.c_str(), static_cast<char*>(nullptr));
    // Another user may not be allowed to run the binary where it lies.
    if (start.unprivileged && errno == EACCES) refused(FreshRun::kUnprivilegedUser);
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
  const int refusal = WIFEXITED(status) ? WEXITSTATUS(status) - kRefusedBase : 0;
  if (refusal > FreshRun::kNothing && refusal <= FreshRun::kNoRandomization) {
    run.refused = FreshRun::Refused(refusal);
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  return run;
}

// In a process that a test reran: writes `text` as its output and ends the
// process (the measurement is all it is for; the leak sanitizer's check at
// exit would fail without /proc).
[[noreturn]] void finish_fresh_process(const std::string& text) {
  dprintf(std::atoi(getenv(kFreshProcessOutput)), "%s", text.c_str());
  _exit(0);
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
    rerun_in_fresh_process({});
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

// RLIMIT_STACK of `bytes`, or the hard limit when lower.
rlimit stack_rlimit_of(rlim_t bytes) {
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  getrlimit(RLIMIT_STACK, &limit);
  return {limit.rlim_max < bytes ? limit.rlim_max : bytes, limit.rlim_max};
}

// Whether an unprivileged process may make a user namespace here.
bool unprivileged_user_namespaces_allowed() {
  const pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && !become_nobody()) _exit(1);
    _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(StackLimit, MainThreadFindsItsStackWithoutProc) {
  if (getenv(kFreshProcessOutput)) {
    const bool maps_readable = access("/proc/self/maps", R_OK) == 0;
    const int levels = descend(StackLimit::for_current_thread(64 << 10), 0);
    finish_fresh_process(std::to_string(int(maps_readable)) + " " + std::to_string(levels));
  }
  rlimit limit;
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_max < (1 << 20)) {
    GTEST_SKIP() << "the hard RLIMIT_STACK leaves too little room to tell the stack from a small assumed one";
  }
  // Without /proc the C library cannot tell the main thread's stack either;
  // the stack's top and RLIMIT_STACK must still give nearly the depth that
  // the mappings give.
  const rlimit stack_limit = stack_rlimit_of(8 << 20);
  const FreshRun normal = rerun_in_fresh_process({.stack_limit = stack_limit});
  int normal_maps = 0, normal_levels = 0;
  ASSERT_EQ(std::sscanf(normal.output.c_str(), "%d %d", &normal_maps, &normal_levels), 2) << normal.output;
  EXPECT_EQ(normal_maps, 1);
  // Masked as the test's own user, and as an unprivileged one where that is
  // another: /proc is then masked through a user namespace.
  for (const bool unprivileged : {false, true}) {
    if (unprivileged && geteuid() != 0) continue;
    const FreshRun masked = rerun_in_fresh_process({.stack_limit = stack_limit, .mask_proc = true,
                                                    .unprivileged = unprivileged});
    if (masked.refused == FreshRun::kUnprivilegedUser) continue;  // the test binary is out of that user's reach
    if (masked.refused) {
      // Refused only where no namespace that would do may be made.
      EXPECT_FALSE(unprivileged_user_namespaces_allowed()) << "unprivileged: " << unprivileged;
      continue;
    }
    int masked_maps = 1, masked_levels = 0;
    ASSERT_EQ(std::sscanf(masked.output.c_str(), "%d %d", &masked_maps, &masked_levels), 2) << masked.output;
    EXPECT_EQ(masked_maps, 0);
    EXPECT_GE(masked_levels, normal_levels * 9 / 10) << "without /proc " << masked_levels << ", with " << normal_levels;
    EXPECT_LE(masked_levels, normal_levels + normal_levels / 10);
  }
}

TEST(StackLimit, MainThreadWithoutProcTrustsOnlyTheRoomTheKernelKeptBelowTheStack) {
  // At exec the kernel leaves room for the stack below its top by the
  // RLIMIT_STACK in force then (at least 128 MiB), and places the other
  // mappings below that; a limit raised since does not move them. Without
  // address randomization nothing more lies between: recursion on a stack
  // trusted to reach the raised limit runs into those mappings.
  constexpr rlim_t kExecLimit = 8 << 20;
  constexpr std::size_t kKeptRoom = std::size_t(128) << 20;
  if (getenv(kFreshProcessOutput)) {
    const rlim_t raised = std::strtoull(getenv(kFreshProcessCase), nullptr, 10);
    const bool maps_readable = access("/proc/self/maps", R_OK) == 0;
    if (!set_stack_rlimit(raised)) finish_fresh_process("refused");
    const int levels = descend(StackLimit::for_current_thread(64 << 10), 0);
    finish_fresh_process(std::to_string(int(maps_readable)) + " " + std::to_string(levels));
  }
  for (const rlim_t raised : {rlim_t(256) << 20, rlim_t(1) << 30}) {
    if (stack_rlimit_of(raised).rlim_cur < raised) GTEST_SKIP() << "the hard RLIMIT_STACK is below " << raised;
    const FreshRun run = rerun_in_fresh_process({.stack_limit = stack_rlimit_of(kExecLimit), .mask_proc = true,
                                                 .no_randomization = true, .test_case = std::to_string(raised)});
    if (run.refused) GTEST_SKIP() << "/proc may not be masked, or randomization turned off, here";
    int maps = 1, levels = 0;
    if (std::sscanf(run.output.c_str(), "%d %d", &maps, &levels) != 2) {
      ADD_FAILURE() << "no result: " << raised << ": " << run.output;
      continue;
    }
    EXPECT_EQ(maps, 0);
    // Well past the limit at exec, as the raised limit allows, but within the
    // room kept.
    EXPECT_GT(std::size_t(levels) * kFrame, 4 * kExecLimit) << raised;
    EXPECT_LT(std::size_t(levels) * kFrame, kKeptRoom) << raised;
  }
}

TEST(StackLimit, MainThreadWithoutProcThrowsWhenTheAddressSpaceIsFull) {
#ifdef VELMORA_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#endif
  // As MainThreadStackThatCannotGrowThrowsInsteadOfFaulting, with /proc
  // masked once the cap is worked out: nothing then tells how much is mapped.
  if (getenv(kFreshProcessOutput)) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    if (!mask_proc()) finish_fresh_process("refused");
    const rlim_t slack = std::strtoull(getenv(kFreshProcessCase), nullptr, 10);
    const rlimit capped{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + slack, RLIM_INFINITY};
    if (pages == 0 || access("/proc/self/maps", R_OK) == 0 || setrlimit(RLIMIT_AS, &capped) != 0) {
      finish_fresh_process("no cap");
    }
    try {
      descend(StackLimit::for_current_thread(64 << 10), 0);
    } catch (const std::bad_alloc&) {
      finish_fresh_process("bad_alloc");
    }
    finish_fresh_process("no error");
  }
  for (const rlim_t slack : {rlim_t(256) << 10, rlim_t(1) << 20, rlim_t(4) << 20}) {
    const FreshRun run = rerun_in_fresh_process({.stack_limit = stack_rlimit_of(8 << 20),
                                                 .test_case = std::to_string(slack)});
    if (run.output == "refused") GTEST_SKIP() << "/proc may not be masked here";
    EXPECT_EQ(run.output, "bad_alloc") << slack;
  }
}

// The pieces the main thread's stack is mapped in: the mapping holding the
// program's name, at the stack's top, and those adjacent below it.
int main_stack_pieces() {
  const auto top = std::uintptr_t(getauxval(AT_EXECFN));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int pieces = 0;
  std::uintptr_t previous_end = 0;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2) continue;
    pieces = start == previous_end ? pieces + 1 : 1;
    previous_end = end;
    if (start <= top && top < end) return pieces;
  }
  return 0;
}

TEST(StackLimit, MainThreadStackSplitByAProtectionChangeIsOneStack) {
  // Loading a library that asks for an executable stack, the C library
  // changes the protection of the main thread's stack from its low end up to
  // the program's first frame: the stack is then two adjacent mappings, the
  // lower one growing. Loaded before the stack was looked up, after, or after
  // a recursion mapped it deep; the recursion afterwards runs under the
  // RLIMIT_STACK at exec or a lower one.
  enum When { kBeforeLookup, kAfterLookup, kAfterDeepRecursion };
  constexpr rlim_t kExecLimit = 8 << 20;
  if (getenv(kFreshProcessOutput)) {
    int when = 0;
    unsigned long long limit = 0;
    std::sscanf(getenv(kFreshProcessCase), "%d %llu", &when, &limit);
    const auto load = [] { return dlopen(VELMORA_EXEC_STACK_LIBRARY, RTLD_NOW) != nullptr; };
    bool loaded = when != kBeforeLookup || load();
    const StackLimit stack_limit = StackLimit::for_current_thread(64 << 10);
    if (when == kAfterDeepRecursion) descend(stack_limit, 0);
    if (when != kBeforeLookup) loaded = load();
    const int pieces = main_stack_pieces();
    if (!set_stack_rlimit(limit)) finish_fresh_process("refused");
    StackLimit::refresh_current_thread();  // as each call from Python does
    const int first = descend(stack_limit, 0);
    const int second = descend(stack_limit, 0);
    finish_fresh_process(std::to_string(int(loaded)) + " " + std::to_string(pieces) + " " + std::to_string(first) +
                         " " + std::to_string(second));
  }
  if (stack_rlimit_of(kExecLimit).rlim_cur < kExecLimit) GTEST_SKIP() << "the hard RLIMIT_STACK is below 8 MiB";
  for (const When when : {kBeforeLookup, kAfterLookup, kAfterDeepRecursion}) {
    for (const rlim_t limit : {kExecLimit, rlim_t(4) << 20, rlim_t(1) << 20, rlim_t(512) << 10}) {
      // The case is padded to two pages: the strings at the stack's top then
      // leave the program's first frame pages below, and the change of
      // protection short of the top splits the stack for certain.
      const std::string test_case = std::to_string(when) + " " + std::to_string(limit) + std::string(8 << 10, ' ');
      const FreshRun run = rerun_in_fresh_process({.stack_limit = stack_rlimit_of(kExecLimit), .test_case = test_case});
      int loaded = 0, pieces = 0, first = 0, second = 0;
      if (std::sscanf(run.output.c_str(), "%d %d %d %d", &loaded, &pieces, &first, &second) != 4) {
        ADD_FAILURE() << "no result: " << when << " " << limit << ": " << run.output;
        continue;
      }
      if (!loaded) GTEST_SKIP() << "the C library refuses a library that asks for an executable stack";
      if (pieces < 2) GTEST_SKIP() << "the C library did not split the stack";
      // Each recursion ends within the limit, after most of it.
      for (const int levels : {first, second}) {
        EXPECT_GT(std::size_t(levels) * kFrame, limit / 2) << when << " " << limit;
        EXPECT_LT(std::size_t(levels) * kFrame, limit) << when << " " << limit;
      }
    }
  }
}

// Another thread of the program, which takes room under a cap on the
// address space and gives it back: once `go` is set, it maps and unmaps 1 MiB
// in a loop until the process ends.
void* map_and_unmap_once_going(void* go) {
  constexpr std::size_t kBytes = 1 << 20;
  while (!static_cast<std::atomic<bool>*>(go)->load()) {
  }
  for (;;) {
    void* const mapped = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) munmap(mapped, kBytes);
  }
}

constexpr int kTrials = 200;

// Runs `trial` kTrials times, a few side by side, each in a child process that
// it ends (with status 0 where it went as it should); returns how many children
// a signal ended and how many failed otherwise, as "signalled failed".
std::string trials_signalled_and_failed(const std::function<void()>& trial) {
  constexpr int kSideBySide = 4;
  int signalled = 0, failed = 0;
  for (int started = 0; started < kTrials; started += kSideBySide) {
    pid_t children[kSideBySide];
    for (int i = 0; i < kSideBySide; ++i) {
      children[i] = fork();
      if (children[i] == 0) {
        trial();
        _exit(4);
      }
    }
    for (int i = 0; i < kSideBySide; ++i) {
      int status = 0;
      if (children[i] < 0 || waitpid(children[i], &status, 0) != children[i] ||
          (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        ++failed;
      } else if (WIFSIGNALED(status)) {
        ++signalled;
      }
    }
  }
  return std::to_string(signalled) + " " + std::to_string(failed);
}

TEST(StackLimit, MainThreadStackGrowsUnderAnAddressSpaceCapThatAnotherThreadRacesFor) {
#ifdef VELMORA_UNDER_ASAN
  GTEST_SKIP() << "the address sanitizer reserves the address space itself";
#endif
  // The main thread recurses deep under a cap on the address space 3 MiB
  // above what is mapped, while another thread maps and unmaps 1 MiB in a
  // loop: room found free for the stack's growth may be taken before the
  // stack grows into it. The recursion must end in std::bad_alloc, never in
  // SIGSEGV. Many short trials, a few side by side, each in a child forked
  // from a fresh process, whose stack is not yet mapped deep. (Growth that
  // checked the room first and then touched the pages died in about one
  // trial in ten here.)
  constexpr rlim_t kSlack = 3 << 20;
  if (getenv(kFreshProcessOutput)) {
    finish_fresh_process(trials_signalled_and_failed([] {
      // The cap counts the other thread's stack, but none of its 1 MiB.
      std::atomic<bool> go{false};
      pthread_t mapper;
      if (pthread_create(&mapper, nullptr, map_and_unmap_once_going, &go) != 0) _exit(2);
      std::size_t pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlimit capped{rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + kSlack, RLIM_INFINITY};
      if (pages == 0 || setrlimit(RLIMIT_AS, &capped) != 0) _exit(2);
      go = true;
      try {
        descend(StackLimit::for_current_thread(64 << 10), 0);
      } catch (const std::bad_alloc&) {
        _exit(0);
      }
      _exit(3);  // the cap was never met: the trial proves nothing
    }));
  }
  const FreshRun run = rerun_in_fresh_process({.stack_limit = stack_rlimit_of(8 << 20)});
  EXPECT_EQ(run.output, "0 0") << "trials ended by a signal, and trials that failed otherwise, of " << kTrials;
}

// The lowest address of the mapping that holds the program's name, at the
// main thread's stack's top; 0 when it is not found.
std::uintptr_t main_stack_mapping_start() {
  const auto top = std::uintptr_t(getauxval(AT_EXECFN));
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2 && start <= top && top < end) return start;
  }
  return 0;
}

// Maps `bytes` of the stack below the caller by occupying them with frames,
// however far below the stack pointer the kernel lets a single touch reach.
[[gnu::noinline]] void occupy_stack(std::size_t bytes) {
  volatile char pad[16 << 10];
  pad[0] = 0;
  if (bytes > sizeof pad) occupy_stack(bytes - sizeof pad);
  pad[sizeof pad - 1] = 1;
}

TEST(StackLimit, MainThreadStackEndsAtTheProgramsOwnMappings) {
  // Only the pieces the kernel grows down as the stack and that may be
  // written are the stack: a guard page the program makes of it ends it, and
  // a mapping the program places right under its lowest page is no piece of
  // it. Recursion stops above either, leaves it as it was, and still has the
  // room above it.
  constexpr std::size_t kPlaced = 64 << 10;
  if (getenv(kFreshProcessOutput)) {
    int guard = 0, protection = 0;
    std::sscanf(getenv(kFreshProcessCase), "%d %d", &guard, &protection);
    const std::uintptr_t page = sysconf(_SC_PAGESIZE);
    const std::uintptr_t sp = StackLimit::stack_pointer();
    std::uintptr_t start = 0, size = 0;
    if (guard) {
      occupy_stack(4 << 20);
      start = (sp - (2 << 20)) & ~(page - 1);
      size = page;
      if (mprotect(reinterpret_cast<void*>(start), size, protection) != 0) finish_fresh_process("refused");
    } else {
      size = kPlaced;
      start = main_stack_mapping_start() - size;
      void* const placed = mmap(reinterpret_cast<void*>(start), size, protection,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      if (placed != reinterpret_cast<void*>(start)) finish_fresh_process("refused");
      if (protection & PROT_WRITE) std::memset(placed, 0x5a, size);
    }
    const int levels = descend(StackLimit::for_current_thread(64 << 10), 0);
    bool intact = true;
    for (std::uintptr_t byte = start; protection & PROT_WRITE && byte < start + size; ++byte) {
      intact = intact && *reinterpret_cast<const unsigned char*>(byte) == 0x5a;
    }
    finish_fresh_process(std::to_string(levels) + " " + std::to_string(sp - (start + size)) + " " +
                         std::to_string(int(intact)));
  }
  for (const int guard : {1, 0}) {
    for (const int protection : {PROT_NONE, PROT_READ, PROT_READ | PROT_WRITE}) {
      if (guard && protection & PROT_WRITE) continue;  // a page that may be written guards nothing
      const std::string test_case = std::to_string(guard) + " " + std::to_string(protection);
      const FreshRun run = rerun_in_fresh_process({.stack_limit = stack_rlimit_of(8 << 20), .test_case = test_case});
      long levels = 0, room = 0;
      int intact = 0;
      if (std::sscanf(run.output.c_str(), "%ld %ld %d", &levels, &room, &intact) != 3) {
        ADD_FAILURE() << "no result: " << test_case << ": " << run.output;
        continue;
      }
      EXPECT_TRUE(intact) << test_case;
      EXPECT_LT(levels * long(kFrame), room) << test_case;
      EXPECT_GT(levels * long(kFrame), room / 4) << test_case;
    }
  }
}

// Installs a seccomp filter that fails each of `calls` with `error` and lets
// every other system call through; false where the kernel refuses filters.
bool refuse_system_calls(const std::vector<long>& calls, int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const long call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The system calls by which the stack grows that a sandbox's filter may
// refuse: all but the read of /proc, which is allowed wherever the stack's
// mappings can be read.
const std::vector<long> kRefusableGrowthCalls = {SYS_getcpu, SYS_clock_gettime, SYS_uname};

TEST(StackLimit, MainThreadStackGrowsUnderAFilterThatRefusesGetcpu) {
  // Sandboxes may fail system calls they do not list. Only EFAULT tells that
  // the stack may not grow: under a filter that fails getcpu, or getcpu,
  // clock_gettime and uname (a read of /proc then grows it), small work on a
  // stack not yet mapped deep still fits, deep work still ends at the limit,
  // and under a cap on the address space in std::bad_alloc, never in SIGSEGV.
  struct Case {
    const char* label;
    std::vector<long> refused;
    int error;
    bool capped;  // RLIMIT_AS 3 MiB above what is mapped
    std::size_t premapped;  // of the stack, by frames, before the filter
  };
  const Case cases[] = {
      {"getcpu EPERM", {SYS_getcpu}, EPERM, false, 0},
      {"getcpu ENOSYS", {SYS_getcpu}, ENOSYS, false, 0},
      {"getcpu EPERM, capped", {SYS_getcpu}, EPERM, true, 0},
      {"getcpu, clock_gettime and uname EPERM", kRefusableGrowthCalls, EPERM, false, 0},
      {"getcpu, clock_gettime and uname ENOSYS, capped, 1 MiB mapped", kRefusableGrowthCalls, ENOSYS, true, 1 << 20},
  };
  constexpr rlim_t kSlack = 3 << 20;
  constexpr int kSmallWork = 512;
  if (getenv(kFreshProcessOutput)) {
    const Case& c = cases[std::atoi(getenv(kFreshProcessCase))];
    if (c.premapped) occupy_stack(c.premapped);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlimit address_space{c.capped ? rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + kSlack : RLIM_INFINITY,
                               RLIM_INFINITY};
    if (pages == 0 || setrlimit(RLIMIT_AS, &address_space) != 0) finish_fresh_process("address space limit refused");
    if (!refuse_system_calls(c.refused, c.error)) finish_fresh_process("refused");
    const StackLimit limit = StackLimit::for_current_thread(64 << 10);
    std::string result;
    // Small work, which still reaches past what the kernel mapped at exec,
    // then deep work.
    for (int (*const work)(const StackLimit&, int) : {descend<kSmallWork>, descend<>}) {
      try {
        result += std::to_string(work(limit, 0)) + " ";
      } catch (const std::bad_alloc&) {
        result += "bad_alloc ";
      }
    }
    finish_fresh_process(result);
  }
  constexpr rlim_t kStackLimit = 8 << 20;
  if (stack_rlimit_of(kStackLimit).rlim_cur < kStackLimit) GTEST_SKIP() << "the hard RLIMIT_STACK is below 8 MiB";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
#ifdef VELMORA_UNDER_ASAN
    if (c.capped) continue;  // the address sanitizer reserves the address space itself
#endif
    const FreshRun run =
        rerun_in_fresh_process({.stack_limit = stack_rlimit_of(kStackLimit), .test_case = std::to_string(i)});
    if (run.output == "refused") GTEST_SKIP() << "seccomp filters may not be installed here";
    if (run.output == "address space limit refused") GTEST_SKIP() << "RLIMIT_AS may not be set as asked here";
    char small[32] = "", deep[32] = "";
    if (std::sscanf(run.output.c_str(), "%31s %31s", small, deep) != 2) {
      ADD_FAILURE() << "no result: " << c.label << ": " << run.output;
      continue;
    }
    EXPECT_EQ(small, std::to_string(kSmallWork)) << c.label;
    if (c.capped) {
      EXPECT_STREQ(deep, "bad_alloc") << c.label;
    } else {
      // Most of the stack's room, as without the filter.
      const std::size_t levels = std::strtoul(deep, nullptr, 10);
      EXPECT_GT(levels * kFrame, kStackLimit / 2) << c.label << ": " << deep;
      EXPECT_LT(levels * kFrame, kStackLimit) << c.label << ": " << deep;
    }
  }
}

// Another thread of the program, which places a mapping right under the main
// thread's stack as it is then, holds it a moment and removes it, in a loop
// until the process ends.
void* place_and_remove_under_main_stack(void*) {
  constexpr std::size_t kPlaced = 64 << 10;
  for (;;) {
    const std::uintptr_t start = main_stack_mapping_start() - kPlaced;
    void* const placed = mmap(reinterpret_cast<void*>(start), kPlaced, PROT_NONE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (placed == MAP_FAILED) continue;
    for (volatile int spin = 0; spin < 2000;) spin = spin + 1;
    munmap(placed, kPlaced);
  }
}

TEST(StackLimit, MainThreadStackGrowsUnderAFilterWhileAnotherThreadMapsUnderIt) {
  // Under a filter that fails getcpu, clock_gettime and uname, the main
  // thread recurses deep while another thread places a mapping right under
  // its stack and removes it again: the room read free may be taken before
  // the stack grows into it. The recursion must end at the limit or in
  // std::bad_alloc, never in SIGSEGV. (Growth that read the mappings and
  // then touched the pages died in nine trials in ten here.)
  if (getenv(kFreshProcessOutput)) {
    if (!refuse_system_calls(kRefusableGrowthCalls, EPERM)) finish_fresh_process("refused");
    finish_fresh_process(trials_signalled_and_failed([] {
      pthread_t placer;
      if (pthread_create(&placer, nullptr, place_and_remove_under_main_stack, nullptr) != 0) _exit(2);
      try {
        descend(StackLimit::for_current_thread(64 << 10), 0);
      } catch (const std::bad_alloc&) {
      }
      _exit(0);
    }));
  }
  const FreshRun run = rerun_in_fresh_process({.stack_limit = stack_rlimit_of(8 << 20)});
  if (run.output == "refused") GTEST_SKIP() << "seccomp filters may not be installed here";
  EXPECT_EQ(run.output, "0 0") << "trials ended by a signal, and trials that failed otherwise, of " << kTrials;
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
