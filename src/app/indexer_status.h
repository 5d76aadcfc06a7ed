// The scan registry and the indexer status held by the application state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvane {

enum class IndexerState : std::uint8_t { Idle, Scanning, Watching, Paused, Error };

std::string_view indexer_state_name(IndexerState state);

struct IndexerStatus {
  IndexerState state = IndexerState::Idle;
  std::optional<std::string> active_scan_id;
  std::uint64_t pending_changes = 0;
  std::optional<std::int64_t> last_reconciled_at;
  std::optional<std::string> message;
  bool operator==(const IndexerStatus&) const = default;
};

// Set once by a cancel request and never reset; polled by the scan's workers.
struct CancelFlag {
  std::atomic<bool> requested{false};
  bool is_set() const { return requested.load(std::memory_order_relaxed); }
  void set() { requested.store(true, std::memory_order_relaxed); }
};
using CancelFlagPtr = std::shared_ptr<CancelFlag>;

// At most one entry: a non-empty registry means a scan is running.
struct ScanRegistry {
  std::unordered_map<std::string, CancelFlagPtr> running;
};

struct ScanHandle {
  std::string scan_id;
  CancelFlagPtr cancel_flag;
};

enum class ScanEnd : std::uint8_t { Completed, Reconciled, Cancelled, Failed };

namespace messages {
inline constexpr std::string_view kScanRunning = "Analyse de la bibliothèque en cours.";
inline constexpr std::string_view kScanCancelledStatus = "Le scan a été annulé.";
inline constexpr std::string_view kScanFailedStatus = "Le scan s’est terminé avec une erreur interne.";
inline constexpr std::string_view kScanAlreadyRunning = "Un scan de la bibliothèque est déjà en cours.";
inline constexpr std::string_view kInvalidValue = "La valeur fournie est invalide.";
}  // namespace messages

}  // namespace korvane
