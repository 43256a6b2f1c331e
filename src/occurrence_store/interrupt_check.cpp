/*
 * One process-wide check is held in an atomic; check_interrupt calls it if one is installed and
 * does nothing otherwise.
 */
#include "occurrence_store/interrupt_check.h"

#include <atomic>

namespace velmora {
namespace {

std::atomic<InterruptCheck> installed{nullptr};

}  // namespace

void install_interrupt_check(InterruptCheck check) noexcept { installed.store(check, std::memory_order_release); }

void check_interrupt() {
  if (InterruptCheck check = installed.load(std::memory_order_acquire)) check();
}

}  // namespace velmora
