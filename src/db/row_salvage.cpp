#include "db/row_salvage.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "db/database_files.h"
#include "db/library_file.h"
#include "db/library_schema.h"
#include "db/migrations.h"
#include "platform/durable_files.h"
#include "platform/file_bytes.h"
#include "platform/fs_modes.h"

namespace korvane::db {

namespace {

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

using RowidRange = std::pair<std::int64_t, std::int64_t>;  // both ends in
// A row's primary key, the second value 0 for a key of one column.
using RowKey = std::pair<std::int64_t, std::int64_t>;

// What the reading of one table came to (see the notes, 6).
struct TableReading {
  std::vector<RowidRange> unread;  // the rowid ranges no read reached, adjacent ones merged
  std::vector<RowKey> read;        // the keys of the rows read, sorted, each once
  std::string key_sql;             // the key's columns, as selected in either file
};

std::vector<RowidRange> merged(std::vector<RowidRange> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<RowidRange> out;
  for (const RowidRange& range : ranges) {
    if (!out.empty() && (out.back().second == kHighest || range.first <= out.back().second + 1))
      out.back().second = std::max(out.back().second, range.second);
    else
      out.push_back(range);
  }
  return out;
}

bool within(const std::vector<RowidRange>& ranges, std::int64_t rowid) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), RowidRange{rowid, kHighest});
  return after != ranges.begin() && std::prev(after)->second >= rowid;
}

void sort_unique(std::vector<RowKey>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// The key of the current row of `statement`, whose columns `columns` hold it.
RowKey key_at(sqlite3_stmt* statement, const std::vector<int>& columns) {
  RowKey key{sqlite3_column_int64(statement, columns[0]), 0};
  if (columns.size() > 1) key.second = sqlite3_column_int64(statement, columns[1]);
  return key;
}

// What a read of a damaged file answers where its pages do not hold: the
// row cannot be read, the reading goes on elsewhere.
bool is_damage(const DbError& error) {
  if (error.kind != DbError::Kind::Sqlite) return false;
  switch (error.code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_IOERR:
    case SQLITE_FORMAT:
    case SQLITE_TOOBIG:
      return true;
    default:
      return false;
  }
}

DbResult<std::vector<std::string>> column_names(Connection& connection, std::string_view table) {
  auto info = KV_TRY(connection.prepare_uncached("SELECT name FROM pragma_table_info(?1, 'main')"));
  info.bind(1, table);
  std::vector<std::string> names;
  while (KV_TRY(info.step())) names.push_back(KV_TRY(info.text(0)));
  return names;
}

// The program's tables, as its schema steps built them in the new file.
DbResult<std::vector<std::string>> program_tables(Connection& target) {
  auto list = KV_TRY(target.prepare_uncached(
      "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite%' ORDER BY rootpage"));
  std::vector<std::string> names;
  while (KV_TRY(list.step())) names.push_back(KV_TRY(list.text(0)));
  return names;
}

// One table read from the damaged file into the new one (see the notes, 2).
class TableCopy {
 public:
  struct Statements {
    Statement ascending;   // rowid >= ?1, in rowid order
    Statement descending;  // rowid <= ?1, in reverse rowid order
    Statement insert;      // the columns as ?1, ?2, ... into the new file
    Statement undo;        // deletes the new file's row of rowid ?1
  };
  // `key_columns`: where the walks' rows hold their key (0 for the rowid).
  TableCopy(Connection& target, Statements statements, int columns, std::vector<int> key_columns)
      : target_(target), statements_(std::move(statements)), columns_(columns), key_columns_(std::move(key_columns)) {}

  std::vector<RowidRange> unread() const { return merged(unread_); }
  std::vector<RowKey> read_keys() const {
    std::vector<RowKey> keys = read_;
    sort_unique(keys);
    return keys;
  }

  DbStatus run() {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges{{kLowest, kHighest}};
    while (!ranges.empty()) {
      const auto [low, high] = ranges.back();
      ranges.pop_back();
      const Run up = KV_TRY(read(Direction::Up, low, high));
      if (!up.damaged) continue;
      if (up.last && *up.last == high) continue;
      const std::int64_t from = up.last ? *up.last + 1 : low;
      const Run down = KV_TRY(read(Direction::Down, from, high));
      if (!down.damaged) continue;
      if (down.last && *down.last == from) continue;
      const std::int64_t to = down.last ? *down.last - 1 : high;
      if (from >= to || probes_ >= kProbesPerTable) {
        unread_.emplace_back(from, to);
        continue;
      }
      // The lower half first: what lies next to rows already read is split
      // before the far end of the rowid space, should the splits run out.
      const std::int64_t middle = from + static_cast<std::int64_t>((static_cast<std::uint64_t>(to) -
                                                                    static_cast<std::uint64_t>(from)) / 2);
      ranges.emplace_back(middle + 1, to);
      ranges.emplace_back(from, middle);
    }
    return {};
  }

 private:
  enum class Direction { Up, Down };
  struct Run {
    std::optional<std::int64_t> last;  // the last rowid read and kept
    bool damaged = false;              // the read stopped on damage
  };

  // Whether `next` comes after `previous` in the direction of reading.
  static bool follows(Direction direction, std::int64_t previous, std::int64_t next) {
    return direction == Direction::Up ? next > previous : next < previous;
  }

  // Reads the rows of [low, high] from one end, each written to the new file
  // as it comes. SQLite bounds only the start of the walk: a damaged cell can
  // hold any rowid, and one past the far end would stop a bounded walk as if
  // the range were read. So a rowid out of order is skipped when the row
  // after it follows the one before; otherwise it is damage, and the row
  // before it, which may be the stray one, is taken back. A walk ends past
  // the far end only when the row after that one follows it too.
  DbResult<Run> read(Direction direction, std::int64_t low, std::int64_t high) {
    ++probes_;
    Statement& walk = direction == Direction::Up ? statements_.ascending : statements_.descending;
    walk.reset();
    walk.bind(1, direction == Direction::Up ? low : high);
    Run run;
    std::optional<std::int64_t> before_last;   // the row kept before `last`
    std::optional<std::int64_t> last_written;  // the new file's rowid of `last`, when it was written
    auto stopped_on = [&](const DbError& error) -> DbResult<Run> {
      if (!is_damage(error)) return error;
      run.damaged = true;
      return run;
    };
    auto row = walk.step();
    for (;;) {
      if (!row) return stopped_on(row.error());
      if (!*row) return run;
      const std::int64_t rowid = sqlite3_column_int64(walk.raw(), 0);
      const bool before_start = direction == Direction::Up ? rowid < low : rowid > high;
      if (before_start || (run.last && !follows(direction, *run.last, rowid))) {
        row = walk.step();
        if (!row) return stopped_on(row.error());
        const bool stray = *row && run.last && follows(direction, *run.last, sqlite3_column_int64(walk.raw(), 0));
        if (stray) {
          // The cell skipped may hold the row of a rowid between its neighbours.
          skipped_between(direction, *run.last, sqlite3_column_int64(walk.raw(), 0));
          continue;
        }
        if (last_written) {
          statements_.undo.reset();
          KV_CHECK(statements_.undo.bind(1, *last_written).run());
        }
        if (run.last) read_.pop_back();
        run.last = before_last;
        run.damaged = true;
        return run;
      }
      if (rowid < low || rowid > high) {
        auto next = walk.step();
        if (!next) return stopped_on(next.error());
        if (*next && !follows(direction, rowid, sqlite3_column_int64(walk.raw(), 0))) run.damaged = true;
        return run;
      }
      statements_.insert.reset();
      for (int column = 1; column <= columns_; ++column)
        sqlite3_bind_value(statements_.insert.raw(), column, sqlite3_column_value(walk.raw(), column));
      KV_CHECK(statements_.insert.run());
      // Kept or refused, the row was there.
      read_.push_back(key_at(walk.raw(), key_columns_));
      before_last = run.last;
      run.last = rowid;
      last_written.reset();
      if (target_.changes() == 1) last_written = target_.last_insert_rowid();
      row = walk.step();
    }
  }

  void skipped_between(Direction direction, std::int64_t previous, std::int64_t next) {
    const auto [low, high] = direction == Direction::Up ? RowidRange{previous, next} : RowidRange{next, previous};
    if (static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) > 1) unread_.emplace_back(low + 1, high - 1);
  }

  Connection& target_;
  Statements statements_;
  int columns_;
  std::vector<int> key_columns_;
  std::int64_t probes_ = 0;
  std::vector<RowidRange> unread_;
  std::vector<RowKey> read_;
};

DbResult<std::vector<std::string>> key_names(Connection& connection, std::string_view table) {
  auto info = KV_TRY(
      connection.prepare_uncached("SELECT name FROM pragma_table_info(?1, 'main') WHERE pk > 0 ORDER BY pk"));
  info.bind(1, table);
  std::vector<std::string> names;
  while (KV_TRY(info.step())) names.push_back(KV_TRY(info.text(0)));
  return names;
}

// Copies `table` (a program table of the new file) as far as it reads;
// answers what was read and what not. A table the damaged file does not
// name, or whose definition cannot be read, is lost whole.
DbResult<TableReading> copy_table(Connection& source, Connection& target, const std::string& table) {
  const TableReading lost_whole{{{kLowest, kHighest}}, {}, "rowid"};
  auto source_columns = column_names(source, table);
  if (!source_columns) {
    if (is_damage(source_columns.error())) return lost_whole;
    return std::move(source_columns).error();
  }
  const std::vector<std::string> target_columns = KV_TRY(column_names(target, table));
  std::vector<std::string> copied;
  std::string names;
  std::string values;
  int count = 0;
  for (const std::string& column : target_columns) {
    if (std::find(source_columns->begin(), source_columns->end(), column) == source_columns->end()) continue;
    copied.push_back(column);
    names += (count == 0 ? "" : ", ") + quoted_identifier(column);
    values += (count == 0 ? "?" : ", ?") + std::to_string(count + 1);
    ++count;
  }
  if (count == 0) return lost_whole;
  // The rows are told apart by the program's key, or by their rowid where
  // the damaged file lacks a column of it.
  std::vector<int> key_columns;
  std::string key_sql;
  const std::vector<std::string> keys = KV_TRY(key_names(target, table));
  for (const std::string& key : keys) {
    const auto at = std::find(copied.begin(), copied.end(), key);
    if (at == copied.end()) break;
    key_columns.push_back(static_cast<int>(at - copied.begin()) + 1);
    key_sql += (key_sql.empty() ? "" : ", ") + quoted_identifier(key);
  }
  if (keys.empty() || keys.size() > 2 || key_columns.size() != keys.size()) {
    key_columns = {0};
    key_sql = "rowid";
  }
  const std::string select = "SELECT rowid, " + names + " FROM main." + quoted_identifier(table) + " WHERE rowid ";
  auto ascending = source.prepare_uncached(select + ">= ?1 ORDER BY rowid");
  if (!ascending) {
    if (is_damage(ascending.error())) return lost_whole;
    return std::move(ascending).error();
  }
  Statement descending = KV_TRY(source.prepare_uncached(select + "<= ?1 ORDER BY rowid DESC"));
  const std::string into = "main." + quoted_identifier(table);
  Statement insert = KV_TRY(
      target.prepare_uncached("INSERT OR IGNORE INTO " + into + " (" + names + ") VALUES (" + values + ")"));
  Statement undo = KV_TRY(target.prepare_uncached("DELETE FROM " + into + " WHERE rowid = ?1"));
  TableCopy copy(target, {std::move(*ascending), std::move(descending), std::move(insert), std::move(undo)}, count,
                 std::move(key_columns));
  KV_CHECK(copy.run());
  return TableReading{copy.unread(), copy.read_keys(), std::move(key_sql)};
}

// Whether `select` reads an index of the damaged file alone: only then is
// what it answers evidence apart from the table's own pages.
DbResult<bool> reads_index_alone(Connection& source, const std::string& select) {
  auto plan = KV_TRY(source.prepare_uncached("EXPLAIN QUERY PLAN " + select));
  bool covering = false;
  while (KV_TRY(plan.step())) {
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(plan.raw(), 3));
    if (!detail || std::string_view(detail).find("COVERING INDEX") == std::string_view::npos) return false;
    covering = true;
  }
  return covering;
}

// The keys each full index of `table` in the damaged file holds (read from
// the index alone, as far as it reads) that the new file does not, each with
// whether its rowid lies where no read of the table reached.
struct IndexedKeys {
  int whole = 0;  // the indexes read to their end
  std::vector<std::vector<std::pair<RowKey, bool>>> missing;  // by index, sorted, each once
};

DbResult<IndexedKeys> indexed_keys(Connection& source, const std::string& table, const TableReading& reading,
                                   const std::vector<RowKey>& kept) {
  IndexedKeys found;
  std::vector<std::string> indexes;
  {
    auto list = source.prepare_uncached("SELECT name FROM pragma_index_list(?1, 'main') WHERE partial = 0");
    if (!list) {
      if (is_damage(list.error())) return found;
      return std::move(list).error();
    }
    list->bind(1, table);
    for (;;) {
      auto row = list->step();
      if (!row) {
        if (is_damage(row.error())) break;
        return std::move(row).error();
      }
      if (!*row) break;
      indexes.push_back(KV_TRY(list->text(0)));
    }
  }
  const std::vector<int> key_columns = reading.key_sql.find(',') == std::string::npos ? std::vector<int>{1}
                                                                                         : std::vector<int>{1, 2};
  for (const std::string& index : indexes) {
    const std::string select = "SELECT rowid, " + reading.key_sql + " FROM main." + quoted_identifier(table) +
                               " INDEXED BY " + quoted_identifier(index);
    auto alone = reads_index_alone(source, select);
    if (!alone && !is_damage(alone.error())) return std::move(alone).error();
    if (!alone || !*alone) continue;
    auto scan = source.prepare_uncached(select);
    if (!scan) {
      if (is_damage(scan.error())) continue;
      return std::move(scan).error();
    }
    std::vector<std::pair<RowKey, bool>> missing;
    for (;;) {
      auto row = scan->step();
      if (!row) {
        if (is_damage(row.error())) break;
        return std::move(row).error();
      }
      if (!*row) {
        ++found.whole;
        break;
      }
      const RowKey key = key_at(scan->raw(), key_columns);
      if (std::binary_search(kept.begin(), kept.end(), key)) continue;
      missing.emplace_back(key, within(reading.unread, sqlite3_column_int64(scan->raw(), 0)));
    }
    // Each key once per index, where no read reached when any of its rowids lies there.
    std::sort(missing.begin(), missing.end());
    std::vector<std::pair<RowKey, bool>> once;
    for (const auto& [key, unread] : missing) {
      if (!once.empty() && once.back().first == key)
        once.back().second = once.back().second || unread;
      else
        once.emplace_back(key, unread);
    }
    found.missing.push_back(std::move(once));
  }
  return found;
}

// The rows of `table` in the damaged file that the new file does not hold:
// those read and not kept, and those its indexes hold that did not come
// back. Where the table read cleanly, a row an index holds and the table
// does not is taken for a row whose cell was lost only when a second index
// holds it too, unless no second index read to its end: one damaged index
// alone cannot make up a loss.
DbResult<std::uint64_t> count_lost(Connection& source, Connection& target, const std::string& table,
                                   const TableReading& reading) {
  const std::vector<int> key_columns = reading.key_sql.find(',') == std::string::npos ? std::vector<int>{0}
                                                                                         : std::vector<int>{0, 1};
  std::vector<RowKey> kept;
  auto rows = KV_TRY(target.prepare_uncached("SELECT " + reading.key_sql + " FROM main." + quoted_identifier(table)));
  while (KV_TRY(rows.step())) kept.push_back(key_at(rows.raw(), key_columns));
  sort_unique(kept);
  std::vector<RowKey> lost;
  std::set_difference(reading.read.begin(), reading.read.end(), kept.begin(), kept.end(), std::back_inserter(lost));

  const IndexedKeys indexed = KV_TRY(indexed_keys(source, table, reading, kept));
  struct Evidence {
    int indexes = 0;
    bool unread = false;
  };
  std::map<RowKey, Evidence> held;
  for (const auto& missing : indexed.missing) {
    for (const auto& [key, unread] : missing) {
      if (std::binary_search(lost.begin(), lost.end(), key)) continue;
      Evidence& evidence = held[key];
      ++evidence.indexes;
      evidence.unread = evidence.unread || unread;
    }
  }
  const int needed = indexed.whole >= 2 ? 2 : 1;
  std::uint64_t count = lost.size();
  for (const auto& [key, evidence] : held) count += evidence.unread || evidence.indexes >= needed ? 1 : 0;
  return count;
}

// See the notes, 4. Answers the links dropped.
DbResult<std::uint64_t> drop_lost_links(Connection& target) {
  KV_CHECK(target.exec(
      "UPDATE items SET watch_root_id = NULL WHERE watch_root_id IS NOT NULL "
      "AND watch_root_id NOT IN (SELECT id FROM watch_roots)"));
  for (;;) {
    KV_CHECK(target.exec(
        "UPDATE OR IGNORE virtual_folders SET parent_id = NULL WHERE parent_id IS NOT NULL "
        "AND parent_id NOT IN (SELECT id FROM virtual_folders)"));
    // The folders that go are chosen before any goes: their subfolders lose
    // their parent with them and move up in the next round.
    KV_CHECK(target.exec(
        "DELETE FROM virtual_folders WHERE id IN (SELECT id FROM virtual_folders WHERE parent_id IS NOT NULL "
        "AND parent_id NOT IN (SELECT id FROM virtual_folders))"));
    if (target.changes() == 0) break;
  }
  std::uint64_t dropped = 0;
  KV_CHECK(target.exec(
      "DELETE FROM item_tags WHERE item_id NOT IN (SELECT id FROM items) OR tag_id NOT IN (SELECT id FROM tags)"));
  dropped += static_cast<std::uint64_t>(target.changes());
  KV_CHECK(target.exec(
      "DELETE FROM item_virtual_folders WHERE item_id NOT IN (SELECT id FROM items) "
      "OR folder_id NOT IN (SELECT id FROM virtual_folders)"));
  dropped += static_cast<std::uint64_t>(target.changes());
  return dropped;
}

DbResult<std::uint64_t> count_rows(Connection& target, std::string_view table) {
  auto count = KV_TRY(target.prepare_uncached("SELECT COUNT(*) FROM main." + quoted_identifier(table)));
  KV_CHECK(count.step_row());
  return KV_TRY(count.count(0));
}

Status check_foreign_keys(Connection& target) {
  auto check = KV_TRY(target.prepare_uncached("PRAGMA foreign_key_check"));
  if (KV_TRY(check.step())) return integrity_error();
  return {};
}

// The damaged file, read as the open's checks read it (db/library_file.h):
// with its journal when it has one, never folding it in.
DbResult<LibraryDatabase> open_damaged(const std::string& path) {
  auto journal = platform::stat_path(path + "-wal");
  const FileAccess access = journal && journal->size > 0 ? FileAccess::ReadOnly : FileAccess::ReadOnlyImmutable;
  LibraryDatabase damaged = KV_TRY(open_foreign_file(path, access));
  fold_journal_on_close(damaged.connection, false);
  // Cells that do not fit their page are damage, not values to copy.
  KV_CHECK(damaged.connection.exec("PRAGMA cell_size_check = ON"));
  // A schema row that no longer parses keeps only its own table from being
  // read: with writable_schema the schema counts as loaded once a first
  // statement has met the error, so the tables defined after it still are.
  // The connection is read-only, so nothing can be written through it.
  sqlite3_db_config(damaged.connection.raw(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
  KV_CHECK(damaged.connection.exec("PRAGMA writable_schema = ON"));
  (void)damaged.connection.prepare_uncached("SELECT 1 FROM main.sqlite_master");
  return damaged;
}

// The program tables the damaged file still lists (with their pages) but
// whose definition no longer parses.
DbResult<std::vector<std::string>> unparsed_tables(Connection& source, const std::vector<std::string>& tables) {
  std::vector<std::string> unparsed;
  for (const std::string& table : tables) {
    auto probe = source.prepare_uncached("SELECT * FROM main." + quoted_identifier(table) + " LIMIT 0");
    if (probe) continue;
    // Past a row that does not parse, its table is not known at all.
    if (!is_damage(probe.error()) && !probe.error().is_sqlite(SQLITE_ERROR)) return std::move(probe).error();
    auto listed = source.prepare_uncached(
        "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = ?1 AND rootpage > 1");
    if (!listed) continue;
    listed->bind(1, table);
    auto row = listed->step();
    if (row && *row) unparsed.push_back(table);
  }
  return unparsed;
}

// A private copy of the damaged file (and its journal) at `scratch` whose
// unparsed table definitions are the program's own of the file's version,
// so that their rows can be read; the damaged file itself is never written.
Result<LibraryDatabase> mend_definitions(Connection& source, const std::string& damaged, const std::string& scratch,
                                         const std::vector<std::string>& unparsed) {
  auto version = read_pragma_int(source, "user_version");
  const std::int64_t schema_version = version && *version >= 1 && *version <= kSchemaVersion ? *version : kSchemaVersion;
  const std::vector<ProgramObject> objects = KV_TRY(program_objects(schema_version));
  std::error_code error;
  for (const char* suffix : {"", "-wal"}) {
    if (!platform::stat_path(damaged + suffix)) continue;
    KV_CHECK(platform::create_private_file(scratch + suffix));
    std::filesystem::copy_file(damaged + suffix, scratch + suffix, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) return io_error();
  }
  {
    LibraryDatabase copy = KV_TRY(open_database_file(scratch, FileAccess::ReadWrite));
    sqlite3_db_config(copy.connection.raw(), SQLITE_DBCONFIG_DEFENSIVE, 0, nullptr);
    KV_CHECK(copy.connection.exec("PRAGMA writable_schema = ON"));
    (void)copy.connection.prepare_uncached("SELECT 1 FROM main.sqlite_master");
    for (const ProgramObject& object : objects) {
      if (object.type != "table" || std::find(unparsed.begin(), unparsed.end(), object.name) == unparsed.end())
        continue;
      auto rewrite = KV_TRY(copy.connection.prepare_uncached(
          "UPDATE main.sqlite_master SET sql = ?1 WHERE type = 'table' AND name = ?2"));
      KV_CHECK(rewrite.bind(1, object.sql).bind(2, object.name).run());
    }
    KV_CHECK(close_database(copy));
  }
  return KV_TRY(open_damaged(scratch));
}

// Every program table copied, the settings row put back to its defaults
// when it was not, and the rows the readers would refuse removed.
Result<SalvagedRows> copy_rows(Connection& source, Connection& target) {
  SalvagedRows rows;
  // No row removed takes others with it (a folder its subfolders, an item
  // its links): what hung on it is moved or dropped by the notes' rule, 4,
  // and counted; foreign_key_check judges the end.
  KV_CHECK(target.exec("PRAGMA foreign_keys = OFF"));
  KV_CHECK(target.exec("CREATE TEMP TABLE default_settings AS SELECT * FROM main.settings"));
  auto transaction = KV_TRY(Transaction::begin(target));
  KV_CHECK(target.exec("DELETE FROM main.settings"));
  std::map<std::string, TableReading> readings;
  for (const std::string& table : KV_TRY(program_tables(target))) {
    TableReading reading = KV_TRY(copy_table(source, target, table));
    rows.unreadable_ranges += reading.unread.size();
    readings.emplace(table, std::move(reading));
  }
  KV_CHECK(transaction.commit());
  auto lost = [&](const char* table) -> DbResult<std::uint64_t> {
    const auto reading = readings.find(table);
    if (reading == readings.end()) return 0;
    return count_lost(source, target, table, reading->second);
  };
  const bool settings_read = KV_TRY(count_rows(target, "settings")) == 1;
  if (!settings_read || !KV_TRY(remove_unreadable_rows(target))) {
    rows.settings_lost = true;
    KV_CHECK(target.exec("DELETE FROM main.settings; INSERT INTO main.settings SELECT * FROM temp.default_settings"));
    if (!KV_TRY(remove_unreadable_rows(target))) return integrity_error();
  }
  // The links are counted before those to lost rows go: those are dropped
  // links, not lost ones. What else goes with them (folders) is lost.
  rows.lost_item_tags = KV_TRY(lost("item_tags"));
  rows.lost_placements = KV_TRY(lost("item_virtual_folders"));
  auto links = KV_TRY(Transaction::begin(target));
  rows.dropped_links = KV_TRY(drop_lost_links(target));
  KV_CHECK(links.commit());
  rows.lost_items = KV_TRY(lost("items"));
  rows.lost_tags = KV_TRY(lost("tags"));
  rows.lost_folders = KV_TRY(lost("virtual_folders"));
  rows.lost_watch_roots = KV_TRY(lost("watch_roots"));
  KV_CHECK(target.exec("PRAGMA foreign_keys = ON"));
  KV_CHECK(target.exec("DROP TABLE temp.default_settings"));
  rows.items = KV_TRY(count_rows(target, "items"));
  rows.tags = KV_TRY(count_rows(target, "tags"));
  rows.item_tags = KV_TRY(count_rows(target, "item_tags"));
  rows.placements = KV_TRY(count_rows(target, "item_virtual_folders"));
  rows.folders = KV_TRY(count_rows(target, "virtual_folders"));
  rows.watch_roots = KV_TRY(count_rows(target, "watch_roots"));
  return rows;
}

}  // namespace

Result<SalvagedRows> salvage_library_rows(const std::string& damaged, const std::string& target,
                                           const std::string& scratch) {
  LibraryDatabase source = KV_TRY(open_damaged(damaged));
  if (platform::stat_path(target) || platform::stat_path(scratch)) return io_error();
  // Readable by its owner only, as the library it replaces.
  KV_CHECK(platform::create_private_file(target));
  LibraryDatabase fresh = KV_TRY(open_database_file(target, FileAccess::ReadWrite));
  auto steps = [&]() -> Result<SalvagedRows> {
    KV_CHECK(build_schema_version(fresh.connection, kSchemaVersion));
    const auto unparsed = KV_TRY(unparsed_tables(source.connection, KV_TRY(program_tables(fresh.connection))));
    if (!unparsed.empty()) {
      LibraryDatabase mended = KV_TRY(mend_definitions(source.connection, damaged, scratch, unparsed));
      discard_database(source);
      source = std::move(mended);
    }
    SalvagedRows rows = KV_TRY(copy_rows(source.connection, fresh.connection));
    KV_CHECK(rebuild_derived_structures(fresh.connection));
    KV_CHECK(renew_library_identity(fresh.connection));
    KV_CHECK(check_integrity(fresh.connection));
    KV_CHECK(check_foreign_keys(fresh.connection));
    return rows;
  };
  auto rows = steps();
  discard_database(source);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)platform::remove_file_if_present(scratch + suffix);
  if (!rows) {
    discard_database(fresh);
    return rows;
  }
  KV_CHECK(close_database(fresh));
  return rows;
}

}  // namespace korvane::db
