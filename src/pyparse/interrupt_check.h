// Stopping long work on request. Loops whose length the caller's input
// decides (the requests of a batch, the records a search considers, the nodes
// of a tree being parsed, walked, converted or materialized, the rows of a
// package) ask now and then whether to stop: the Python-facing layer installs
// a check that throws when a signal handler raised (Ctrl-C, an alarm).
// Without a check nothing is asked. It lives with the parser, the lowest
// layer, so that every layer above can ask; it needs nothing of Python itself.
//
// The installed check runs Python code (the signal handlers), which can reach
// every object the call has made so far: at each check those must be whole.
// A loop that makes the items of a Python list gathers them natively and makes
// the list after the loop.
//
// The check needs the interpreter lock: code that may run without it (the
// parser) takes the check as an argument from its caller instead of asking
// check_interrupt() itself.
#pragma once

#include <cstdint>

namespace pyparse {

// Throws to stop the work; installed once, for the process.
using InterruptCheck = void (*)();
void install_interrupt_check(InterruptCheck check) noexcept;

// Runs the installed check, if any.
void check_interrupt();

// Steps between two checks in a loop that makes or copies one row, record or
// text at a time: a table may hold hundreds of thousands of them, and a few
// thousand take a millisecond or so.
inline constexpr std::uint32_t kRowsPerInterruptCheck = 1u << 12;

// Runs the installed check on every `interval`-th step.
class InterruptPoll {
 public:
  explicit InterruptPoll(std::uint32_t interval) : interval_(interval) {}
  void step() {
    if (++count_ < interval_) return;
    count_ = 0;
    check_interrupt();
  }

 private:
  std::uint32_t interval_;
  std::uint32_t count_ = 0;
};

}  // namespace pyparse
