/*
 * Turns indexer, scan and change records into the JSON payloads of the application's events. Each
 * serializer builds its text with its own JsonWriter and shares no state with the others; larger
 * payloads embed the finished text of smaller ones. The key names and enum names written here are
 * what the receiver reads, so changing one changes the event format.
 */
#include "app/events.h"

#include "core/clock.h"
#include "core/json_writer.h"

namespace korvane {

std::string_view scan_phase_name(ScanPhase phase) {
  switch (phase) {
    case ScanPhase::Discovering: return "discovering";
    case ScanPhase::Indexing: return "indexing";
    case ScanPhase::Finalizing: return "finalizing";
    case ScanPhase::Cancelled: return "cancelled";
    case ScanPhase::Completed: return "completed";
  }
  // Reached only by a value that no case names, such as one cast from an integer; the receiver
  // still gets a known phase name.
  return "discovering";
}

std::string_view change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Created: return "created";
    case ChangeKind::Updated: return "updated";
    case ChangeKind::Renamed: return "renamed";
    case ChangeKind::Removed: return "removed";
    case ChangeKind::Reconciled: return "reconciled";
  }
  return "updated";
}

namespace {

// Writes into the object the caller has already open, so the counters lie flat beside scanId and
// are not nested. Progress and summary share it and thus use the same names.
void write_counters(JsonWriter& w, const ScanCounters& c) {
  w.field("discovered", c.discovered)
      .field("processed", c.processed)
      .field("added", c.added)
      .field("duplicates", c.duplicates)
      .field("ignored", c.ignored)
      .field("errors", c.errors);
}

}  // namespace

std::string indexer_status_to_json(const IndexerStatus& s) {
  JsonWriter w;
  w.begin_object()
      .field("state", indexer_state_name(s.state))
      .field("activeScanId", s.active_scan_id)
      .field("pendingChanges", s.pending_changes)
      .field("lastReconciledAt", s.last_reconciled_at)
      .field("message", s.message)
      .end_object();
  return w.take();
}

std::string scan_progress_to_json(const ScanProgress& p) {
  JsonWriter w;
  w.begin_object().field("scanId", p.scan_id).field("phase", scan_phase_name(p.phase));
  write_counters(w, p.counters);
  w.field("currentDisplayName", p.current_display_name).field("canCancel", p.can_cancel).end_object();
  return w.take();
}

std::string scan_summary_to_json(const ScanSummary& s) {
  JsonWriter w;
  w.begin_object().field("scanId", s.scan_id);
  write_counters(w, s.counters);
  // The issues key is written even without issues, as an empty array, so a reader can loop over it
  // without a check.
  w.field("cancelled", s.cancelled).key("issues").begin_array();
  for (const auto& issue : s.issues) {
    w.begin_object()
        .field("code", error_code_name(issue.code))
        .field("displayPath", issue.display_path)
        .field("message", issue.message)
        .end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::string scan_completed_to_json(const ScanSummary& summary) {
  JsonWriter w;
  // The summary is already complete JSON, so it goes in through raw; written as a string field it
  // would arrive as quoted text. The result has the shape {"summary":{...}}.
  w.begin_object().key("summary").raw(scan_summary_to_json(summary)).end_object();
  return w.take();
}

std::string watcher_status_to_json(const IndexerStatus& status) {
  JsonWriter w;
  // Same wrapping as for the completed scan, here under "status".
  w.begin_object().key("status").raw(indexer_status_to_json(status)).end_object();
  return w.take();
}

std::string external_changes_to_json(const ExternalChangesEvent& e) {
  JsonWriter w;
  w.begin_object().field("kind", change_kind_name(e.kind)).key("affectedItemIds").begin_array();
  // Ids are written as numbers in the order given; duplicates are not removed.
  for (std::int64_t id : e.affected_item_ids) w.value(id);
  w.end_array().field("occurredAt", e.occurred_at).end_object();
  return w.take();
}

std::string background_error_to_json(const BackgroundErrorEvent& e) {
  JsonWriter w;
  w.begin_object()
      .field("operation", e.operation)
      .key("error")
      .raw(serialize_app_error(e.error))
      .field("occurredAt", e.occurred_at)
      .end_object();
  return w.take();
}

// The event takes its own copy of the operation name and the error, and occurredAt is the time of
// this call, not of the failure itself. The outcome of emit is discarded, so a caller does not
// learn whether the report was delivered.
void emit_background_error(EventSink& sink, std::string_view operation, const AppError& error) {
  BackgroundErrorEvent event{std::string(operation), error, now_unix_seconds_or_zero()};
  (void)sink.emit(events::kBackgroundError, background_error_to_json(event));
}

}  // namespace korvane
