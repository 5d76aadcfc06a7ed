// Backups, restores, repairs and layout upgrades of a generated library, each
// beside its SQLite floor in the same round (the subject first, then the
// floor):
//   backup   `create_backup` through the real command, with the longest wait
//            of a library command sent every 20 ms meanwhile; floor: SQLite's
//            online copy in one step from a connection of its own (the
//            shell's `.backup`) and one `integrity_check` of the copy.
//   restore  `restore_backup` of that backup through the real command; floor:
//            the online copy of the backup over a library file (the shell's
//            `.restore`) and one `integrity_check` of it. With the progress
//            checks the restore made per page of the backup (its staging's
//            work budget allows kv::backup::RestoreLimits::work_per_page).
//   repair   the open of the library with one `idx_items_name` leaf page
//            garbled, which rebuilds it from its rows; floor: `VACUUM INTO`
//            of the sound library, a copy of every row into a fresh file
//            with the same schema. With a sound open beside it.
//   upgrade  the open of the library with its derived layout one version
//            behind, which rebuilds every derived structure; floor: the same
//            derived indexes dropped and made again, and a trigram search
//            index of the same texts made, in one transaction on a plain
//            connection in WAL mode. With the largest -wal file seen.
//
//   maintenance_bench [--items=N] [--rounds=R] [--only=backup,restore,repair,upgrade]
//   maintenance_bench --smoke        N = 2,000, R = 1
//   maintenance_bench --items=3000000 --rounds=1 --only=restore
//                                    the three-million-item case, explicit runs only:
//                                    restored through the real command, or the run fails
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "app/events.h"
#include "app/runtime.h"
#include "bench_app.h"
#include "bench_files.h"
#include "commands/app.h"
#include "commands/backup.h"
#include "db/database_files.h"
#include "db/library_database.h"
#include "library_damage.h"
#include "library_generator.h"
#include "platform/recording_launcher.h"
#include "watcher/watcher_service.h"

namespace kv = korvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The scratch folder holds copies of the library (gigabytes at a million
// items): a failed run removes it too, since exit skips its destructor.
std::string scratch_to_remove;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "maintenance_bench: %s\n", what.c_str());
  std::error_code ignored;
  if (!scratch_to_remove.empty()) fs::remove_all(scratch_to_remove, ignored);
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct NullSink : kv::EventSink {
  kv::Status emit(std::string_view, std::string) override { return {}; }
};

using Launch = kv::bench::Launch<NullSink>;

void raw_exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    fail(sql.substr(0, 60) + ": " + text);
  }
}

sqlite3* raw_open(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) fail("cannot open " + path);
  return db;
}

void raw_integrity_check(const std::string& path) {
  sqlite3* db = raw_open(path, SQLITE_OPEN_READONLY);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (sqlite3_step(stmt) != SQLITE_ROW || std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok") != 0)
    fail("integrity_check of " + path);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The shell's `.backup` and `.restore`: one step of SQLite's online copy.
void raw_copy(const std::string& from, const std::string& to) {
  sqlite3* source = raw_open(from, SQLITE_OPEN_READONLY);
  sqlite3* target = raw_open(to);
  sqlite3_backup* copy = sqlite3_backup_init(target, "main", source, "main");
  if (copy == nullptr || sqlite3_backup_step(copy, -1) != SQLITE_DONE) fail("online copy of " + from);
  sqlite3_backup_finish(copy);
  sqlite3_close(target);
  sqlite3_close(source);
}

void remove_library(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix);
}

void copy_library(const std::string& from, const std::string& to) {
  remove_library(to);
  fs::copy_file(from, to);
}

std::uintmax_t size_or_zero(const std::string& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

struct Figures {
  std::vector<double> subject, floor, extra;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(const char* name, const Figures& figures, const char* extra_name = nullptr) {
  std::printf("%-8s", name);
  for (std::size_t k = 0; k < figures.subject.size(); ++k)
    std::printf("  %.2f s / %.2f s (%.2f x)", figures.subject[k], figures.floor[k],
                figures.subject[k] / figures.floor[k]);
  std::printf("  median ratio %.2f", [&] {
    std::vector<double> ratios;
    for (std::size_t k = 0; k < figures.subject.size(); ++k) ratios.push_back(figures.subject[k] / figures.floor[k]);
    return median(ratios);
  }());
  if (extra_name != nullptr) std::printf("  %s %.1f", extra_name, median(figures.extra));
  std::printf("\n");
  std::fflush(stdout);
}

bool wanted(const std::string& only, const char* name) {
  return only.empty() || ("," + only + ",").find("," + std::string(name) + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  const std::int64_t items = kv::bench::take_count_flag(argc, argv, "--items", smoke ? 2000 : 100000);
  const int rounds = static_cast<int>(kv::bench::take_count_flag(argc, argv, "--rounds", smoke ? 1 : 3));
  std::string only;
  for (int k = 1; k < argc; ++k) {
    if (std::strncmp(argv[k], "--only=", 7) == 0) only = argv[k] + 7;
  }

  kv::bench::LibraryShape shape;
  shape.items = items;
  auto generated = kv::bench::cached_library(shape);
  if (!generated) fail("cannot generate the library");
  kv::bench::ScratchFolder scratch("maintenance-bench");
  scratch_to_remove = scratch.path;
  // The library as the program leaves it after its first open: derived
  // structures made, identity written, journal folded in.
  const std::string prepared = scratch.path + "/prepared.sqlite3";
  copy_library(*generated, prepared);
  {
    auto opened = kv::db::open_database(prepared, false);
    if (!opened) fail("cannot open the generated library: " + opened.error().message);
    if (!kv::db::close_database(opened->database)) fail("cannot close it");
  }
  std::printf("library: %lld items, %.0f MB\n", static_cast<long long>(items), size_or_zero(prepared) / 1e6);

  const std::string live_folder = scratch.path + "/live";
  fs::create_directories(live_folder);
  const std::string live = live_folder + "/korvane.sqlite3";
  const std::string backup = scratch.path + "/chosen.korvane-backup";
  const std::string floor_copy = scratch.path + "/floor.sqlite3";

  Figures backups, restores, repairs, upgrades;
  std::vector<double> sound_opens, budget_shares;
  for (int round = 0; round < rounds; ++round) {
    if (wanted(only, "backup") || wanted(only, "restore")) {
      copy_library(prepared, live);
      Launch app;
      if (!kv::commands::initialize_app_in(app.handle, live_folder)) fail("initialize_app");
      (void)kv::watcher::stop_watcher(app.watcher);
      remove_library(backup);
      std::atomic<bool> done{false};
      double longest_wait = 0;
      std::thread asker([&] {
        while (!done.load()) {
          const auto asked = Clock::now();
          (void)kv::commands::get_settings(app.state);
          longest_wait = std::max(longest_wait, seconds_since(asked));
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
      const auto start = Clock::now();
      auto written = kv::commands::create_backup_blocking({backup}, app.handle);
      const double subject = seconds_since(start);
      done = true;
      asker.join();
      if (!written) fail("create_backup: " + written.error().message);
      remove_library(floor_copy);
      const auto floor_start = Clock::now();
      raw_copy(live, floor_copy);
      raw_integrity_check(floor_copy);
      backups.subject.push_back(subject);
      backups.floor.push_back(seconds_since(floor_start));
      backups.extra.push_back(longest_wait * 1000);

      if (wanted(only, "restore")) {
        // An outer budget as large as can be: what the staging spends shows in it.
        const std::int64_t pages = static_cast<std::int64_t>(size_or_zero(backup)) / kv::backup::kBudgetPageBytes;
        const kv::db::WorkBudgetScope outer(std::numeric_limits<std::int64_t>::max() / 2);
        const auto restore_start = Clock::now();
        auto restored = kv::commands::restore_backup_blocking({backup}, app.handle);
        const double restore_subject = seconds_since(restore_start);
        if (!restored) fail("restore_backup: " + restored.error().message);
        budget_shares.push_back(static_cast<double>(outer.used()) / static_cast<double>(std::max<std::int64_t>(pages, 1)));
        remove_library(floor_copy);
        const auto restore_floor = Clock::now();
        raw_copy(backup, floor_copy);
        raw_integrity_check(floor_copy);
        restores.subject.push_back(restore_subject);
        restores.floor.push_back(seconds_since(restore_floor));
        restores.extra.push_back(budget_shares.back());
      }
    }

    if (wanted(only, "repair")) {
      const std::string damaged = scratch.path + "/damaged.sqlite3";
      copy_library(prepared, damaged);
      const auto pages = kv::bench::object_pages(damaged, "idx_items_name", "leaf");
      if (pages.empty()) fail("no idx_items_name page");
      std::mt19937_64 random(7);
      kv::bench::garble_page(damaged, pages[pages.size() / 2], 0, 4096, random);
      const auto start = Clock::now();
      auto opened = kv::db::open_database(damaged, false);
      const double subject = seconds_since(start);
      if (!opened || opened->status.integrity != kv::db::Integrity::Recovered)
        fail("the damaged library was not repaired");
      (void)kv::db::close_database(opened->database);
      remove_library(floor_copy);
      const auto floor_start = Clock::now();
      sqlite3* db = raw_open(prepared, SQLITE_OPEN_READONLY);
      raw_exec(db, "VACUUM INTO '" + floor_copy + "'");
      sqlite3_close(db);
      repairs.subject.push_back(subject);
      repairs.floor.push_back(seconds_since(floor_start));
      const std::string sound = scratch.path + "/sound.sqlite3";
      copy_library(prepared, sound);
      const auto sound_start = Clock::now();
      auto plain = kv::db::open_database(sound, false);
      repairs.extra.push_back(seconds_since(sound_start));
      if (plain) (void)kv::db::close_database(plain->database);
      for (const auto& entry : fs::directory_iterator(scratch.path)) {
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) fs::remove(entry.path());
      }
    }

    if (wanted(only, "upgrade")) {
      const std::string behind = scratch.path + "/behind.sqlite3";
      copy_library(prepared, behind);
      sqlite3* db = raw_open(behind);
      raw_exec(db, "UPDATE derived_state SET value = value - 1 WHERE key = 'version'");
      sqlite3_close(db);
      std::atomic<bool> done{false};
      std::uintmax_t largest_wal = 0;
      std::thread watch([&] {
        while (!done.load()) {
          largest_wal = std::max(largest_wal, size_or_zero(behind + "-wal"));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      const auto start = Clock::now();
      auto opened = kv::db::open_database(behind, false);
      const double subject = seconds_since(start);
      done = true;
      watch.join();
      if (!opened) fail("upgrade: " + opened.error().message);
      (void)kv::db::close_database(opened->database);
      copy_library(prepared, floor_copy);
      const auto floor_start = Clock::now();
      db = raw_open(floor_copy);
      raw_exec(db, "PRAGMA journal_mode = WAL");
      std::vector<std::pair<std::string, std::string>> indexes;
      {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND name IN "
                           "('idx_items_parent_path', 'idx_items_large_files', 'idx_items_folder_extension', "
                           "'idx_items_size', 'idx_items_added_id', 'idx_items_unavailable_path')",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW)
          indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                               reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
        sqlite3_finalize(stmt);
      }
      raw_exec(db, "BEGIN");
      for (const auto& [name, sql] : indexes) raw_exec(db, "DROP INDEX \"" + name + "\"");
      for (const auto& [name, sql] : indexes) raw_exec(db, sql);
      // The trigram search index as plain SQL makes it from the same texts.
      raw_exec(db,
               "CREATE VIRTUAL TABLE floor_search USING fts5(path, extension, content='', columnsize=0, "
               "tokenize='trigram case_sensitive 1');"
               "INSERT INTO floor_search(floor_search, rank) VALUES ('hashsize', 16777216);"
               "INSERT INTO floor_search(rowid, path, extension) SELECT id, normalized_path, extension FROM items");
      raw_exec(db, "COMMIT");
      sqlite3_close(db);
      upgrades.subject.push_back(subject);
      upgrades.floor.push_back(seconds_since(floor_start));
      upgrades.extra.push_back(static_cast<double>(largest_wal) / 1e6);
    }
  }
  if (!backups.subject.empty()) report("backup", backups, "longest command wait (ms)");
  if (!restores.subject.empty()) report("restore", restores, "progress checks per page");
  if (!repairs.subject.empty()) report("repair", repairs, "sound open (s)");
  if (!upgrades.subject.empty()) report("upgrade", upgrades, "largest -wal (MB)");
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS of the whole run: %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
