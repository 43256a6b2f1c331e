/*
 * Keeps the installed check in one atomic pointer; checking loads it with acquire order and calls
 * it only when it is set.
 */
#include "pyparse/interrupt_check.h"

#include <atomic>

namespace pyparse {
namespace {

std::atomic<InterruptCheck> installed{nullptr};

}  // namespace

void install_interrupt_check(InterruptCheck check) noexcept { installed.store(check, std::memory_order_release); }

void check_interrupt() {
  if (InterruptCheck check = installed.load(std::memory_order_acquire)) check();
}

}  // namespace pyparse
