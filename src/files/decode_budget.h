// One allowance of decoding memory for the whole process. Every picture the
// program decodes itself first reserves what its decode will hold (worked
// out from its header), whichever call or thread asks, so that many pictures
// at once, or many calls at once, cost no more than the allowance.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace korvane::files {

// The process's allowance, and the most one picture may take of it: half,
// so that a large picture never waits for the whole allowance to drain.
inline constexpr std::uint64_t kDecodeBudgetBytes = std::uint64_t{192} << 20;
inline constexpr std::uint64_t kMaxPictureDecodeBytes = kDecodeBudgetBytes / 2;

class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t total_bytes) : total_(total_bytes) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes taken from the budget until it ends.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : budget_(other.budget_), bytes_(other.bytes_) {
      other.budget_ = nullptr;
    }
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class DecodeBudget;
    Reservation(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeBudget* budget_;
    std::uint64_t bytes_;
  };

  // Waits until `bytes` are free, then takes them; nullopt at once when
  // `bytes` is above `max_one` or above the whole budget.
  std::optional<Reservation> reserve(std::uint64_t bytes, std::uint64_t max_one);

  std::uint64_t total() const { return total_; }
  std::uint64_t in_use() const;

 private:
  void release(std::uint64_t bytes);

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;  // under mutex_
};

// The budget every decode of the process shares (kDecodeBudgetBytes).
DecodeBudget& process_decode_budget();

}  // namespace korvane::files
