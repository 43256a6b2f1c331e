// Per-object borrow counters: 0 free, n > 0 shared borrows, -1 one exclusive
// borrow. Conflicts fail at once; nothing ever waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace velmora::binding {

enum class Borrow : std::uint8_t { Shared, Exclusive };

using BorrowCounter = std::atomic<std::int64_t>;

// One borrow of an object's counter, released on destruction.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), mode_(other.mode_) {}
  BorrowGuard& operator=(BorrowGuard&& other) noexcept {
    if (this != &other) {
      release();
      counter_ = std::exchange(other.counter_, nullptr);
      mode_ = other.mode_;
    }
    return *this;
  }
  ~BorrowGuard() { release(); }

  // Takes a borrow, or sets RuntimeError "Already mutably borrowed" (shared
  // wanted) / "Already borrowed" (exclusive wanted) and throws PythonError.
  static BorrowGuard acquire(BorrowCounter& counter, Borrow mode);

  // Takes a borrow if possible; an empty guard means the object is busy.
  static BorrowGuard try_acquire(BorrowCounter& counter, Borrow mode) noexcept;

  explicit operator bool() const { return counter_ != nullptr; }
  Borrow mode() const { return mode_; }

  void release() noexcept {
    if (!counter_) return;
    if (mode_ == Borrow::Shared) {
      counter_->fetch_sub(1, std::memory_order_release);
    } else {
      counter_->store(0, std::memory_order_release);
    }
    counter_ = nullptr;
  }

 private:
  BorrowGuard(BorrowCounter* counter, Borrow mode) : counter_(counter), mode_(mode) {}
  BorrowCounter* counter_ = nullptr;
  Borrow mode_ = Borrow::Shared;
};

}  // namespace velmora::binding
