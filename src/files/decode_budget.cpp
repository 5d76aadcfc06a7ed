/*
 * Blocks each decode until its bytes fit in the shared total; a reservation's destructor gives
 * them back and wakes the waiters.
 */
#include "files/decode_budget.h"

namespace korvane::files {

DecodeBudget::Reservation::~Reservation() {
  if (budget_ != nullptr) budget_->release(bytes_);
}

std::optional<DecodeBudget::Reservation> DecodeBudget::reserve(std::uint64_t bytes, std::uint64_t max_one) {
  // Refused before waiting, as a request above the total could never be met.
  if (bytes > max_one || bytes > total_) return std::nullopt;
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return total_ - used_ >= bytes; });
  used_ += bytes;
  return Reservation(this, bytes);
}

std::uint64_t DecodeBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void DecodeBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  // Wakes all waiters, since they want different amounts.
  freed_.notify_all();
}

DecodeBudget& process_decode_budget() {
  static DecodeBudget budget(kDecodeBudgetBytes);
  return budget;
}

}  // namespace korvane::files
