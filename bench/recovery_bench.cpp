// Rows brought back from damaged libraries: the program's recovery (plain
// SQLite API, db/row_salvage.h) beside SQLite's own `.recover` (a sqlite3 shell
// built with SQLITE_ENABLE_DBPAGE_VTAB, which Debian's is not), both measured
// against the undamaged library the run made.
//
// A generated library of --items items, opened once by the program (its
// derived structures and identity made), is the ground truth. Each of
// --libraries copies gets a run of random bytes in each of 1 to 16 random
// pages (library_damage.h's RandomPages, seeded: the same files every run);
// the program's open says whether it is refused or repaired; then both
// recoveries run on the same file.
//
// The shell is given by --shell=PATH or KORVANE_RECOVER_SHELL; without one
// only the program's recovery is measured.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_files.h"
#include "db/database_files.h"
#include "db/library_database.h"
#include "db/row_salvage.h"
#include "library_damage.h"
#include "library_generator.h"

namespace kv = korvane;
namespace fs = std::filesystem;

namespace {

// Being [[noreturn]], it lets a caller go on to use a result straight after testing it for
// failure, as main does with the cached library and the opened ground truth.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "recovery_bench: %s\n", what.c_str());
  std::exit(1);
}

// The tables the report counts, as the user knows them.
const char* const kTables[] = {"items", "tags", "item_tags", "item_virtual_folders"};
// Runs parallel to kTables, and the order is fixed: 0 items, 1 tags, 2 tag links, 3 placements.
// reported_lost, add, print_totals and main use those indexes as bare numbers, so a reordering or
// an insertion has to be carried through all of them.
const char* const kTableNames[] = {"items", "tags", "tag links", "placements"};
constexpr int kTableCount = 4;

// count_rows raises `exact` only for a row it has just added to `rows`, so exact never exceeds
// rows. When it is given no truth to compare with, exact stays 0.
struct Count {
  std::int64_t rows = 0;   // rows in the table
  std::int64_t exact = 0;  // of which are rows of the ground truth, every column equal
};
using Counts = std::array<Count, kTableCount>;

// Each row of each counted table as one text (every column quoted), by table.
using Truth = std::array<std::set<std::string>, kTableCount>;

// Without the CREATE flag a missing file is an error, not a new empty database, which is how
// count_rows comes to answer zeros for it. SQLite can hand back a handle even when the open fails,
// so that handle is closed too; closing a null one does nothing.
sqlite3* open_read_only(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Joins a row into one text that can be looked up in a set. For columns id and name, the row (7,
// 'a') becomes 7,'a', with a comma after each value. quote() turns NULL into the word NULL, where
// a bare NULL would make the whole joined text NULL, and it keeps the number 1 apart from the text
// '1'.
std::string row_query(const char* table, const std::vector<std::string>& columns) {
  std::string sql = "SELECT ''";
  for (const auto& column : columns) sql += " || quote(\"" + column + "\") || ','";
  return sql + " FROM main.\"" + table + "\"";
}

std::vector<std::string> columns_of(sqlite3* db, const char* table) {
  std::vector<std::string> columns;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", -1, &stmt, nullptr) != SQLITE_OK)
    return columns;
  // SQLITE_STATIC means SQLite keeps the pointer without copying, so the name must outlive the
  // statement; the callers pass the literals of kTables.
  sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
  while (sqlite3_step(stmt) == SQLITE_ROW) columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  return columns;
}

// Rows of the file at `path` (a missing table or file counts none), each
// compared with the ground truth's columns.
Counts count_rows(const std::string& path, const Truth* truth, const std::array<std::vector<std::string>, kTableCount>& columns,
                  Truth* texts = nullptr) {
  // Serves two passes. The first, with no truth, fills `texts` from the undamaged library; the
  // later ones look each row of a recovered file up in that set. Every count starts at zero, so
  // whatever can't be read simply adds nothing.
  Counts counts{};
  sqlite3* db = open_read_only(path);
  if (db == nullptr) return counts;
  for (int t = 0; t < kTableCount; ++t) {
    const std::string sql = row_query(kTables[t], columns[t]);
    sqlite3_stmt* stmt = nullptr;
    // A table that is absent or can't be queried keeps its zeros, and the remaining tables are
    // still counted.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) continue;
    // The loop ends on any result other than a row, an error included, so the rows read before an
    // error stay counted.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // Copied into a string at once, because SQLite's text pointer is valid only until the
      // statement is stepped again or finalized.
      const std::string text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      ++counts[t].rows;
      if (truth != nullptr && (*truth)[t].contains(text)) ++counts[t].exact;
      if (texts != nullptr) (*texts)[t].insert(text);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return counts;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncating matters: the same damaged path is rewritten for each library, and nothing of the
// previous round's bytes may remain.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// RUSAGE_CHILDREN takes in only children that have ended and been waited for, so a difference
// between two readings means something only once std::system has returned. User and system time
// are added, whole seconds and microseconds apart: 1 s and 0 s with 500,000 and 250,000 µs give
// 1.75.
double cpu_seconds_of_children() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of this process but none of its children, so the program's recovery, which
// runs in-process, and the shells, which don't, are each read from their own counter.
double cpu_seconds_of_self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the program's own open makes of the file (on a copy: an open writes):
// "accepted", "repaired" (rebuilt from its rows) or the refusal's code.
std::string open_verdict(const std::string& damaged, const std::string& scratch) {
  const std::string copy = scratch + "/opened.sqlite3";
  // A -wal or -shm left beside the name by an earlier open could be taken by SQLite as belonging
  // to the new copy, so all three go before the copy is made.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy + suffix);
  fs::copy_file(damaged, copy);
  auto opened = kv::db::open_database(copy, false);
  std::string verdict;
  if (!opened) {
    verdict = kv::error_code_name(opened.error().code);
  } else {
    // A set damaged_copy is the sign that the open rebuilt the library; it holds the path of the
    // file set aside, which is deleted here so that the scratch folder doesn't grow with each
    // library.
    verdict = opened->damaged_copy ? "repaired" : "accepted";
    if (opened->damaged_copy) fs::remove(*opened->damaged_copy);
    (void)opened->database.connection.close();
  }
  // Sweeps whatever the open left under the copy's name, side files included; rfind with position
  // 0 tests for a prefix only. The damaged library and the recoveries' results have other names
  // and stay.
  for (const auto& entry : fs::directory_iterator(scratch)) {
    if (entry.path().filename().string().rfind("opened.sqlite3", 0) == 0) fs::remove(entry.path());
  }
  return verdict;
}

// The existence test comes first because copy_file throws on a missing source, and a recovery may
// have produced no file at all. Such a file gets an empty verdict and counts as not opening.
bool opens_in_program(const std::string& path, const std::string& scratch) {
  const std::string verdict = fs::exists(path) ? open_verdict(path, scratch) : "";
  return verdict == "accepted" || verdict == "repaired";
}

// Sums over many libraries. The ground truth is added again for each one, so the table sums
// compare directly: with 12,000 items in the truth, 100 libraries make 1,200,000 to get back.
struct Totals {
  int libraries = 0;
  std::array<std::int64_t, kTableCount> truth{}, ours{}, ours_exact{}, reference{}, reference_exact{};
  int ours_everything = 0, reference_everything = 0;        // every row of the four tables, exactly
  int ours_items_999 = 0, reference_items_999 = 0;          // at least 99.9 % of the items, exactly
  int ours_opens = 0, reference_opens = 0;                  // the result opens in the program
  int ours_failed = 0;                                      // our recovery answered an error
  // What our report says did not come back (links: lost and dropped), and
  // the copies whose report of the lost items is the number truly missing,
  // above it or below it.
  std::array<std::int64_t, kTableCount> reported_lost{};
  int items_reported_exactly = 0, items_reported_above = 0, items_reported_below = 0;
};

// What our report says did not come back of each counted table; the links
// dropped are of both kinds, so tag links and placements are compared as one.
std::array<std::int64_t, kTableCount> reported_lost(const kv::db::SalvagedRows& rows) {
  const auto n = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  // Index 2 carries both kinds of link and index 3 stays 0, so that nothing is counted twice: 5
  // lost tag links, 3 lost placements and 2 dropped links give 10 at index 2.
  return {n(rows.lost_items), n(rows.lost_tags), n(rows.lost_item_tags + rows.lost_placements + rows.dropped_links), 0};
}

void add(Totals& totals, const Counts& truth, const Counts& ours, const std::optional<Counts>& reference,
         bool ours_opens, bool reference_opens, bool ours_failed, const kv::db::SalvagedRows* report) {
  ++totals.libraries;
  // The report is null when the recovery answered an error. Such a library still adds to the truth
  // and to ours_failed, but to none of the reported figures, so the three items_reported tallies
  // add up to the successful recoveries only.
  if (report != nullptr) {
    const auto lost = reported_lost(*report);
    for (int t = 0; t < kTableCount; ++t) totals.reported_lost[t] += lost[t];
    // Counts rows, not exact rows: an item that came back with an altered column is not missing
    // here, it only lowers the exact count.
    const std::int64_t missing = truth[0].rows - ours[0].rows;
    totals.items_reported_exactly += lost[0] == missing ? 1 : 0;
    totals.items_reported_above += lost[0] > missing ? 1 : 0;
    totals.items_reported_below += lost[0] < missing ? 1 : 0;
  }
  bool ours_all = true, reference_all = true;
  for (int t = 0; t < kTableCount; ++t) {
    totals.truth[t] += truth[t].rows;
    totals.ours[t] += ours[t].rows;
    totals.ours_exact[t] += ours[t].exact;
    ours_all = ours_all && ours[t].exact == truth[t].rows && ours[t].rows == truth[t].rows;
    if (reference) {
      totals.reference[t] += (*reference)[t].rows;
      totals.reference_exact[t] += (*reference)[t].exact;
      reference_all = reference_all && (*reference)[t].exact == truth[t].rows;
    }
  }
  totals.ours_everything += ours_all ? 1 : 0;
  // 99.9 % in whole numbers, free of rounding. With 12,000 items the bound is 11,988,000, so
  // 11,988 exact items pass and 11,987 don't.
  totals.ours_items_999 += ours[0].exact * 1000 >= truth[0].rows * 999 ? 1 : 0;
  if (reference) {
    totals.reference_everything += reference_all ? 1 : 0;
    totals.reference_items_999 += (*reference)[0].exact * 1000 >= truth[0].rows * 999 ? 1 : 0;
  }
  totals.ours_opens += ours_opens ? 1 : 0;
  totals.reference_opens += reference_opens ? 1 : 0;
  totals.ours_failed += ours_failed ? 1 : 0;
}

void print_totals(const char* title, const Totals& totals, bool with_reference) {
  std::printf("\n%s: %d libraries\n", title, totals.libraries);
  // The refused group can be empty, when the program's open accepted or repaired every file; the
  // title line is still printed to show it.
  if (totals.libraries == 0) return;
  std::printf("  %-12s %12s %22s", "table", "ground truth", "ours (exact)");
  if (with_reference) std::printf(" %22s", ".recover (exact)");
  std::printf("\n");
  for (int t = 0; t < kTableCount; ++t) {
    std::printf("  %-12s %12lld %12lld (%7lld)", kTableNames[t], static_cast<long long>(totals.truth[t]),
                static_cast<long long>(totals.ours[t]), static_cast<long long>(totals.ours_exact[t]));
    if (with_reference)
      std::printf(" %12lld (%7lld)", static_cast<long long>(totals.reference[t]),
                  static_cast<long long>(totals.reference_exact[t]));
    std::printf("\n");
  }
  std::printf("  not back, ours: truly missing / reported lost (links: with those dropped)\n");
  const auto missing = [&](int t) { return static_cast<long long>(totals.truth[t] - totals.ours[t]); };
  std::printf("  %-22s %12lld %12lld\n", "items", missing(0), static_cast<long long>(totals.reported_lost[0]));
  std::printf("  %-22s %12lld %12lld\n", "tags", missing(1), static_cast<long long>(totals.reported_lost[1]));
  // Tag links and placements are summed on the missing side because the reported side has them
  // only as one figure.
  std::printf("  %-22s %12lld %12lld\n", "tag links, placements", missing(2) + missing(3),
              static_cast<long long>(totals.reported_lost[2]));
  std::printf("  lost items reported exactly in %d, above in %d, below in %d\n", totals.items_reported_exactly,
              totals.items_reported_above, totals.items_reported_below);
  std::printf("  every row back: ours %d", totals.ours_everything);
  if (with_reference) std::printf(", .recover %d", totals.reference_everything);
  std::printf("\n  >= 99.9 %% of the items back: ours %d", totals.ours_items_999);
  if (with_reference) std::printf(", .recover %d", totals.reference_items_999);
  std::printf("\n  opens in the program: ours %d", totals.ours_opens);
  if (with_reference) std::printf(", .recover %d", totals.reference_opens);
  std::printf("\n  our recovery failed: %d\n", totals.ours_failed);
}

// Takes every "flag=value" out of argv and returns the last value given, or an empty string when
// there is none. A flag written without "=" is not matched and stays in argv.
std::string take_text_flag(int& argc, char** argv, std::string_view flag) {
  const std::string prefix = std::string(flag) + "=";
  std::string value;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
    value = argv[i] + prefix.size();
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    // The shift moved the next argument into slot i, so the index steps back to have it examined
    // too; otherwise the second of two adjacent flags would be skipped.
    --i;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // Read before the other flags, since it decides the defaults for --items and --libraries.
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  const std::int64_t items = kv::bench::take_count_flag(argc, argv, "--items", smoke ? 2000 : 12000);
  const std::int64_t libraries = kv::bench::take_count_flag(argc, argv, "--libraries", smoke ? 3 : 100);
  const std::int64_t first_seed = kv::bench::take_count_flag(argc, argv, "--seed", 1);
  const bool verbose = kv::bench::take_count_flag(argc, argv, "--verbose", 0) != 0;
  std::string shell = take_text_flag(argc, argv, "--shell");
  // The environment is consulted only when the flag gave nothing, so --shell wins over it.
  if (shell.empty() && std::getenv("KORVANE_RECOVER_SHELL") != nullptr) shell = std::getenv("KORVANE_RECOVER_SHELL");
  const bool with_reference = !shell.empty();

  kv::bench::LibraryShape shape;
  shape.items = items;
  shape.tags = 12;
  shape.watch_roots = 2;
  shape.virtual_folders = 20;
  const std::string generated = *[&] {
    auto path = kv::bench::cached_library(shape);
    if (!path) fail("generating the library: " + path.error().message);
    return path;
  }();

  kv::bench::ScratchFolder scratch("recovery");
  const std::string truth_path = scratch.path + "/truth.sqlite3";
  fs::copy_file(generated, truth_path);
  {
    // As the program leaves it: derived structures, identity, journal folded in.
    auto opened = kv::db::open_database(truth_path, false);
    if (!opened) fail("opening the ground truth: " + opened.error().message);
    // Leaving WAL mode brings the journal's content into the main file. read_file takes that file
    // alone, so rows still in a -wal would be absent from every damaged copy and wrongly look
    // lost.
    if (!opened->database.connection.exec("PRAGMA journal_mode = DELETE")) fail("journal mode");
    (void)opened->database.connection.close();
  }
  // Read once from the ground truth and used for every recovered file too, so that both sides
  // build their row texts from the same columns in the same order.
  std::array<std::vector<std::string>, kTableCount> columns;
  {
    sqlite3* db = open_read_only(truth_path);
    for (int t = 0; t < kTableCount; ++t) columns[t] = columns_of(db, kTables[t]);
    sqlite3_close(db);
  }
  Truth truth_rows;
  const Counts truth = count_rows(truth_path, nullptr, columns, &truth_rows);
  const std::string pristine = read_file(truth_path);
  // Used only for the page count printed below: a file of 12,288,000 bytes is shown as 3000 pages.
  const std::int64_t page_size = 4096;
  const std::int64_t pages = static_cast<std::int64_t>(pristine.size()) / page_size;
  std::printf("ground truth: %lld items, %lld tags, %lld tag links, %lld placements, %lld pages of %lld bytes\n",
              static_cast<long long>(truth[0].rows), static_cast<long long>(truth[1].rows),
              static_cast<long long>(truth[2].rows), static_cast<long long>(truth[3].rows),
              static_cast<long long>(pages), static_cast<long long>(page_size));
  if (!with_reference) std::printf("no shell given (--shell=PATH): .recover is not measured\n");

  Totals all, refused;
  std::map<std::string, int> refusals;
  double ours_cpu = 0, reference_cpu = 0;
  for (std::int64_t k = 0; k < libraries; ++k) {
    // Each library has a generator of its own, seeded by its number, so one can be reproduced
    // without the ones before it: with the default first seed, the verbose line "library 41" is
    // what --seed=41 --libraries=1 makes again.
    std::mt19937_64 random(static_cast<std::uint64_t>(first_seed + k));
    const std::string damaged = scratch.path + "/damaged.sqlite3";
    write_file(damaged, pristine);
    kv::bench::damage_library(damaged, kv::bench::DamageKind::RandomPages, random);
    // Tried on a copy, so both recoveries below still find the damaged file as the damage left it.
    const std::string reason = open_verdict(damaged, scratch.path);
    ++refusals[reason];

    const std::string ours_path = scratch.path + "/ours.sqlite3";
    fs::remove(ours_path);
    const double before_ours = cpu_seconds_of_self();
    auto ours = kv::db::salvage_library_rows(damaged, ours_path, scratch.path + "/ours-scratch.sqlite3");
    ours_cpu += cpu_seconds_of_self() - before_ours;
    // A failed recovery is given zeros and counts as having brought nothing back, rather than
    // being left out of the totals.
    const Counts ours_counts = ours ? count_rows(ours_path, &truth_rows, columns) : Counts{};
    const bool ours_opens = ours && opens_in_program(ours_path, scratch.path);

    std::optional<Counts> reference;
    bool reference_opens = false;
    if (with_reference) {
      const std::string reference_path = scratch.path + "/reference.sqlite3";
      // Without this the second shell would run its SQL on the previous library's result, and a
      // run that produced nothing would be credited with those old rows.
      fs::remove(reference_path);
      const double before = cpu_seconds_of_children();
      // The first shell writes the recovered content as SQL and the second executes it into a new
      // file. Error output and the exit status are ignored on purpose: the result is judged by the
      // rows and by whether the file opens.
      const std::string command = "'" + shell + "' '" + damaged + "' .recover 2>/dev/null | '" + shell + "' '" +
                                  reference_path + "' >/dev/null 2>&1";
      (void)std::system(command.c_str());
      reference_cpu += cpu_seconds_of_children() - before;
      reference = count_rows(reference_path, &truth_rows, columns);
      reference_opens = opens_in_program(reference_path, scratch.path);
    }
    // Points into `ours`, which lives until the end of this round; add only reads through it and
    // keeps no pointer.
    const kv::db::SalvagedRows* report = ours ? &*ours : nullptr;
    add(all, truth, ours_counts, reference, ours_opens, reference_opens, !ours, report);
    // The second group is a subset of the first: a library refused with this code is added to
    // both.
    if (reason == kv::error_code_name(kv::ErrorCode::DatabaseCorrupt))
      add(refused, truth, ours_counts, reference, ours_opens, reference_opens, !ours, report);
    if (verbose) {
      std::printf("library %3lld: %-16s items ours %6lld", static_cast<long long>(k + 1), reason.c_str(),
                  static_cast<long long>(ours_counts[0].exact));
      if (reference) std::printf(" .recover %6lld", static_cast<long long>((*reference)[0].exact));
      if (ours)
        std::printf(" lost %6lld of %6lld missing", static_cast<long long>(ours->lost_items),
                    static_cast<long long>(truth[0].rows - ours_counts[0].rows));
      std::printf(" links ours %6lld", static_cast<long long>(ours_counts[2].exact));
      if (ours)
        std::printf(" lost %5lld of %5lld missing", static_cast<long long>(reported_lost(*ours)[2]),
                    static_cast<long long>(truth[2].rows + truth[3].rows - ours_counts[2].rows - ours_counts[3].rows));
      if (reference) std::printf(" .recover %6lld", static_cast<long long>((*reference)[2].exact));
      if (!ours) std::printf(" (ours: %s)", ours.error().message.c_str());
      std::printf("\n");
    }
  }

  std::printf("\nthe program's open (accepted, repaired from its rows, or refused with the code):");
  // The map keeps its keys sorted, so the verdicts print in alphabetical order, whatever order
  // they occurred in.
  for (const auto& [reason, count] : refusals) std::printf(" %s %d", reason.c_str(), count);
  std::printf("\n");
  print_totals("refused as damaged (databaseCorrupt), where the program offers the recovery", refused, with_reference);
  print_totals("every damaged library", all, with_reference);
  std::printf("\nCPU time of the recoveries: ours %.2f s", ours_cpu);
  if (with_reference) std::printf(", .recover (both shells) %.2f s", reference_cpu);
  std::printf("\n");
  return 0;
}
