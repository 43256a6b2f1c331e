/*
 * Takes borrows on an object's counter without ever waiting. An exclusive borrow swaps 0 for -1 in
 * a single step, a shared borrow raises a count that is not negative, and `acquire` turns a
 * refused borrow into a Python RuntimeError.
 */
#include "binding/borrow.h"

#include <Python.h>

#include "binding/errors.h"

namespace velmora::binding {

BorrowGuard BorrowGuard::try_acquire(BorrowCounter& counter, Borrow mode) noexcept {
  if (mode == Borrow::Exclusive) {
    std::int64_t expected = 0;
    if (!counter.compare_exchange_strong(expected, -1, std::memory_order_acquire)) return {};
    return BorrowGuard(&counter, mode);
  }
  // A failed weak exchange reloads `current`, so a racing shared borrow just retries, and a -1
  // seen on any retry refuses.
  std::int64_t current = counter.load(std::memory_order_relaxed);
  do {
    if (current < 0) return {};
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                          std::memory_order_relaxed));
  return BorrowGuard(&counter, mode);
}

BorrowGuard BorrowGuard::acquire(BorrowCounter& counter, Borrow mode) {
  BorrowGuard guard = try_acquire(counter, mode);
  if (!guard) {
    PyErr_SetString(PyExc_RuntimeError,
                    mode == Borrow::Shared ? "Already mutably borrowed" : "Already borrowed");
    throw PythonError();
  }
  return guard;
}

}  // namespace velmora::binding
