/*
 * Keeps the scan registry and the indexer status in step, and turns scan and watcher reports into
 * status changes. start_scan_job checks the library, draws an id and calls begin_scan, which
 * registers the scan with its cancel flag; finish_scan later removes the entry. Methods that need
 * both mutexes take scans before indexer_status, and new code must keep that order or risk a
 * deadlock. While active_scan_id is set, watcher reports leave the state and message to the scan.
 */
#include "app/state.h"

#include <limits>

#include "core/saturating.h"
#include "platform/random.h"

namespace korvane {

std::string_view indexer_state_name(IndexerState state) {
  switch (state) {
    case IndexerState::Idle: return "idle";
    case IndexerState::Scanning: return "scanning";
    case IndexerState::Watching: return "watching";
    case IndexerState::Paused: return "paused";
    case IndexerState::Error: return "error";
  }
  return "idle";
}

}  // namespace korvane

namespace korvane::state {

Status AppState::ensure_scan_allowed() {
  // The body does nothing because the guard's own checks are the answer; the return type is
  // spelled out since {} gives the lambda nothing to deduce.
  return library.with_unlocked_connection([](db::LibraryDatabase&) -> Status { return {}; });
}

Result<CancelFlagPtr> AppState::begin_scan(std::string scan_id) {
  auto registry = KV_TRY(scans.lock());
  if (!registry->running.empty()) {
    return new_app_error(ErrorCode::ScanInProgress, messages::kScanAlreadyRunning, true)
        .with_detail_text("scanId", registry->running.begin()->first);
  }
  // Taken before the entry is added: if this lock fails, the registry is still empty and later
  // scans are not refused.
  auto status = KV_TRY(indexer_status.lock());
  auto flag = std::make_shared<CancelFlag>();
  registry->running.emplace(scan_id, flag);
  status->state = IndexerState::Scanning;
  status->active_scan_id = std::move(scan_id);
  status->pending_changes = 0;
  status->message = std::string(messages::kScanRunning);
  return flag;
}

Status AppState::finish_scan(const std::string& scan_id, ScanEnd end, std::int64_t time) {
  auto registry = KV_TRY(scans.lock());
  // Erased before the status is locked, so a failure there cannot leave an entry that blocks later
  // scans.
  registry->running.erase(scan_id);
  auto status = KV_TRY(indexer_status.lock());
  // The end of a scan that is not the active one must not overwrite the status of another.
  if (!status->active_scan_id || *status->active_scan_id != scan_id) return {};
  status->active_scan_id.reset();
  status->pending_changes = 0;
  status->state = IndexerState::Idle;
  status->message.reset();
  switch (end) {
    case ScanEnd::Completed: break;
    // The only outcome that uses `time`; a Completed scan leaves last_reconciled_at as it was.
    case ScanEnd::Reconciled: status->last_reconciled_at = time; break;
    case ScanEnd::Cancelled: status->message = std::string(messages::kScanCancelledStatus); break;
    case ScanEnd::Failed:
      status->state = IndexerState::Error;
      status->message = std::string(messages::kScanFailedStatus);
      break;
  }
  return {};
}

Result<bool> AppState::request_scan_cancel(const std::string& scan_id) {
  auto registry = KV_TRY(scans.lock());
  auto it = registry->running.find(scan_id);
  if (it == registry->running.end()) return false;
  // This only asks: the entry stays, and is_scan_active remains true, until finish_scan is called.
  it->second->set();
  return true;
}

Status AppState::cancel_all_scans() {
  auto registry = KV_TRY(scans.lock());
  for (auto& [id, flag] : registry->running) flag->set();
  return {};
}

Result<bool> AppState::is_scan_active() {
  auto registry = KV_TRY(scans.lock());
  return !registry->running.empty();
}

Result<IndexerStatus> AppState::indexer_status_snapshot() {
  auto status = KV_TRY(indexer_status.lock());
  return IndexerStatus(*status);
}

Status AppState::set_scan_message(const std::string& scan_id, std::string message) {
  auto status = KV_TRY(indexer_status.lock());
  // A message arriving after its scan has ended is dropped, and the call still succeeds.
  if (status->active_scan_id && *status->active_scan_id == scan_id) status->message = std::move(message);
  return {};
}

Result<IndexerStatus> AppState::set_watcher_status(IndexerState state, std::uint64_t pending,
                                                   std::optional<std::string> message) {
  auto status = KV_TRY(indexer_status.lock());
  if (status->active_scan_id) {
    // During a scan reports add up, while outside one each replaces the last: with 3 pending, a
    // report of 2 gives 5 here and 2 below.
    saturating_add(status->pending_changes, pending);
  } else {
    status->state = state;
    status->pending_changes = pending;
    status->message = std::move(message);
  }
  return IndexerStatus(*status);
}

Result<IndexerStatus> AppState::mark_reconciled(std::int64_t time) {
  auto status = KV_TRY(indexer_status.lock());
  status->pending_changes = 0;
  status->last_reconciled_at = time;
  // A running scan keeps its own state and message; only the count and the time change.
  if (!status->active_scan_id) {
    status->state = IndexerState::Watching;
    status->message.reset();
  }
  return IndexerStatus(*status);
}

Result<ScanHandle> start_scan_job(AppState& state) {
  KV_CHECK(state.ensure_scan_allowed());
  // Drawn before registration, so a failure leaves nothing to undo. Once begin_scan succeeds,
  // finish_scan must be called with this id, or every later scan is refused.
  std::string scan_id = KV_TRY(platform::random_uuid_v4());
  CancelFlagPtr flag = KV_TRY(state.begin_scan(scan_id));
  return ScanHandle{std::move(scan_id), std::move(flag)};
}

Status ensure_no_nul(std::string_view value, std::string_view field) {
  if (value.find('\0') != std::string_view::npos)
    return validation_error(messages::kInvalidValue).with_detail_text("field", field);
  return {};
}

}  // namespace korvane::state
