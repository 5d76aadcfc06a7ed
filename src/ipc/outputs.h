// JSON encoding of the command results: one object per record, members in
// declaration order, null members present, enumerations by their wire text.
#pragma once

#include <string>
#include <vector>

#include "app/app_init.h"
#include "auth/lock.h"
#include "backup/backup_files.h"
#include "backup/library_recovery.h"
#include "backup/restore.h"
#include "db/folder_records.h"
#include "db/item_records.h"
#include "db/library_database.h"
#include "db/tag_records.h"
#include "db/watch_roots.h"
#include "db/work_progress.h"
#include "files/actions.h"
#include "files/organizer_exec.h"
#include "files/organizer_plan.h"
#include "files/thumbnails.h"
#include "app/indexer_status.h"
#include "core/json_writer.h"
#include "records/outputs.h"
#include "records/settings.h"

namespace korvane::ipc {

// The records are the domain's own; their encoders live here.
using namespace korvane::records;

// These declarations must stay above the templates below. A template finds plain functions by
// ordinary lookup where it is defined; the later lookup by argument searches the namespaces of the
// argument types, such as db::queries, and not this one on their account. An overload declared
// further down could be missed for a list element.
void write_json(JsonWriter& w, const db::queries::WatchRoot& root);
// A tag has two forms, and the static type of the value picks between them. A list keeps the form
// of its element type.
void write_json(JsonWriter& w, const db::queries::TagSummary& tag);
void write_json(JsonWriter& w, const db::queries::Tag& tag);
void write_json(JsonWriter& w, const db::folders::VirtualFolder& folder);
void write_json(JsonWriter& w, const db::queries::LibraryItem& item);
void write_json(JsonWriter& w, const db::queries::ItemDetail& item);
void write_json(JsonWriter& w, const Settings& settings);
void write_json(JsonWriter& w, const db::DatabaseStatus& status);
void write_json(JsonWriter& w, const db::queries::LibraryStats& stats);
void write_json(JsonWriter& w, const IndexerStatus& status);
void write_json(JsonWriter& w, const ScanStarted& started);
void write_json(JsonWriter& w, const CancelScanResult& result);
void write_json(JsonWriter& w, const CopyPathPayload& payload);
void write_json(JsonWriter& w, const db::queries::QueryItemsResult& result);
void write_json(JsonWriter& w, const db::queries::RemoveItemsResult& result);
void write_json(JsonWriter& w, const db::queries::DeleteTagResult& result);
void write_json(JsonWriter& w, const db::queries::TagAssignmentResult& result);
void write_json(JsonWriter& w, const db::folders::FolderAssignmentResult& result);
void write_json(JsonWriter& w, const db::folders::DeleteVirtualFolderResult& result);
void write_json(JsonWriter& w, const state::AppStatus& status);
void write_json(JsonWriter& w, const files::RelinkItemResult& result);
void write_json(JsonWriter& w, const files::ItemVisualInfo& visual);
void write_json(JsonWriter& w, const files::OrganizationMove& move);
void write_json(JsonWriter& w, const files::OrganizationPlan& plan);
void write_json(JsonWriter& w, const files::ExecuteOrganizationResult& result);
void write_json(JsonWriter& w, const auth::AuthStatus& status);
void write_json(JsonWriter& w, const backup::BackupInfo& info);
void write_json(JsonWriter& w, const backup::RestoreBackupResult& result);
void write_json(JsonWriter& w, const backup::RecoverLibraryResult& result);
void write_json(JsonWriter& w, const db::WorkProgress& progress);

// Writes one array element per entry, in the vector's order. An empty vector gives an empty array
// and never null, so a reader can loop over the member without a check.
template <class T>
void write_json(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& element : list) write_json(w, element);
  w.end_array();
}

// The whole answer text of a result.
template <class T>
std::string to_json_text(const T& value) {
  // Each call starts with a fresh writer, and the text is taken only after the outermost value is
  // closed. The chosen encoder must therefore write exactly one complete value. A vector is
  // accepted as well, since the list template is declared above.
  JsonWriter w;
  write_json(w, value);
  return w.take();
}

}  // namespace korvane::ipc
