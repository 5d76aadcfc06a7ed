#include "db/library_repair.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <sqlite3.h>
#include <vector>

#include "core/error.h"
#include "db/database_files.h"
#include "db/library_file.h"
#include "db/library_schema.h"
#include "db/migrations.h"
#include "db/work_progress.h"
#include "platform/durable_files.h"
#include "platform/file_bytes.h"

namespace korvane::db {

namespace {

// The judgment's share of a repair, in thousandths: one pass over the rows
// of the four (judgment, copy, rebuild, check).
constexpr int kJudgedShare = 200;

constexpr std::string_view kDamagedSchema = "damaged";

std::string quoted(std::string_view schema, std::string_view name) {
  return std::string(schema) + "." + quoted_identifier(name);
}

// The program's tables the file holds, by name, as the file defines them.
DbResult<std::map<std::string, std::string>> tables_in(Connection& connection, std::string_view schema) {
  auto statement = KV_TRY(connection.prepare_uncached("SELECT name, sql FROM " + std::string(schema) +
                                                      ".sqlite_master WHERE type = 'table' AND sql IS NOT NULL"));
  std::map<std::string, std::string> tables;
  while (KV_TRY(statement.step())) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.raw(), 0));
    const auto* sql = reinterpret_cast<const char*>(sqlite3_column_text(statement.raw(), 1));
    if (name != nullptr && sql != nullptr) tables.emplace(name, sql);
  }
  return tables;
}

// The program's tables of the file's schema version, each exactly as that
// version defines it; nullopt when one differs or a versioned one is missing
// (the identity table may be missing: the open makes it).
Result<std::optional<std::vector<ProgramObject>>> program_tables(Connection& connection, std::string_view schema,
                                                                 std::int64_t version) {
  const std::vector<ProgramObject> objects = KV_TRY(program_objects(version));
  const auto found = KV_TRY(tables_in(connection, schema));
  std::vector<ProgramObject> tables;
  for (const ProgramObject& object : objects) {
    if (object.type != "table") continue;
    auto held = found.find(object.name);
    if (held == found.end()) {
      if (object.name == kIdentityTable) continue;
      return std::optional<std::vector<ProgramObject>>();
    }
    if (held->second != object.sql) {
      if (object.name == kIdentityTable) continue;
      return std::optional<std::vector<ProgramObject>>();
    }
    tables.push_back(object);
  }
  return std::optional<std::vector<ProgramObject>>(std::move(tables));
}

// Every row through the table's own b-tree, every value read out (overflow
// pages included); answers the number of rows.
DbResult<std::int64_t> read_every_row(Connection& connection, std::string_view table) {
  auto statement = KV_TRY(connection.prepare_uncached("SELECT * FROM " + quoted("main", table) + " NOT INDEXED"));
  const int columns = sqlite3_column_count(statement.raw());
  std::int64_t rows = 0;
  while (KV_TRY(statement.step())) {
    for (int column = 0; column < columns; ++column) (void)sqlite3_column_bytes(statement.raw(), column);
    ++rows;
  }
  return rows;
}

// The table's pages as its b-tree walk lists them; false when a page comes
// twice (in this table or an earlier one).
DbResult<bool> add_table_pages(Connection& connection, std::string_view table, std::set<std::int64_t>& pages) {
  auto statement = KV_TRY(connection.prepare_uncached("SELECT pageno FROM dbstat WHERE name = ?1"));
  statement.bind(1, table);
  while (KV_TRY(statement.step())) {
    if (!pages.insert(KV_TRY(statement.int64(0))).second) return false;
  }
  return true;
}

// The check of one table and its indexes, line by line: the full one, or the
// quick one when a damaged index stops the full one.
DbResult<std::vector<std::string>> check_lines(Connection& connection, std::string_view table) {
  DbError failure;
  for (std::string_view pragma : {"integrity_check", "quick_check"}) {
    auto statement =
        connection.prepare_uncached("PRAGMA main." + std::string(pragma) + "(" + quoted_identifier(table) + ")");
    if (!statement) return std::move(statement).error();
    std::vector<std::string> lines;
    auto read = [&]() -> DbStatus {
      while (KV_TRY(statement->step())) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement->raw(), 0));
        std::string_view rest = text == nullptr ? "" : text;
        while (!rest.empty()) {
          const std::size_t end = rest.find('\n');
          lines.emplace_back(rest.substr(0, end));
          rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
      }
      return {};
    }();
    if (read) return lines;
    failure = read.error();
  }
  return failure;
}

std::optional<std::int64_t> first_page_number(std::string_view text) {
  std::string line(text);
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t at = line.find("page "); at != std::string::npos; at = line.find("page ", at + 1)) {
    if (at > 0 && std::isalpha(static_cast<unsigned char>(line[at - 1]))) continue;
    std::size_t digit = at + 5;
    std::int64_t page = 0;
    bool any = false;
    // Page numbers are 32-bit: a longer run of digits is no page number.
    while (digit < line.size() && std::isdigit(static_cast<unsigned char>(line[digit])) && digit < at + 16) {
      page = page * 10 + (line[digit++] - '0');
      any = true;
    }
    if (any) return page;
  }
  return std::nullopt;
}

Result<bool> judge(Connection& connection) {
  const std::int64_t application_id = KV_TRY(read_pragma_int(connection, "application_id"));
  if (application_id != 0 && application_id != kApplicationId) return false;
  const std::int64_t version = KV_TRY(read_pragma_int(connection, "user_version"));
  if (version < 1 || version > kSchemaVersion) return false;
  auto tables = program_tables(connection, "main", version);
  if (!tables || !*tables) return false;
  std::set<std::int64_t> pages;
  // Two passes over the tables: their rows, then their checks.
  const auto steps = 2 * static_cast<std::int64_t>((*tables)->size());
  std::int64_t step = 0;
  for (const ProgramObject& table : **tables) {
    KV_CHECK(read_every_row(connection, table.name));
    if (!KV_TRY(add_table_pages(connection, table.name, pages))) return false;
    report_work(++step, steps);
  }
  const auto is_table_page = [&](std::int64_t page) { return pages.contains(page); };
  for (const ProgramObject& table : **tables) {
    for (const std::string& line : KV_TRY(check_lines(connection, table.name))) {
      if (!check_message_is_derived(line, is_table_page)) return false;
    }
    report_work(++step, steps);
  }
  return true;
}

// The new file beside the library, removed unless it was put in place.
class RepairTarget {
 public:
  explicit RepairTarget(std::string path) : path_(std::move(path)) { remove(); }
  ~RepairTarget() {
    if (!kept_) remove();
  }
  RepairTarget(const RepairTarget&) = delete;
  RepairTarget& operator=(const RepairTarget&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  void remove() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)platform::remove_file_if_present(path_ + suffix);
  }
  std::string path_;
  bool kept_ = false;
};

DbResult<std::int64_t> count_rows(Connection& connection, std::string_view schema, std::string_view table) {
  auto statement = KV_TRY(connection.prepare_uncached("SELECT COUNT(*) FROM " + quoted(schema, table) + " NOT INDEXED"));
  KV_CHECK(statement.step_row());
  return KV_TRY(statement.int64(0));
}

// The rows of the damaged file, attached to `target` read-only, copied into
// the program's own tables; then its indexes, made from them. One
// transaction; answers the schema version copied.
Result<std::int64_t> copy_rows(Connection& target, const std::string& damaged_path) {
  const FileAccess access =
      platform::stat_path(damaged_path + "-wal") ? FileAccess::ReadOnly : FileAccess::ReadOnlyImmutable;
  {
    auto attach = KV_TRY(target.prepare_uncached("ATTACH DATABASE ?1 AS " + std::string(kDamagedSchema)));
    KV_CHECK(attach.bind(1, read_only_uri(damaged_path, access)).run());
  }
  auto attached_version = [&]() -> Result<std::int64_t> {
    const std::int64_t version = KV_TRY(read_pragma_int(target, std::string(kDamagedSchema) + ".user_version"));
    if (version < 1 || version > kSchemaVersion) return integrity_error();
    const auto tables = KV_TRY(program_tables(target, kDamagedSchema, version));
    if (!tables) return integrity_error();
    const bool had_statistics = KV_TRY(tables_in(target, kDamagedSchema)).contains("sqlite_stat1");
    const std::vector<ProgramObject> objects = KV_TRY(program_objects(version));
    auto transaction = KV_TRY(Transaction::begin(target));
    auto body = [&]() -> DbStatus {
      // One step a table, and the indexes made after them as the last one.
      std::int64_t copied = 0;
      for (const ProgramObject& table : *tables) {
        KV_CHECK(target.exec(table.sql));
        // The WHERE keeps SQLite from copying the damaged file's records and
        // indexes as they are (its transfer of whole tables).
        KV_CHECK(target.exec("INSERT INTO " + quoted("main", table.name) + " SELECT * FROM " +
                             quoted(kDamagedSchema, table.name) + " NOT INDEXED WHERE 1"));
        if (KV_TRY(count_rows(target, "main", table.name)) != KV_TRY(count_rows(target, kDamagedSchema, table.name)))
          return DbError{DbError::Kind::Sqlite, SQLITE_CORRUPT, "rows lost in the copy"};
        report_work(++copied, static_cast<std::int64_t>(tables->size()) + 1);
      }
      for (const ProgramObject& object : objects) {
        if (object.type == "index") KV_CHECK(target.exec(object.sql));
      }
      KV_CHECK(target.exec("PRAGMA main.application_id = " + std::to_string(kApplicationId)));
      KV_CHECK(target.exec("PRAGMA main.user_version = " + std::to_string(version)));
      return transaction.commit();
    };
    if (auto done = body(); !done) {
      // A row the program's own definitions refuse is damage in the rows.
      if (done.error().is_constraint()) return integrity_error();
      return map_sqlite_error(done.error());
    }
    if (had_statistics) KV_CHECK(target.exec("ANALYZE main"));
    return version;
  }();
  KV_CHECK(target.exec("DETACH DATABASE " + std::string(kDamagedSchema)));
  return attached_version;
}

Status build_repaired_file(const std::string& damaged_path, const std::string& target_path) {
  LibraryDatabase target = KV_TRY(open_database_file(target_path, FileAccess::ReadWrite));
  // A new file that any failure removes, flushed once complete.
  KV_CHECK(configure_bulk_connection(target.connection));
  {
    const UnjournaledWrites bulk = KV_TRY(UnjournaledWrites::begin(target.connection));
    std::int64_t version = 0;
    {
      const WorkPart copying(WorkPhase::Copying, 0, 400);
      version = KV_TRY(copy_rows(target.connection, damaged_path));
    }
    // An older schema gets its derived structures after its upgrade, at the open.
    const WorkPart rebuilding(400, 850);
    if (version == kSchemaVersion) KV_CHECK(rebuild_derived_structures(target.connection));
  }
  const WorkPart checking(WorkPhase::Checking, 850, 1000);
  // Every row went in through the program's own definitions (its checks,
  // its unique keys) and was counted against the rows read; every index and
  // search index was made afresh from them. What is left to check is the
  // file SQLite wrote: its pages and trees.
  KV_CHECK(quick_check(target.connection));
  KV_CHECK(use_rollback_journal(target.connection));
  KV_CHECK(close_database(target));
  if (!platform::flush_file(target_path)) return io_error();
  return {};
}

}  // namespace

bool check_message_is_derived(std::string_view line, const std::function<bool(std::int64_t)>& is_table_page) {
  if (line.empty() || line == "ok" || line.starts_with("*** in database")) return true;
  // Entries of an index against its table: the index is made again.
  if (line.find(" index ") != std::string_view::npos) return true;
  // A page claimed twice: a table's own pages are known to be its alone.
  if (line.find("2nd reference to page") != std::string_view::npos) return true;
  if (line.find("reelist") != std::string_view::npos) return true;
  if (auto page = first_page_number(line)) return !is_table_page(*page);
  return false;
}

bool damage_is_derived_only(Connection& connection) {
  // The open's check found damage: reading every row to judge it is the
  // first pass of a repair, and as long at a large size.
  const WorkScope judging(LibraryWork::Repair);
  const WorkPart part(WorkPhase::Preparing, 0, kJudgedShare);
  auto judged = judge(connection);
  return judged && *judged;
}

Result<std::string> repair_library_file(const std::string& path, const RepairFault& fault, platform::FileOps& ops) {
  const WorkScope repair(LibraryWork::Repair);
  RepairTarget target(path + ".repairing");
  {
    const WorkPart building(kJudgedShare, 950);
    KV_CHECK(build_repaired_file(path, target.path()));
  }
  if (fault) KV_CHECK(fault(RepairStep::Built));
  const WorkPart installing(WorkPhase::Installing, 950, 1000);
  LibraryInstall install = KV_TRY(LibraryInstall::run(path, target.path(), PreviousName{kAsideDamaged, {}}, ops));
  if (!install.previous_name()) {
    // Nothing was at the library's name: no library was repaired.
    install.undo();
    return io_error();
  }
  install.keep();
  target.keep();
  return *install.previous_name();
}

}  // namespace korvane::db
