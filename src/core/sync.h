// A mutex over a value that stays poisoned once a holder's work ended by an
// escaping exception. Every later lock attempt sees the mark; it is never cleared.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/result.h"

namespace korvane {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  template <class... Args>
  explicit PoisonMutex(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Holds the lock; marks it poisoned when destroyed during stack unwinding
  // caused by an exception thrown after the lock was taken.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  // Waits for the lock; a poisoned lock is released again and answered with
  // the `unknown` error.
  Result<Guard> lock() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load()) return poisoned_lock_error();  // guard releases
    return guard;
  }

  bool is_poisoned() const { return poisoned_.load(); }
  // For tests and for callers that must mark the lock by hand.
  void mark_poisoned() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace korvane
