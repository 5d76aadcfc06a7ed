/*
 * Turns result records into JSON through overloads of write_json that stream their members into
 * one JsonWriter, in the order the calls stand. For a nested record the outer encoder sets the key
 * and then calls the inner encoder, so each key call must be followed directly by one complete
 * value. Enumerations are sent as text from name functions, and lists go through the vector
 * template of the header, which comes back to these overloads for each element. None of them takes
 * the text out of the writer, so the same encoder serves for a whole answer and for a part of a
 * larger one.
 */
#include "ipc/outputs.h"

#include "db/search.h"
#include "app/events.h"

namespace korvane::ipc {

namespace {

// Fills a key the caller has just set. A tag without an icon gets null, since leaving the value
// out would leave the key without one and break the object.
void write_icon(JsonWriter& w, const std::optional<TagIconName>& icon) {
  if (icon) w.value(as_str(*icon));
  else w.null();
}

// Writes members only; the caller opens and closes the object. That lets the LibraryItem and
// ItemDetail encoders share it and lets the detail append its own members after the tags. A member
// added here appears in both forms.
void write_item_fields(JsonWriter& w, const db::queries::LibraryItem& item) {
  w.field("id", item.id)
      .field("name", item.name)
      .field("extension", item.extension)
      .field("itemKind", db::queries::wire_name(item.item_kind))
      .field("displayPath", item.display_path)
      .field("parentPath", item.parent_path)
      .field("sizeBytes", item.size_bytes)
      .field("modifiedAt", item.modified_at)
      .field("addedAt", item.added_at)
      .field("lastSeenAt", item.last_seen_at)
      .field("status", db::queries::wire_name(item.status))
      .field("isFavorite", item.is_favorite)
      .field("watchRootId", item.watch_root_id)
      .key("tags");
  // Completes the tags key set at the end of the chain. An item without tags gets an empty array,
  // not null.
  write_json(w, item.tags);
}

}  // namespace

// The record's path is sent as displayPath; the other members keep the names of their fields.
void write_json(JsonWriter& w, const db::queries::WatchRoot& root) {
  w.begin_object()
      .field("id", root.id)
      .field("displayPath", root.path)
      .field("recursive", root.recursive)
      .field("enabled", root.enabled)
      .field("createdAt", root.created_at)
      .end_object();
}

// The short form of a tag, without normalized name, count or dates. The chain stops at the icon
// key because write_icon takes the writer itself and returns nothing to chain on.
void write_json(JsonWriter& w, const db::queries::TagSummary& tag) {
  w.begin_object().field("id", tag.id).field("name", tag.name).field("color", tag.color).key("icon");
  write_icon(w, tag.icon);
  w.end_object();
}

void write_json(JsonWriter& w, const db::queries::Tag& tag) {
  w.begin_object()
      .field("id", tag.id)
      .field("name", tag.name)
      .field("normalizedName", tag.normalized_name)
      .field("color", tag.color)
      .key("icon");
  // Must stay directly after the icon key; a field written in between would land where the icon's
  // value belongs.
  write_icon(w, tag.icon);
  w.field("itemCount", tag.item_count).field("createdAt", tag.created_at).field("updatedAt", tag.updated_at);
  w.end_object();
}

void write_json(JsonWriter& w, const db::folders::VirtualFolder& folder) {
  w.begin_object()
      .field("id", folder.id)
      .field("parentId", folder.parent_id)
      .field("name", folder.name)
      .field("normalizedName", folder.normalized_name)
      .field("color", folder.color)
      .field("isPinned", folder.is_pinned)
      .field("itemCount", folder.item_count)
      .field("childCount", folder.child_count)
      .field("createdAt", folder.created_at)
      .field("updatedAt", folder.updated_at)
      .end_object();
}

void write_json(JsonWriter& w, const db::queries::LibraryItem& item) {
  w.begin_object();
  write_item_fields(w, item);
  w.end_object();
}

// For an ItemDetail this overload is a better match than the LibraryItem one, so the two identity
// members are included. The same object passed as a LibraryItem reference would be written without
// them, because the choice is made by static type.
void write_json(JsonWriter& w, const db::queries::ItemDetail& item) {
  w.begin_object();
  write_item_fields(w, item);
  w.field("identityKind", db::queries::wire_name(item.identity_kind))
      .field("hasStableIdentity", item.has_stable_identity)
      .end_object();
}

// The indexing and behavior groups are opened and closed within the one chain. Each inner
// end_object returns to the outer object, so updatedAt stands beside theme and not inside
// behavior; moving an end_object moves the members after it to another level.
void write_json(JsonWriter& w, const Settings& s) {
  w.begin_object()
      .field("theme", theme_name(s.theme))
      .field("language", language_name(s.language))
      .key("indexing")
      .begin_object()
      .field("watchChanges", s.indexing.watch_changes)
      .field("rescanOnStartup", s.indexing.rescan_on_startup)
      .field("includeHiddenFiles", s.indexing.include_hidden_files)
      .field("includeSystemFiles", s.indexing.include_system_files)
      .field("followReparsePoints", s.indexing.follow_reparse_points)
      .end_object()
      .key("behavior")
      .begin_object()
      .field("openOnDoubleClick", s.behavior.open_on_double_click)
      .field("confirmBeforeRemove", s.behavior.confirm_before_remove)
      .end_object()
      .field("updatedAt", s.updated_at)
      .end_object();
}

// Only Ok is sent as "ok". Every other integrity value becomes "recovered", so a new enumerator
// would be sent under that text until the condition here is extended.
void write_json(JsonWriter& w, const db::DatabaseStatus& status) {
  w.begin_object()
      .field("schemaVersion", status.schema_version)
      .field("integrity", status.integrity == db::Integrity::Ok ? "ok" : "recovered")
      .field("recoveredFromBackup", status.recovered_from_backup)
      .end_object();
}

void write_json(JsonWriter& w, const db::queries::LibraryStats& stats) {
  w.begin_object()
      .field("totalItems", stats.total_items)
      .field("untaggedItems", stats.untagged_items)
      .field("favoriteItems", stats.favorite_items)
      .field("missingItems", stats.missing_items)
      .field("totalTags", stats.total_tags)
      .end_object();
}

// The status arrives as finished JSON text, so raw inserts it as it stands. Writing it with value
// would send a quoted string in place of the object.
void write_json(JsonWriter& w, const IndexerStatus& status) { w.raw(indexer_status_to_json(status)); }

void write_json(JsonWriter& w, const ScanStarted& started) {
  w.begin_object().field("scanId", started.scan_id).end_object();
}

void write_json(JsonWriter& w, const CancelScanResult& result) {
  w.begin_object().field("cancellationRequested", result.cancellation_requested).end_object();
}

void write_json(JsonWriter& w, const CopyPathPayload& payload) {
  w.begin_object().field("text", payload.text).end_object();
}

// Fills its keys in three ways: the item list through the vector template, total and nextCursor
// through field, and the parsed search as ready JSON text through raw. The chain is split after
// the items key because write_json returns void.
void write_json(JsonWriter& w, const db::queries::QueryItemsResult& result) {
  w.begin_object().key("items");
  write_json(w, result.items);
  w.field("total", result.total)
      .field("nextCursor", result.next_cursor)
      .key("parsedSearch")
      .raw(db::serialize_parsed_search(result.parsed_search))
      .end_object();
}

void write_json(JsonWriter& w, const db::queries::RemoveItemsResult& result) {
  w.begin_object()
      .field("removedItems", result.removed_items)
      .field("removedAssociations", result.removed_associations)
      .end_object();
}

void write_json(JsonWriter& w, const db::queries::DeleteTagResult& result) {
  w.begin_object()
      .field("deletedTagId", result.deleted_tag_id)
      .field("removedAssociations", result.removed_associations)
      .end_object();
}

void write_json(JsonWriter& w, const db::queries::TagAssignmentResult& result) {
  w.begin_object()
      .field("requestedItems", result.requested_items)
      .field("changedAssociations", result.changed_associations)
      .field("unchangedAssociations", result.unchanged_associations)
      .end_object();
}

void write_json(JsonWriter& w, const db::folders::FolderAssignmentResult& result) {
  w.begin_object()
      .field("requestedItems", result.requested_items)
      .field("changedItems", result.changed_items)
      .field("unchangedItems", result.unchanged_items)
      .end_object();
}

void write_json(JsonWriter& w, const db::folders::DeleteVirtualFolderResult& result) {
  w.begin_object()
      .field("deletedFolders", result.deleted_folders)
      .field("removedAssignments", result.removed_assignments)
      .end_object();
}

// The four nested parts use the encoders of their own records, so each has the same shape here as
// when it is sent alone. A change to one of those encoders changes this answer too.
void write_json(JsonWriter& w, const state::AppStatus& status) {
  w.begin_object()
      .field("isFirstRun", status.is_first_run)
      .field("passwordConfigured", status.password_configured)
      .field("isLocked", status.is_locked)
      .key("database");
  write_json(w, status.database);
  w.key("settings");
  write_json(w, status.settings);
  w.key("stats");
  write_json(w, status.stats);
  w.key("indexerStatus");
  write_json(w, status.indexer_status);
  w.end_object();
}

// The static type of the item field decides whether the short or the detailed item form is nested
// here, so changing that type changes the JSON without an edit in this function.
void write_json(JsonWriter& w, const files::RelinkItemResult& result) {
  w.begin_object().key("item");
  write_json(w, result.item);
  w.field("identityMatched", result.identity_matched).end_object();
}

void write_json(JsonWriter& w, const files::ItemVisualInfo& visual) {
  w.begin_object()
      .field("itemId", visual.item_id)
      .field("dataUrl", visual.data_url)
      .field("kind", files::visual_kind_name(visual.kind))
      .end_object();
}

void write_json(JsonWriter& w, const files::OrganizationMove& move) {
  w.begin_object()
      .field("itemId", move.item_id)
      .field("itemName", move.item_name)
      .field("sourcePath", move.source_path)
      .field("destinationPath", move.destination_path)
      .field("relativeFolder", move.relative_folder)
      .end_object();
}

void write_json(JsonWriter& w, const files::OrganizationPlan& plan) {
  w.begin_object().field("destinationPath", plan.destination_path).key("moves");
  write_json(w, plan.moves);
  w.field("skippedFolders", plan.skipped_folders).field("skippedUnavailable", plan.skipped_unavailable).key("conflicts");
  // The conflicts are plain strings, and the vector template would need a write_json overload for
  // the element type, which the header does not declare for std::string. With no conflicts the
  // loop writes nothing and the member is an empty array.
  w.begin_array();
  for (const std::string& conflict : plan.conflicts) w.value(conflict);
  w.end_array();
  w.end_object();
}

void write_json(JsonWriter& w, const files::ExecuteOrganizationResult& result) {
  w.begin_object()
      .field("movedItems", result.moved_items)
      .field("createdFolders", result.created_folders)
      .end_object();
}

// AppStatus sends these two members under the same names in its own encoder, so a rename here has
// to be repeated there.
void write_json(JsonWriter& w, const auth::AuthStatus& status) {
  w.begin_object()
      .field("passwordConfigured", status.password_configured)
      .field("isLocked", status.is_locked)
      .end_object();
}

void write_json(JsonWriter& w, const backup::BackupInfo& info) {
  w.begin_object()
      .field("path", info.path)
      .field("fileName", info.file_name)
      .field("createdAt", info.created_at)
      .field("sizeBytes", info.size_bytes)
      .field("schemaVersion", info.schema_version)
      .end_object();
}

void write_json(JsonWriter& w, const backup::RestoreBackupResult& result) {
  w.begin_object()
      .field("restored", result.restored)
      .field("safetyBackupPath", result.safety_backup_path)
      .field("restartRequired", result.restart_required)
      .end_object();
}

// Flattens the row counts and the damaged path into one object. Two names do not follow their
// fields: item_tags is sent as tagLinks and lost_item_tags as lostTagLinks.
void write_json(JsonWriter& w, const backup::RecoverLibraryResult& result) {
  w.begin_object()
      .field("items", result.rows.items)
      .field("tags", result.rows.tags)
      .field("tagLinks", result.rows.item_tags)
      .field("placements", result.rows.placements)
      .field("folders", result.rows.folders)
      .field("watchRoots", result.rows.watch_roots)
      .field("lostItems", result.rows.lost_items)
      .field("lostTags", result.rows.lost_tags)
      .field("lostTagLinks", result.rows.lost_item_tags)
      .field("lostPlacements", result.rows.lost_placements)
      .field("lostFolders", result.rows.lost_folders)
      .field("lostWatchRoots", result.rows.lost_watch_roots)
      .field("droppedLinks", result.rows.dropped_links)
      .field("unreadableRanges", result.rows.unreadable_ranges)
      .field("settingsLost", result.rows.settings_lost)
      .field("damagedPath", result.damaged_path)
      .end_object();
}

namespace {

// None has no text and yields an empty optional, which makes the work member null. The return
// after the switch gives the same result for a value outside the enumerators, so an unknown kind
// of work reads as no work.
std::optional<std::string_view> work_name(db::LibraryWork work) {
  switch (work) {
    case db::LibraryWork::None: return std::nullopt;
    case db::LibraryWork::Restore: return "restore";
    case db::LibraryWork::Repair: return "repair";
    case db::LibraryWork::Upgrade: return "upgrade";
  }
  return std::nullopt;
}

// Unlike work_name this always yields a text; a value outside the enumerators reads as
// "preparing".
std::string_view phase_name(db::WorkPhase phase) {
  switch (phase) {
    case db::WorkPhase::Preparing: return "preparing";
    case db::WorkPhase::Copying: return "copying";
    case db::WorkPhase::Rebuilding: return "rebuilding";
    case db::WorkPhase::Checking: return "checking";
    case db::WorkPhase::SafetyCopy: return "safetyCopy";
    case db::WorkPhase::Installing: return "installing";
  }
  return "preparing";
}

}  // namespace

// The phase, done and total members are written even when no work is running. For None the object
// holds a null work beside some phase text, so a reader must look at work before it trusts the
// phase.
void write_json(JsonWriter& w, const db::WorkProgress& progress) {
  w.begin_object()
      .field("work", work_name(progress.work))
      .field("phase", phase_name(progress.phase))
      .field("done", progress.done)
      .field("total", progress.total)
      .end_object();
}

}  // namespace korvane::ipc
