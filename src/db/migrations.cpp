#include "db/migrations.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <sqlite3.h>
#include <sys/stat.h>

#include "db/database_files.h"
#include "db/id_set.h"
#include "db/library_file.h"
#include "db/library_repair.h"
#include "db/library_schema.h"
#include "db/search_index.h"
#include "db/text_blocks.h"
#include "db/watch_roots.h"
#include "db/work_progress.h"
#include "core/error.h"
#include "platform/durable_files.h"
#include "platform/fs_modes.h"

namespace korvane::db {

namespace {

constexpr std::string_view kStep1 = R"sql(
CREATE TABLE watch_roots (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  normalized_path TEXT NOT NULL UNIQUE,
  recursive INTEGER NOT NULL CHECK (recursive IN (0, 1)),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  created_at INTEGER NOT NULL
);
CREATE TABLE items (
  id INTEGER PRIMARY KEY,
  stable_key TEXT UNIQUE,
  volume_id TEXT,
  file_id TEXT,
  path TEXT NOT NULL,
  normalized_path TEXT NOT NULL UNIQUE,
  parent_path TEXT NOT NULL,
  name TEXT NOT NULL,
  extension TEXT,
  item_kind TEXT NOT NULL CHECK (item_kind IN ('file', 'folder')),
  identity_kind TEXT NOT NULL DEFAULT 'fallback' CHECK (identity_kind IN ('windows', 'fallback')),
  size_bytes INTEGER CHECK (size_bytes IS NULL OR size_bytes >= 0),
  modified_at INTEGER,
  added_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  status TEXT NOT NULL DEFAULT 'available'
    CHECK (status IN ('available', 'missing', 'volume_offline', 'permission_denied')),
  is_favorite INTEGER NOT NULL DEFAULT 0 CHECK (is_favorite IN (0, 1)),
  watch_root_id INTEGER REFERENCES watch_roots(id) ON DELETE SET NULL
);
CREATE TABLE tags (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  normalized_name TEXT NOT NULL UNIQUE,
  color TEXT NOT NULL,
  icon TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE item_tags (
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (item_id, tag_id)
);
CREATE TABLE settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  theme TEXT NOT NULL CHECK (theme IN ('system', 'light', 'dark')),
  language TEXT NOT NULL CHECK (language IN ('fr', 'en')),
  watch_changes INTEGER NOT NULL CHECK (watch_changes IN (0, 1)),
  rescan_on_startup INTEGER NOT NULL CHECK (rescan_on_startup IN (0, 1)),
  include_hidden_files INTEGER NOT NULL CHECK (include_hidden_files IN (0, 1)),
  include_system_files INTEGER NOT NULL CHECK (include_system_files IN (0, 1)),
  follow_reparse_points INTEGER NOT NULL CHECK (follow_reparse_points IN (0, 1)),
  open_on_double_click INTEGER NOT NULL CHECK (open_on_double_click IN (0, 1)),
  confirm_before_remove INTEGER NOT NULL CHECK (confirm_before_remove IN (0, 1)),
  updated_at INTEGER
);
INSERT INTO settings (id, theme, language, watch_changes, rescan_on_startup, include_hidden_files,
  include_system_files, follow_reparse_points, open_on_double_click, confirm_before_remove, updated_at)
VALUES (1, 'system', 'fr', 1, 1, 0, 0, 0, 1, 1, NULL);
CREATE INDEX idx_items_name ON items(name COLLATE NOCASE, id);
CREATE INDEX idx_items_extension ON items(extension, id);
CREATE INDEX idx_items_status ON items(status, id);
CREATE INDEX idx_items_favorite ON items(is_favorite, id);
CREATE INDEX idx_items_added_at ON items(added_at DESC, id);
CREATE INDEX idx_items_modified_at ON items(modified_at DESC, id);
CREATE INDEX idx_items_watch_root ON items(watch_root_id, id);
CREATE INDEX idx_item_tags_tag ON item_tags(tag_id, item_id);
CREATE INDEX idx_tags_name ON tags(name COLLATE NOCASE, id);
CREATE INDEX idx_watch_roots_enabled ON watch_roots(enabled, id);
)sql";

constexpr std::string_view kStep2 = R"sql(
ALTER TABLE settings ADD COLUMN password_hash TEXT;
ALTER TABLE settings ADD COLUMN password_updated_at INTEGER;
)sql";

constexpr std::string_view kStep3 = R"sql(
CREATE TABLE virtual_folders (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES virtual_folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  normalized_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK (parent_id IS NULL OR parent_id <> id)
);
CREATE TABLE item_virtual_folders (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  folder_id INTEGER NOT NULL REFERENCES virtual_folders(id) ON DELETE CASCADE,
  assigned_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_virtual_folders_root_name ON virtual_folders(normalized_name) WHERE parent_id IS NULL;
CREATE UNIQUE INDEX idx_virtual_folders_child_name ON virtual_folders(parent_id, normalized_name)
  WHERE parent_id IS NOT NULL;
CREATE INDEX idx_virtual_folders_parent ON virtual_folders(parent_id, normalized_name, id);
CREATE INDEX idx_item_virtual_folders_folder ON item_virtual_folders(folder_id, item_id);
)sql";

constexpr std::string_view kStep4 = R"sql(
ALTER TABLE virtual_folders ADD COLUMN color TEXT NOT NULL DEFAULT '#64748b';
)sql";

constexpr std::string_view kStep5 = R"sql(
ALTER TABLE virtual_folders ADD COLUMN is_pinned INTEGER NOT NULL DEFAULT 0 CHECK (is_pinned IN (0, 1));
)sql";

constexpr std::array<std::string_view, 5> kSteps = {kStep1, kStep2, kStep3, kStep4, kStep5};

// Structures derived from `items` and `item_tags` that the queries read
// instead of visiting every row. None of them is part of the schema's
// versions: they are created (or rebuilt when their layout changes) at every
// open, and triggers keep them in step inside the writing statement's own
// transaction, so no writer needs to know about them.
//   idx_items_parent_path    the children of a folder
//   idx_items_large_files    the few files of 1 GiB or more
//   idx_items_folder_extension  the few folders with an extension, so that the
//                            files of an extension are counted from the
//                            extension index alone
//   idx_items_size           the size order, walked by the item list
//   idx_items_unavailable_path  the few rows not available, by key: what a
//                            folder back in view brings back, found without
//                            visiting every row below it
//   idx_items_added_id       the added-time order, ties by id, read both
//                            ways: the schema's index sorts the ties the
//                            other way, so a page sorted every item of its
//                            added second (a first scan adds thousands in
//                            one). Scans append to it, which stays cheap.
// One index on sizes, beside the schema's one on times: a scan inserts into
// such indexes at random places, and both orders of each served by separate
// indexes made a first scan several times slower. One on the kind led SQLite
// away from walking the name order.
//   item_search              trigrams of the case-folded key and extension,
//                            each followed by two kSearchTextEnd
//   item_chars               the distinct characters of the same texts, one
//                            word each (korvane_search_chars): the matches of
//                            a one-character term as one list of ids
//   derived_state            the layout version and the number of tagged items
//   tagged_item_bits         the ids of the items with a tag link as runs of
//                            bits (IdSet::add_run), a few hundred rows to
//                            read for a million items
//   item_text_blocks         the searchable texts and names in blocks of
//                            consecutive ids, and item_text_pending the
//                            blocks written since (db/text_blocks.h)
constexpr std::int64_t kDerivedVersion = 16;
static_assert(IdSet::kRunIds == 4096, "the tagged_item_bits statements below spell the run size");
static_assert(kBlockShift == 7, "the item_text triggers below spell the block size");

constexpr std::string_view kDerivedObjects[] = {
    "idx_items_parent_path", "idx_items_large_files", "idx_items_folder_extension", "idx_items_size",
    "item_search",           "derived_state",         "tagged_item_bits",           "item_search_pending",
    "item_chars",            "idx_items_added_id",    "item_text_blocks",           "item_text_pending",
    "idx_items_unavailable_path",
};

constexpr std::string_view kDropDerived = R"sql(
DROP TRIGGER IF EXISTS main.item_search_insert;
DROP TRIGGER IF EXISTS main.item_search_delete;
DROP TRIGGER IF EXISTS main.item_search_update;
DROP TRIGGER IF EXISTS main.item_tags_count_insert;
DROP TRIGGER IF EXISTS main.item_tags_count_delete;
DROP TRIGGER IF EXISTS main.item_tags_count_update;
DROP TRIGGER IF EXISTS main.item_search_defer_insert;
DROP TRIGGER IF EXISTS main.item_search_defer_delete;
DROP TRIGGER IF EXISTS main.item_search_defer_update;
DROP TRIGGER IF EXISTS main.item_text_insert;
DROP TRIGGER IF EXISTS main.item_text_delete;
DROP TRIGGER IF EXISTS main.item_text_update;
DROP TABLE IF EXISTS item_text_blocks;
DROP TABLE IF EXISTS item_text_pending;
DROP TABLE IF EXISTS item_search_pending;
DROP TABLE IF EXISTS item_search;
DROP TABLE IF EXISTS item_chars;
DROP TABLE IF EXISTS derived_state;
DROP TABLE IF EXISTS tagged_items;
DROP TABLE IF EXISTS tagged_item_bits;
DROP INDEX IF EXISTS idx_items_parent_path;
DROP INDEX IF EXISTS idx_items_size_asc;
DROP INDEX IF EXISTS idx_items_size_desc;
DROP INDEX IF EXISTS idx_items_modified_asc;
DROP INDEX IF EXISTS idx_items_modified_desc;
DROP INDEX IF EXISTS idx_items_kind_size;
DROP INDEX IF EXISTS idx_items_kind_extension;
DROP INDEX IF EXISTS idx_items_large_files;
DROP INDEX IF EXISTS idx_items_folder_extension;
DROP INDEX IF EXISTS idx_items_size;
DROP INDEX IF EXISTS idx_items_added_id;
DROP INDEX IF EXISTS idx_items_unavailable_path;
)sql";

// The search index holds no copy of the texts (content=''): a row is removed
// by repeating the values it was added with, which the triggers recompute
// from the old row. FTS5 writes out the terms it holds in memory as a new
// segment each time they pass `hashsize` (1 MB by default), then merges the
// segments: a bulk pass over a million paths wrote hundreds of them. 16 MB
// is only ever held by such a pass (a scan's batch); a row written alone
// holds a few bytes. The rebuild's own pass holds more (kRebuildHashSizes)
// and leaves these behind it.
// The items go in after this text runs (index_items_above).
constexpr std::string_view kCreateDerived = R"sql(
CREATE INDEX idx_items_parent_path ON items(parent_path);
CREATE INDEX idx_items_large_files ON items(id) WHERE item_kind = 'file' AND size_bytes >= 1073741824;
CREATE INDEX idx_items_folder_extension ON items(extension) WHERE item_kind = 'folder';
CREATE INDEX idx_items_size ON items(size_bytes, id);
CREATE INDEX idx_items_added_id ON items(added_at, id);
CREATE INDEX idx_items_unavailable_path ON items(normalized_path) WHERE status <> 'available';
CREATE VIRTUAL TABLE item_search USING fts5(
  path, extension, content='', columnsize=0, tokenize='trigram case_sensitive 1');
CREATE VIRTUAL TABLE item_chars USING fts5(chars, content='', columnsize=0, detail=none, tokenize='ascii');
CREATE TABLE derived_state (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE tagged_item_bits (run INTEGER PRIMARY KEY, bits BLOB NOT NULL);
CREATE TABLE item_text_blocks (block INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE item_text_pending (block INTEGER PRIMARY KEY);
CREATE TABLE item_search_pending (
  id INTEGER PRIMARY KEY,
  indexed INTEGER NOT NULL,  -- 1: the indexes hold the id with the texts below
  path TEXT,
  extension TEXT,
  chars TEXT
);
INSERT INTO tagged_item_bits (run, bits)
  SELECT item_id / 4096, korvane_id_bits(item_id) FROM (SELECT DISTINCT item_id FROM item_tags) GROUP BY item_id / 4096;
INSERT INTO derived_state (key, value)
  SELECT 'tagged_items', COUNT(*) FROM (SELECT DISTINCT item_id FROM item_tags) t
  WHERE EXISTS (SELECT 1 FROM items i WHERE i.id = t.item_id);
)sql";

// The rebuild fills both indexes from every row in one pass each. Held in
// memory up to these sizes, a million paths go out as one or two segments of
// the search index; at the standing 16 MB they left seven to twelve, after
// FTS5 had merged the earlier ones again and again, a third of the pass. The
// settings the library keeps for its later writes are the standing ones.
constexpr std::string_view kRebuildHashSizes = R"sql(
INSERT INTO item_search(item_search, rank) VALUES ('hashsize', 134217728);
INSERT INTO item_chars(item_chars, rank) VALUES ('hashsize', 33554432);
)sql";
constexpr std::string_view kStandingHashSizes = R"sql(
INSERT INTO item_search(item_search, rank) VALUES ('hashsize', 16777216);
INSERT INTO item_chars(item_chars, rank) VALUES ('hashsize', 8388608);
)sql";

// The triggers that keep the derived structures in step. Each connection that
// writes creates its own, as temporary triggers: a library file holds no
// behaviour of its own. The search and character indexes are written through
// korvane_search_write (see db/library_functions.h).
constexpr std::string_view kCreateDerivedTriggers = R"sql(
CREATE TEMP TRIGGER IF NOT EXISTS item_search_insert AFTER INSERT ON main.items WHEN NOT korvane_search_deferred() BEGIN
  SELECT korvane_search_write(0, NEW.id, korvane_search_text(NEW.normalized_path), korvane_search_text(NEW.extension)),
         korvane_search_write(2, NEW.id, korvane_search_chars(NEW.normalized_path, NEW.extension));
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_search_delete AFTER DELETE ON main.items WHEN NOT korvane_search_deferred() BEGIN
  SELECT korvane_search_write(1, OLD.id, korvane_search_text(OLD.normalized_path), korvane_search_text(OLD.extension)),
         korvane_search_write(3, OLD.id, korvane_search_chars(OLD.normalized_path, OLD.extension));
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_search_update AFTER UPDATE OF id, normalized_path, extension ON main.items
  WHEN NOT korvane_search_deferred()
    AND (OLD.id <> NEW.id OR OLD.normalized_path IS NOT NEW.normalized_path OR OLD.extension IS NOT NEW.extension)
BEGIN
  SELECT korvane_search_write(1, OLD.id, korvane_search_text(OLD.normalized_path), korvane_search_text(OLD.extension));
  SELECT korvane_search_write(0, NEW.id, korvane_search_text(NEW.normalized_path), korvane_search_text(NEW.extension));
  SELECT korvane_search_write(3, OLD.id, korvane_search_chars(OLD.normalized_path, OLD.extension));
  SELECT korvane_search_write(2, NEW.id, korvane_search_chars(NEW.normalized_path, NEW.extension));
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_search_defer_insert AFTER INSERT ON main.items WHEN korvane_search_notes(NEW.id) BEGIN
  INSERT OR IGNORE INTO item_search_pending(id, indexed) VALUES (NEW.id, 0);
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_search_defer_delete AFTER DELETE ON main.items WHEN korvane_search_notes(OLD.id) BEGIN
  INSERT OR IGNORE INTO item_search_pending(id, indexed, path, extension, chars)
    VALUES (OLD.id, 1, korvane_search_text(OLD.normalized_path), korvane_search_text(OLD.extension),
            korvane_search_chars(OLD.normalized_path, OLD.extension));
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_search_defer_update AFTER UPDATE OF id, normalized_path, extension ON main.items
  WHEN korvane_search_deferred()
    AND (OLD.id <> NEW.id OR OLD.normalized_path IS NOT NEW.normalized_path OR OLD.extension IS NOT NEW.extension)
BEGIN
  INSERT OR IGNORE INTO item_search_pending(id, indexed, path, extension, chars)
    SELECT OLD.id, 1, korvane_search_text(OLD.normalized_path), korvane_search_text(OLD.extension),
           korvane_search_chars(OLD.normalized_path, OLD.extension)
    WHERE korvane_search_notes(OLD.id);
  INSERT OR IGNORE INTO item_search_pending(id, indexed) SELECT NEW.id, 0 WHERE korvane_search_notes(NEW.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_text_insert AFTER INSERT ON main.items
  WHEN NOT korvane_search_deferred() OR korvane_search_notes(NEW.id)
BEGIN
  INSERT OR IGNORE INTO item_text_pending (block) VALUES (NEW.id >> 7);
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_text_delete AFTER DELETE ON main.items
  WHEN NOT korvane_search_deferred() OR korvane_search_notes(OLD.id)
BEGIN
  INSERT OR IGNORE INTO item_text_pending (block) VALUES (OLD.id >> 7);
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_text_update AFTER UPDATE OF id, normalized_path, extension, name ON main.items
  WHEN OLD.id <> NEW.id OR OLD.normalized_path IS NOT NEW.normalized_path OR OLD.extension IS NOT NEW.extension
    OR OLD.name IS NOT NEW.name
BEGIN
  INSERT OR IGNORE INTO item_text_pending (block) VALUES (OLD.id >> 7), (NEW.id >> 7);
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_tags_count_insert AFTER INSERT ON main.item_tags
  WHEN NOT EXISTS (SELECT 1 FROM item_tags o WHERE o.item_id = NEW.item_id AND o.rowid <> NEW.rowid)
BEGIN
  UPDATE derived_state SET value = value + 1 WHERE key = 'tagged_items';
  INSERT OR IGNORE INTO tagged_item_bits (run, bits) VALUES (NEW.item_id / 4096, x'');
  UPDATE tagged_item_bits SET bits = korvane_id_bits_with(bits, NEW.item_id, 1) WHERE run = NEW.item_id / 4096;
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_tags_count_delete AFTER DELETE ON main.item_tags
  WHEN NOT EXISTS (SELECT 1 FROM item_tags o WHERE o.item_id = OLD.item_id)
BEGIN
  UPDATE derived_state SET value = value - 1 WHERE key = 'tagged_items';
  UPDATE tagged_item_bits SET bits = korvane_id_bits_with(bits, OLD.item_id, 0) WHERE run = OLD.item_id / 4096;
END;
CREATE TEMP TRIGGER IF NOT EXISTS item_tags_count_update AFTER UPDATE OF item_id ON main.item_tags WHEN OLD.item_id <> NEW.item_id BEGIN
  UPDATE derived_state SET value = value - 1
    WHERE key = 'tagged_items' AND NOT EXISTS (SELECT 1 FROM item_tags o WHERE o.item_id = OLD.item_id);
  UPDATE derived_state SET value = value + 1
    WHERE key = 'tagged_items'
      AND NOT EXISTS (SELECT 1 FROM item_tags o WHERE o.item_id = NEW.item_id AND o.rowid <> NEW.rowid);
  UPDATE tagged_item_bits SET bits = korvane_id_bits_with(bits, OLD.item_id, 0)
    WHERE run = OLD.item_id / 4096 AND NOT EXISTS (SELECT 1 FROM item_tags o WHERE o.item_id = OLD.item_id);
  INSERT OR IGNORE INTO tagged_item_bits (run, bits) VALUES (NEW.item_id / 4096, x'');
  UPDATE tagged_item_bits SET bits = korvane_id_bits_with(bits, NEW.item_id, 1) WHERE run = NEW.item_id / 4096;
END;
)sql";

// Whether every derived structure is there in the current layout.
Result<bool> derived_structures_current(Connection& connection) {
  std::string sql = "SELECT COUNT(*) FROM sqlite_master WHERE name IN (";
  for (std::size_t k = 0; k < std::size(kDerivedObjects); ++k) sql += k == 0 ? "?" : ", ?";
  sql += ")";
  auto present = KV_TRY(connection.prepare_uncached(sql));
  int index = 0;
  for (auto name : kDerivedObjects) present.bind(++index, name);
  KV_CHECK(present.step_row());
  if (KV_TRY(present.int64(0)) != static_cast<std::int64_t>(std::size(kDerivedObjects))) return false;
  auto version = KV_TRY(connection.prepare_uncached("SELECT value FROM derived_state WHERE key = 'version'"));
  if (!KV_TRY(version.step())) return false;
  return KV_TRY(version.int64(0)) == kDerivedVersion;
}

AppError migration_failed() { return new_app_error(ErrorCode::MigrationFailed, korvane::messages::kMigrationFailed, false); }

Status run_step(Connection& connection, std::size_t step) {
  auto transaction = KV_TRY(Transaction::begin(connection));
  auto body = [&]() -> DbStatus {
    KV_CHECK(connection.exec(kSteps[step - 1]));
    if (step == 1) KV_CHECK(connection.exec("PRAGMA application_id = " + std::to_string(kApplicationId)));
    KV_CHECK(connection.exec("PRAGMA user_version = " + std::to_string(step)));
    return transaction.commit();
  };
  if (!body()) return migration_failed();
  return {};
}

}  // namespace

Status check_identifier_and_version(Connection& connection) {
  const std::int64_t application_id = KV_TRY(read_pragma_int(connection, "application_id"));
  if (application_id != 0 && application_id != kApplicationId)
    return new_app_error(ErrorCode::MigrationFailed, messages::kNotALibrary, false);
  const std::int64_t version = KV_TRY(read_pragma_int(connection, "user_version"));
  if (version < 0 || version >= (std::int64_t{1} << 32))
    return new_app_error(ErrorCode::MigrationFailed, messages::kVersionDamaged, false)
        .with_detail_text("field", "user_version");
  if (version > kSchemaVersion)
    return migration_failed()
        .with_detail_number("databaseVersion", version)
        .with_detail_number("supportedVersion", kSchemaVersion);
  return {};
}

Result<MigrationOutcome> run_migrations(Connection& connection) {
  KV_CHECK(check_identifier_and_version(connection));
  const std::int64_t version = KV_TRY(read_pragma_int(connection, "user_version"));
  for (std::int64_t step = version + 1; step <= kSchemaVersion; ++step)
    KV_CHECK(run_step(connection, static_cast<std::size_t>(step)));
  return MigrationOutcome{version, kSchemaVersion};
}

Status build_schema_version(Connection& connection, std::int64_t version) {
  if (version < 1 || version > kSchemaVersion) return migration_failed();
  for (std::int64_t step = 1; step <= version; ++step) KV_CHECK(run_step(connection, static_cast<std::size_t>(step)));
  return {};
}

DbStatus drop_derived_objects(Connection& connection) {
  return drop_allowing_damage(connection, kDropDerived, {"item_search", "item_chars"});
}

// SQLite's progress checks a rebuild makes, per thousand items (generated
// libraries of 200,000 items).
constexpr std::int64_t kRebuildTicksPerThousandItems = 28;

Status rebuild_derived_structures(Connection& connection) {
  // Every index and search index made again from the rows: sorted and
  // written once each, instead of spilled page by page into the journal.
  const BulkCache cache = KV_TRY(BulkCache::begin(connection));
  auto transaction = KV_TRY(Transaction::begin(connection));
  const WorkPart rebuilding(WorkPhase::Rebuilding, 0, 1000);
  std::optional<WorkTicks> ticks;
  if (reporting_work()) {
    // Most of it runs in a few statements over every row: it moves with
    // their progress checks.
    auto largest = KV_TRY(connection.prepare_uncached("SELECT COALESCE(MAX(id), 0) FROM items"));
    KV_CHECK(largest.step_row());
    ticks.emplace(KV_TRY(largest.int64(0)) * kRebuildTicksPerThousandItems / 1000);
  }
  auto body = [&]() -> DbStatus {
    {
      // The plain indexes and the counters; the search indexes take the rest.
      const WorkPart indexes(0, 250);
      KV_CHECK(drop_derived_objects(connection));
      KV_CHECK(connection.exec(kCreateDerived));
      KV_CHECK(connection.exec(kCreateDerivedTriggers));
    }
    {
      const WorkPart search(250, 1000);
      KV_CHECK(connection.exec(kRebuildHashSizes));
      KV_CHECK(index_items_above(connection, 0));
      KV_CHECK(connection.exec(kStandingHashSizes));
    }
    KV_CHECK(connection.exec("INSERT INTO derived_state (key, value) VALUES ('version', " +
                             std::to_string(kDerivedVersion) + ")"));
    return transaction.commit();
  };
  if (auto done = body(); !done) return map_sqlite_error(done.error());
  return {};
}

Status ensure_derived_structures(Connection& connection) {
  if (!KV_TRY(derived_structures_current(connection))) {
    // Every library after an update of the program: minutes at a million items.
    const WorkScope upgrade(LibraryWork::Upgrade);
    return rebuild_derived_structures(connection);
  }
  KV_CHECK(connection.exec(kCreateDerivedTriggers));
  // The text blocks that writers outside the batches left pending.
  auto transaction = KV_TRY(Transaction::begin(connection));
  auto largest = KV_TRY(connection.prepare_uncached("SELECT COALESCE(MAX(id), 0) FROM items"));
  KV_CHECK(largest.step_row());
  KV_CHECK(rebuild_text_blocks(connection, KV_TRY(largest.int64(0))));
  KV_CHECK(transaction.commit());
  return {};
}

}  // namespace korvane::db
