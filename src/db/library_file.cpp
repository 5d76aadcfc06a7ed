#include "db/library_file.h"

#include <cerrno>
#include <sqlite3.h>

#include "core/clock.h"
#include "core/error.h"
#include "core/paths.h"
#include "db/database_files.h"
#include "db/library_repair.h"
#include "db/migrations.h"
#include "platform/durable_files.h"
#include "platform/file_bytes.h"
#include "platform/random.h"

namespace korvane::db {

namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr std::string_view kMagic{"SQLite format 3\0", 16};
// The write and read versions of the header: 1 rollback journal, 2 WAL.
constexpr std::size_t kWriteVersionOffset = 18;
constexpr std::size_t kReadVersionOffset = 19;
constexpr int kAsideAttempts = 1000;


AppError not_a_library() { return new_app_error(ErrorCode::DatabaseCorrupt, messages::kNotALibrary, false); }

AppError read_only_error(const platform::SystemError& error, const std::string& file) {
  const std::string_view message = error.code == EROFS ? messages::kReadOnlyMount : messages::kReadOnlyFiles;
  return new_app_error(ErrorCode::DatabaseUnavailable, message, true).with_detail_text("path", file);
}

bool present(const std::string& path) { return platform::file_key(path, false).has_value(); }

std::uint64_t size_of(const std::string& path) {
  auto info = platform::stat_path(path);
  return info ? info->size : 0;
}

// The header alone: what SQLite would refuse or open read-only is named here.
// Answers whether the file says it keeps a write-ahead log.
Result<bool> check_header(const std::string& path) {
  auto head = platform::read_regular_file_head(path, kHeaderSize);
  if (!head) return head.error() == platform::FileReadError::NotRegular ? not_a_library() : io_error();
  if (head->size() < kHeaderSize || std::string_view(reinterpret_cast<const char*>(head->data()), kMagic.size()) != kMagic)
    return not_a_library();
  const int write_version = (*head)[kWriteVersionOffset];
  const int read_version = (*head)[kReadVersionOffset];
  if (write_version < 1 || write_version > 2 || read_version < 1 || read_version > 2)
    return new_app_error(ErrorCode::DatabaseUnavailable, messages::kUnsupportedFormat, true);
  return write_version == 2;
}

// The library, its journal files and its folder must be writable: SQLite
// would otherwise open it read-only and fail at the first write, or map a
// shared-memory file it cannot write (a fault that ends the process).
Status check_write_access(const std::string& path) {
  if (auto writable = platform::check_writable(path); !writable) return read_only_error(writable.error(), path);
  bool companions_present = true;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = path + suffix;
    if (!present(companion)) {
      companions_present = false;
      continue;
    }
    if (auto writable = platform::check_writable(companion); !writable) {
      if (writable.error().code == EROFS) return read_only_error(writable.error(), companion);
      return new_app_error(ErrorCode::DatabaseUnavailable, messages::kJournalLocked, true)
          .with_detail_text("path", companion);
    }
  }
  // The journal files are made beside the library.
  const std::string folder = native_path_rules().parent(path);
  if (!companions_present && !folder.empty()) {
    if (auto writable = platform::check_writable(folder); !writable) return read_only_error(writable.error(), folder);
  }
  return {};
}

// A read-only connection that never folds a journal into the file.
Result<LibraryDatabase> open_checker(const std::string& path, FileAccess access) {
  LibraryDatabase checker = KV_TRY(open_database_file(path, access));
  fold_journal_on_close(checker.connection, false);
  return checker;
}

struct Reading {
  std::optional<std::int64_t> application_id;
  std::optional<LibraryIdentity> identity;
};

Reading read_names(Connection& connection) {
  Reading reading;
  if (auto id = read_pragma_int(connection, "application_id")) reading.application_id = *id;
  reading.identity = read_library_identity(connection);
  return reading;
}

// See the notes, 2.
bool journal_is_the_files(const Reading& file, const Reading& with_journal) {
  if (!file.identity) return true;
  if (!with_journal.identity || with_journal.application_id != file.application_id) return false;
  return with_journal.identity->library_id == file.identity->library_id &&
         with_journal.identity->generation >= file.identity->generation;
}

Status set_journal_aside(const std::string& path) {
  const std::string journal = path + "-wal";
  const std::int64_t seconds = KV_TRY(now_unix_seconds());
  for (int attempt = 1; attempt <= kAsideAttempts; ++attempt) {
    std::string aside = journal + "." + std::string(kAsideForeignJournal) + "-" + file_name_time(seconds);
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    if (present(aside)) continue;
    if (!platform::rename_file(journal, aside)) return io_error();
    (void)platform::remove_file_if_present(path + "-shm");
    (void)platform::flush_parent_folder(path);
    return new_app_error(ErrorCode::DatabaseUnavailable, messages::kForeignJournal, true)
        .with_detail_text("journalPath", aside);
  }
  return io_error();
}

// Sets the journal aside, which refuses the open.
Result<FileCondition> refuse_journal(const std::string& path) {
  if (Status aside = set_journal_aside(path); !aside) return std::move(aside).error();
  return io_error();
}

// The quick check's refusal, unless the damage it found is only derived.
Result<FileCondition> check_damage(Connection& connection, Status checked) {
  if (checked) return FileCondition::Sound;
  if (checked.error().code == ErrorCode::DatabaseCorrupt && damage_is_derived_only(connection))
    return FileCondition::DerivedDamage;
  return checked.error();
}

// A file with a journal: see the notes, 2 and 3.
Result<FileCondition> check_with_journal(const std::string& path, bool header_says_wal) {
  if (!header_says_wal) return refuse_journal(path);
  LibraryDatabase alone = KV_TRY(open_checker(path, FileAccess::ReadOnlyImmutable));
  LibraryDatabase whole = KV_TRY(open_checker(path, FileAccess::ReadOnly));
  const Reading file = read_names(alone);
  const Reading with_journal = read_names(whole);
  if (!journal_is_the_files(file, with_journal)) return refuse_journal(path);
  if (Status checked = quick_check(whole); !checked) {
    if (checked.error().code == ErrorCode::DatabaseCorrupt && quick_check(alone)) return refuse_journal(path);
    return check_damage(whole, std::move(checked));
  }
  KV_CHECK(check_identifier_and_version(whole));
  return FileCondition::Sound;
}

DbResult<bool> identity_table_is_ours(Connection& connection) {
  auto read = KV_TRY(connection.prepare_uncached(
      "SELECT type = 'table' AND sql IS ?1 FROM main.sqlite_master WHERE name = ?2"));
  read.bind(1, kIdentityDefinition).bind(2, kIdentityTable);
  if (!KV_TRY(read.step())) return false;
  return KV_TRY(read.int64(0)) == 1;
}

}  // namespace

void fold_journal_on_close(Connection& connection, bool fold) {
  sqlite3_db_config(connection.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, fold ? 0 : 1, nullptr);
}

Result<FileCondition> check_library_file(const std::string& path) {
  auto info = platform::stat_path(path);
  if (!info) return FileCondition::Sound;
  if (!info->is_regular) return not_a_library();
  if (info->size == 0) {
    // Not a first run: building a new library over it would hide that the
    // user's classification is gone. Its journal, if any, goes with it.
    auto aside = KV_TRY(set_library_aside(path, kAsideEmpty));
    AppError error = new_app_error(ErrorCode::DatabaseCorrupt, messages::kLibraryEmpty, false);
    if (aside) error.with_detail_text("setAsidePath", *aside);
    return error;
  }
  const bool header_says_wal = KV_TRY(check_header(path));
  KV_CHECK(check_write_access(path));
  const std::string journal = path + "-wal";
  if (present(journal) && size_of(journal) > 0) return check_with_journal(path, header_says_wal);
  // Without any journal the file is read as it lies, so that nothing is made
  // beside a file that is then refused; a rollback journal left by a crash
  // is only read through SQLite's own locking.
  const FileAccess access = present(path + "-journal") ? FileAccess::ReadOnly : FileAccess::ReadOnlyImmutable;
  LibraryDatabase file = KV_TRY(open_checker(path, access));
  KV_CHECK(check_identifier_and_version(file));
  return check_damage(file, quick_check(file));
}

Status ensure_library_identity(Connection& connection) {
  if (!read_library_identity(connection)) {
    KV_CHECK(renew_library_identity(connection));
    // In the file itself before anything else is written: a journal is
    // judged by the id the file holds alone.
    KV_CHECK(connection.exec("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  KV_CHECK(connection.exec("UPDATE library_identity SET generation = generation + 1 WHERE id = 1"));
  return {};
}

Status renew_library_identity(Connection& connection) {
  const std::string id = KV_TRY(platform::random_uuid_v4());
  auto transaction = KV_TRY(Transaction::begin(connection));
  auto body = [&]() -> DbStatus {
    if (!KV_TRY(identity_table_is_ours(connection))) {
      KV_CHECK(connection.exec("DROP TABLE IF EXISTS main.library_identity"));
      KV_CHECK(connection.exec(kIdentityDefinition));
    }
    auto write = KV_TRY(connection.prepare_uncached(
        "INSERT OR REPLACE INTO library_identity (id, library_id, generation) VALUES (1, ?1, 0)"));
    KV_CHECK(write.bind(1, id).run());
    return transaction.commit();
  };
  if (auto done = body(); !done) return map_sqlite_error(done.error());
  return {};
}

std::optional<LibraryIdentity> read_library_identity(Connection& connection) {
  auto read = connection.prepare_uncached("SELECT library_id, generation FROM library_identity WHERE id = 1");
  if (!read) return std::nullopt;
  auto row = read->step();
  if (!row || !*row) return std::nullopt;
  auto id = read->text(0);
  auto generation = read->int64(1);
  if (!id || id->empty() || !generation) return std::nullopt;
  return LibraryIdentity{std::move(*id), *generation};
}

Result<std::optional<std::string>> set_library_aside(const std::string& path, std::string_view reason,
                                                     AsideMove move) {
  if (!present(path)) return std::optional<std::string>();
  const std::int64_t seconds = KV_TRY(now_unix_seconds());
  for (int attempt = 1; attempt <= kAsideAttempts; ++attempt) {
    std::string aside = path + "." + std::string(reason) + "-" + file_name_time(seconds);
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    if (present(aside) || present(aside + "-wal")) continue;
    // The journal first: a file moved without it would be read without its
    // last changes, and the journal left behind would meet the next file.
    if (present(path + "-wal") && !platform::rename_file(path + "-wal", aside + "-wal")) return io_error();
    const bool moved = move == AsideMove::Rename ? platform::rename_file(path, aside).has_value()
                                                 : platform::link_or_copy_file(path, aside).has_value();
    if (!moved) {
      (void)platform::rename_file(aside + "-wal", path + "-wal");
      return io_error();
    }
    (void)platform::remove_file_if_present(path + "-shm");
    (void)platform::flush_parent_folder(path);
    return std::optional<std::string>(std::move(aside));
  }
  return io_error();
}

namespace {

bool absent(const platform::OpStatus& status) { return !status && status.error().code == ENOENT; }

// Removes a name; one already absent is fine.
bool remove_name(platform::FileOps& ops, const std::string& path) {
  auto removed = ops.remove_file(path);
  return removed || absent(removed);
}

// A second name of the file at `path` that an interrupted run gave it for
// `reason` ("<path>.<reason>-..."), if one is there.
std::optional<std::string> earlier_second_name(const std::string& path, std::string_view reason) {
  const PathRules& rules = native_path_rules();
  const std::string folder = rules.parent(path);
  const std::string prefix = rules.file_name(path) + "." + std::string(reason) + "-";
  const auto key = platform::file_key(path, false);
  auto names = platform::regular_file_names(folder);
  if (!key || !names) return std::nullopt;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || name.ends_with("-wal")) continue;
    const std::string other = rules.join(folder, name);
    if (platform::file_key(other, false) == key) return other;
  }
  return std::nullopt;
}

// The first free "<path>.<reason>-<date and time>[-n]".
Result<std::string> free_aside_name(const std::string& path, std::string_view reason) {
  const std::int64_t seconds = KV_TRY(now_unix_seconds());
  for (int attempt = 1; attempt <= kAsideAttempts; ++attempt) {
    std::string aside = path + "." + std::string(reason) + "-" + file_name_time(seconds);
    if (attempt > 1) aside += "-" + std::to_string(attempt);
    if (!present(aside) && !present(aside + "-wal")) return aside;
  }
  return io_error();
}

// A hard link, or a flushed copy where the file system has none.
bool give_second_name(platform::FileOps& ops, const std::string& path, const std::string& name) {
  auto linked = ops.hard_link(path, name);
  if (linked) return true;
  const int error = linked.error().code;
  if (error != EPERM && error != EXDEV && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) return false;
  return platform::copy_file_flushed(path, name).has_value();
}

Status at(const InstallHook& hook, InstallStep step) { return hook ? hook(step) : Status{}; }

}  // namespace

LibraryInstall::LibraryInstall(LibraryInstall&& other) noexcept
    : path_(std::move(other.path_)),
      previous_(std::move(other.previous_)),
      ops_(other.ops_),
      previous_name_(std::move(other.previous_name_)),
      name_was_there_(other.name_was_there_),
      installed_(other.installed_),
      done_(other.done_) {
  other.done_ = true;
}

Result<LibraryInstall> LibraryInstall::run(const std::string& path, const std::string& built, PreviousName previous,
                                           platform::FileOps& ops, const InstallHook& hook) {
  LibraryInstall install(path, std::move(previous), ops);
  KV_CHECK(install.put_in_place(built, hook));
  return install;
}

Status LibraryInstall::put_in_place(const std::string& built, const InstallHook& hook) {
  const bool aside = !previous_.aside_reason.empty();
  if (!aside) {
    // An old rollback file is no library any more: the library's name holds one.
    if (!at(hook, InstallStep::ClearRollback) || !remove_name(*ops_, previous_.rollback)) return io_error();
  }
  if (present(path_)) {
    if (aside) {
      if (auto earlier = earlier_second_name(path_, previous_.aside_reason)) {
        previous_name_ = std::move(*earlier);
        name_was_there_ = true;
      } else {
        previous_name_ = KV_TRY(free_aside_name(path_, previous_.aside_reason));
      }
    } else {
      if (at(hook, InstallStep::ClearCompanions)) {
        (void)remove_name(*ops_, path_ + "-wal");
        (void)remove_name(*ops_, path_ + "-shm");
      }
      previous_name_ = previous_.rollback;
    }
    const std::string& name = *previous_name_;
    auto second = [&]() -> Status {
      KV_CHECK(at(hook, InstallStep::SecondName));
      // The journal first: a file moved without it would be read without
      // its last changes, and the journal left behind would meet the next.
      if (aside && present(path_ + "-wal")) {
        if (present(name + "-wal") || !ops_->move_file(path_ + "-wal", name + "-wal")) return io_error();
      }
      if (!name_was_there_ && !give_second_name(*ops_, path_, name)) return io_error();
      (void)remove_name(*ops_, path_ + "-shm");
      (void)platform::flush_parent_folder(path_);
      return {};
    };
    if (auto made = second(); !made) {
      give_up_before_the_move();
      return made;
    }
  }
  auto moved = [&]() -> Status {
    KV_CHECK(at(hook, InstallStep::MoveIn));
    if (!ops_->replace_file(built, path_)) return io_error();
    return {};
  };
  if (auto in = moved(); !in) {
    give_up_before_the_move();
    return in;
  }
  installed_ = true;
  (void)platform::flush_parent_folder(path_);
  return {};
}

// Before the move: the previous file never left its name; its second name
// goes (unless an earlier run made it), its journal comes back, and the
// install is over with nothing to undo.
void LibraryInstall::give_up_before_the_move() {
  done_ = true;
  if (!previous_name_) return;
  const std::string& name = *previous_name_;
  if (!name_was_there_) (void)remove_name(*ops_, name);
  if (present(name + "-wal") && !present(path_ + "-wal")) (void)ops_->move_file(name + "-wal", path_ + "-wal");
  (void)platform::flush_parent_folder(path_);
  previous_name_.reset();
}

void LibraryInstall::undo() {
  if (done_) return;
  done_ = true;
  if (!installed_) return;
  // The installed file's journal files must not be replayed into the
  // previous library.
  (void)remove_name(*ops_, path_ + "-wal");
  (void)remove_name(*ops_, path_ + "-shm");
  if (previous_name_) {
    const std::string& name = *previous_name_;
    if (present(name)) (void)ops_->replace_file(name, path_);
    if (present(name + "-wal")) (void)ops_->move_file(name + "-wal", path_ + "-wal");
  } else {
    (void)remove_name(*ops_, path_);
  }
  (void)platform::flush_parent_folder(path_);
}

void LibraryInstall::keep() {
  if (done_) return;
  done_ = true;
  if (previous_name_ && previous_.aside_reason.empty()) (void)remove_name(*ops_, *previous_name_);
}

}  // namespace korvane::db
