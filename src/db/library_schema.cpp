#include "db/library_schema.h"

#include <map>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "db/library_file.h"
#include "db/migrations.h"

namespace korvane::db {

namespace {

struct SchemaObject {
  std::string type;
  std::string table;
  std::optional<std::string> sql;
  bool operator==(const SchemaObject&) const = default;
};
using SchemaMap = std::map<std::string, SchemaObject>;

struct Reference {
  SchemaMap schema;   // the versioned tables and indexes
  SchemaMap derived;  // what the derived structures add
};

// Names and definitions as stored, whatever their bytes.
std::optional<std::string> raw_text(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

DbResult<SchemaMap> read_schema(Connection& connection) {
  auto statement = KV_TRY(connection.prepare_uncached("SELECT type, name, tbl_name, sql FROM main.sqlite_master"));
  SchemaMap objects;
  while (KV_TRY(statement.step())) {
    std::string name = raw_text(statement.raw(), 1).value_or("");
    objects[std::move(name)] = SchemaObject{raw_text(statement.raw(), 0).value_or(""),
                                            raw_text(statement.raw(), 2).value_or(""), raw_text(statement.raw(), 3)};
  }
  return objects;
}

// The schema this program builds, read back from a fresh database.
std::optional<Reference> build_reference() {
  auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return std::nullopt;
  Connection& connection = *opened;
  if (!run_migrations(connection)) return std::nullopt;
  auto schema = read_schema(connection);
  if (!schema || !rebuild_derived_structures(connection)) return std::nullopt;
  auto everything = read_schema(connection);
  if (!everything) return std::nullopt;
  Reference reference;
  reference.schema = std::move(*schema);
  for (auto& [name, object] : *everything) {
    if (!reference.schema.contains(name)) reference.derived.emplace(name, object);
  }
  return reference;
}

const std::optional<Reference>& reference() {
  static const std::optional<Reference> built = build_reference();
  return built;
}

// The program's tables and indexes at each schema version, index 0 for version 1.
const std::vector<std::optional<SchemaMap>>& versioned_references() {
  static const std::vector<std::optional<SchemaMap>> built = [] {
    std::vector<std::optional<SchemaMap>> all;
    for (std::int64_t version = 1; version <= kSchemaVersion; ++version) {
      auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      std::optional<SchemaMap> schema;
      if (opened && build_schema_version(*opened, version)) {
        if (auto read = read_schema(*opened)) schema = std::move(*read);
      }
      all.push_back(std::move(schema));
    }
    return all;
  }();
  return built;
}

Result<const SchemaMap*> versioned_reference(std::int64_t version) {
  const auto& all = versioned_references();
  if (version < 1 || version > static_cast<std::int64_t>(all.size()) || !all[version - 1])
    return map_sqlite_code(SQLITE_ERROR);
  return &*all[version - 1];
}

std::string quoted(std::string_view name) { return "main." + quoted_identifier(name); }

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

// SQLite's guard against SQL that edits the schema's text, lifted while the
// program itself removes what no SQL could otherwise remove.
class SchemaRepair {
 public:
  explicit SchemaRepair(Connection& connection) : db_(connection.raw()) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  }
  ~SchemaRepair() { sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); }
  SchemaRepair(const SchemaRepair&) = delete;
  SchemaRepair& operator=(const SchemaRepair&) = delete;

 private:
  sqlite3* db_;
};

// Foreign keys off for the length of a sweep: dropping a table deletes its
// rows first, which could otherwise fail on another dropped table's keys.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(Connection& connection) : connection_(connection) {
    (void)connection_.exec("PRAGMA foreign_keys = 0");
  }
  ~ForeignKeysOff() { (void)connection_.exec("PRAGMA foreign_keys = 1"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  Connection& connection_;
};

// Removes a virtual table's schema entry without asking its module, which
// may be unknown or run code of its own. The entry owns no pages; its tables,
// if any, are left as ordinary tables.
DbStatus remove_virtual_table_entry(Connection& connection, std::string_view name) {
  SchemaRepair repair(connection);
  KV_CHECK(connection.exec("PRAGMA writable_schema = ON"));
  DbStatus removed = [&]() -> DbStatus {
    auto remove = KV_TRY(connection.prepare_uncached(
        "DELETE FROM main.sqlite_master WHERE type = 'table' AND name = ?1 AND rootpage = 0 "
        "AND sql LIKE 'CREATE VIRTUAL TABLE%'"));
    return remove.bind(1, name).run();
  }();
  // Read again at once: the connection must not go on with the entry it had.
  DbStatus reset = connection.exec("PRAGMA writable_schema = RESET");
  if (!removed) return removed;
  return reset;
}

struct Sweep {
  std::vector<std::string> triggers, views, virtual_tables, tables, indexes;
  std::vector<std::string> recreate;  // the program's indexes, from their definition
  bool derived_stale = false;
};

DbStatus run_sweep(Connection& connection, const Reference& reference, const Sweep& sweep) {
  SchemaRepair repair(connection);
  for (const auto& name : sweep.triggers) KV_CHECK(connection.exec("DROP TRIGGER IF EXISTS " + quoted(name)));
  for (const auto& name : sweep.views) KV_CHECK(connection.exec("DROP VIEW IF EXISTS " + quoted(name)));
  for (const auto& name : sweep.virtual_tables) KV_CHECK(remove_virtual_table_entry(connection, name));
  for (const auto& name : sweep.tables) KV_CHECK(connection.exec("DROP TABLE IF EXISTS " + quoted(name)));
  for (const auto& name : sweep.indexes) KV_CHECK(connection.exec("DROP INDEX IF EXISTS " + quoted(name)));
  for (const auto& name : sweep.recreate) {
    KV_CHECK(connection.exec("DROP INDEX IF EXISTS " + quoted(name)));
    KV_CHECK(connection.exec(*reference.schema.at(name).sql));
  }
  if (sweep.derived_stale) KV_CHECK(drop_derived_objects(connection));
  return {};
}

// Files an object that is not the program's own into the sweep; false for
// one no statement can remove safely (an internal object of SQLite's).
bool sweep_foreign_object(const std::string& name, const SchemaObject& object, Sweep& sweep) {
  if (object.type == "trigger") {
    sweep.triggers.push_back(name);
  } else if (object.type == "view") {
    sweep.views.push_back(name);
  } else if (name.starts_with("sqlite_")) {
    return false;
  } else if (object.type == "table") {
    if (starts_with(object.sql, "CREATE VIRTUAL TABLE")) sweep.virtual_tables.push_back(name);
    sweep.tables.push_back(name);
  } else if (object.type == "index") {
    sweep.indexes.push_back(name);
  } else {
    return false;
  }
  return true;
}

// What leaves a backup at `version` with only the program's tables and
// indexes of that version; nullopt when one of its tables differs or is
// missing. Read from the schema's text: nothing of the file runs.
Result<std::optional<Sweep>> plan_backup_sweep(Connection& connection, std::int64_t version) {
  const SchemaMap& own = *KV_TRY(versioned_reference(version));
  const SchemaMap found = KV_TRY(read_schema(connection));
  Sweep sweep;
  for (const auto& [name, object] : found) {
    if (object.type == "trigger" || object.type == "view") {
      sweep_foreign_object(name, object, sweep);
    } else if (auto ours = own.find(name); ours != own.end()) {
      if (object == ours->second) continue;
      // Ours again once the upgrade has put the schema's indexes back.
      if (object.type != "index" || ours->second.type != "index") return std::optional<Sweep>();
      sweep.indexes.push_back(name);
    } else if (name.starts_with("sqlite_autoindex_") || name == "sqlite_sequence") {
      // Goes with its table.
    } else if (name.starts_with("sqlite_stat")) {
      sweep.tables.push_back(name);
    } else if (!sweep_foreign_object(name, object, sweep)) {
      return std::optional<Sweep>();
    }
  }
  for (const auto& [name, object] : own) {
    if (object.type == "table" && !found.contains(name)) return std::optional<Sweep>();
  }
  return std::optional<Sweep>(std::move(sweep));
}

}  // namespace

Result<SchemaVerdict> judge_backup_schema(Connection& connection, std::int64_t version) {
  const std::optional<Sweep> sweep = KV_TRY(plan_backup_sweep(connection, version));
  return sweep ? SchemaVerdict::Accepted : SchemaVerdict::Refused;
}

Result<SchemaVerdict> strip_backup_schema(Connection& connection, std::int64_t version) {
  const std::optional<Sweep> planned = KV_TRY(plan_backup_sweep(connection, version));
  if (!planned) return SchemaVerdict::Refused;
  const Sweep& sweep = *planned;
  if (sweep.triggers.empty() && sweep.views.empty() && sweep.tables.empty() && sweep.indexes.empty())
    return SchemaVerdict::Accepted;
  const Reference unused;
  ForeignKeysOff keys(connection);
  auto transaction = KV_TRY(Transaction::begin(connection));
  auto swept = run_sweep(connection, unused, sweep);
  if (swept) swept = transaction.commit();
  if (!swept) return map_sqlite_error(swept.error());
  return SchemaVerdict::Accepted;
}

Result<std::int64_t> count_program_rows(Connection& connection, std::int64_t version) {
  const SchemaMap* own = KV_TRY(versioned_reference(version));
  std::int64_t rows = 0;
  for (const auto& [name, object] : *own) {
    if (object.type != "table" || name.starts_with("sqlite_")) continue;
    auto count = KV_TRY(connection.prepare_uncached("SELECT COUNT(*) FROM " + quoted(name)));
    KV_CHECK(count.step_row());
    rows += KV_TRY(count.int64(0));
  }
  return rows;
}

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

Result<std::vector<ProgramObject>> program_objects(std::int64_t version) {
  const SchemaMap* own = KV_TRY(versioned_reference(version));
  std::vector<ProgramObject> objects;
  objects.push_back({"table", std::string(kIdentityTable), std::string(kIdentityDefinition)});
  for (const auto& [name, object] : *own) {
    // An index without a definition is made by its table's own.
    if ((object.type == "table" || object.type == "index") && object.sql) objects.push_back({object.type, name, *object.sql});
  }
  return objects;
}

Result<SchemaVerdict> accept_library_schema(Connection& connection, SchemaOrigin origin) {
  const auto& built = reference();
  if (!built) return map_sqlite_code(SQLITE_ERROR);
  const Reference& reference = *built;
  const SchemaMap found = KV_TRY(read_schema(connection));

  Sweep sweep;
  sweep.derived_stale = origin == SchemaOrigin::Backup;
  for (const auto& [name, object] : found) {
    if (object.type == "trigger" || object.type == "view") {
      sweep_foreign_object(name, object, sweep);
    } else if (auto own = reference.schema.find(name); own != reference.schema.end()) {
      if (object == own->second) continue;
      if (object.type != "index" || own->second.type != "index" || !own->second.sql) return SchemaVerdict::Refused;
      sweep.recreate.push_back(name);
    } else if (auto derived = reference.derived.find(name); derived != reference.derived.end()) {
      if (object != derived->second) sweep.derived_stale = true;
    } else if (name == kIdentityTable) {
      // Made again, with a fresh id, when it is not exactly ours.
      if (object.type != "table" || object.sql != kIdentityDefinition) sweep.tables.push_back(name);
    } else if (name.starts_with("sqlite_autoindex_")) {
      // Goes with its table, which is foreign (a program table holding one
      // more would differ from ours).
    } else if (name == "sqlite_sequence") {
      // Emptied with the table that used it; SQLite keeps it.
    } else if (name.starts_with("sqlite_stat")) {
      // The planner's statistics: rebuilt by the index rebuild, never taken
      // from someone else's file.
      if (origin == SchemaOrigin::Backup) sweep.tables.push_back(name);
    } else if (!sweep_foreign_object(name, object, sweep)) {
      return SchemaVerdict::Refused;
    }
  }
  for (const auto& [name, object] : reference.schema) {
    if (found.contains(name)) continue;
    if (object.type != "index" || !object.sql) return SchemaVerdict::Refused;
    sweep.recreate.push_back(name);
  }
  for (const auto& [name, object] : reference.derived) {
    if (!found.contains(name)) sweep.derived_stale = true;
  }
  if (sweep.triggers.empty() && sweep.views.empty() && sweep.tables.empty() && sweep.indexes.empty() &&
      sweep.recreate.empty() && !sweep.derived_stale)
    return SchemaVerdict::Accepted;

  ForeignKeysOff keys(connection);
  auto transaction = KV_TRY(Transaction::begin(connection));
  auto swept = run_sweep(connection, reference, sweep);
  if (swept) swept = transaction.commit();
  if (!swept) return map_sqlite_error(swept.error());
  return SchemaVerdict::Accepted;
}

DbStatus drop_allowing_damage(Connection& connection, std::string_view drop_sql,
                              std::initializer_list<std::string_view> search_tables) {
  if (connection.exec(drop_sql)) return {};
  // A search index whose pages are damaged may not open even to be dropped:
  // its entry goes without its module, then its tables as ordinary ones.
  for (std::string_view table : search_tables) {
    if (connection.exec("DROP TABLE IF EXISTS " + quoted(table))) continue;
    KV_CHECK(remove_virtual_table_entry(connection, table));
    SchemaRepair repair(connection);
    for (std::string_view suffix : {"_data", "_idx", "_config", "_content", "_docsize"})
      KV_CHECK(connection.exec("DROP TABLE IF EXISTS " + quoted(std::string(table) + std::string(suffix))));
  }
  return connection.exec(drop_sql);
}

Result<bool> remove_unreadable_rows(Connection& connection) {
  const int registered = sqlite3_create_function_v2(
      connection.raw(), "korvane_readable_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
      [](sqlite3_context* context, int, sqlite3_value** values) {
        bool readable = true;
        switch (sqlite3_value_type(values[0])) {
          case SQLITE_NULL: break;
          case SQLITE_TEXT: {
            const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
            const int size = sqlite3_value_bytes(values[0]);
            readable = is_valid_utf8(std::string_view(data == nullptr ? "" : data, static_cast<std::size_t>(size)));
            break;
          }
          default: readable = false;
        }
        sqlite3_result_int(context, readable ? 1 : 0);
      },
      nullptr, nullptr, nullptr);
  if (registered != SQLITE_OK) return map_sqlite_code(registered);

  // Every text column must read as text, every integer column as an integer
  // (or NULL where the schema allows it), as the program's readers require.
  auto texts = [](std::initializer_list<std::string_view> columns) {
    std::string sql;
    for (auto column : columns) sql += " OR NOT korvane_readable_text(" + std::string(column) + ")";
    return sql;
  };
  auto integers = [](std::initializer_list<std::string_view> columns) {
    std::string sql;
    for (auto column : columns) sql += " OR typeof(" + std::string(column) + ") NOT IN ('integer', 'null')";
    return sql;
  };
  const std::string settings_check =
      "SELECT COUNT(*) FROM settings WHERE 0" + texts({"theme", "language", "password_hash"}) +
      integers({"watch_changes", "rescan_on_startup", "include_hidden_files", "include_system_files",
                "follow_reparse_points", "open_on_double_click", "confirm_before_remove", "updated_at",
                "password_updated_at"});
  auto settings = KV_TRY(connection.prepare_uncached(settings_check));
  KV_CHECK(settings.step_row());
  if (KV_TRY(settings.int64(0)) != 0) return false;

  auto transaction = KV_TRY(Transaction::begin(connection));
  auto removed = [&]() -> DbStatus {
    KV_CHECK(connection.exec(
        "DELETE FROM items WHERE 0" +
        texts({"stable_key", "volume_id", "file_id", "path", "normalized_path", "parent_path", "name", "extension",
               "item_kind", "identity_kind", "status"}) +
        integers({"size_bytes", "modified_at", "added_at", "last_seen_at", "is_favorite", "watch_root_id"})));
    KV_CHECK(connection.exec("DELETE FROM watch_roots WHERE 0" + texts({"path", "normalized_path"}) +
                             integers({"recursive", "enabled", "created_at"})));
    KV_CHECK(connection.exec("DELETE FROM tags WHERE 0" + texts({"name", "normalized_name", "color", "icon"}) +
                             integers({"created_at", "updated_at"})));
    KV_CHECK(connection.exec("DELETE FROM virtual_folders WHERE 0" + texts({"name", "normalized_name", "color"}) +
                             integers({"parent_id", "created_at", "updated_at", "is_pinned"})));
    KV_CHECK(connection.exec("DELETE FROM item_tags WHERE 0" + integers({"created_at"})));
    KV_CHECK(connection.exec("DELETE FROM item_virtual_folders WHERE 0" + integers({"assigned_at"})));
    return transaction.commit();
  }();
  if (!removed) return map_sqlite_error(removed.error());
  return true;
}

}  // namespace korvane::db
