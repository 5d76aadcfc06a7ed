// What the open makes of damaged copies of a real library: a generated
// library (items under watch roots, tags, tag links, virtual-folder
// placements, free pages) damaged in pages of one kind at a time (see
// library_damage.h), each copy opened with `open_database` as the start does.
// Counted per kind, apart for the copies whose damaged pages are all outside
// the program tables' own pages ("derived only") and the others ("rows hit"):
//   before   refused by the quick check alone, as the open refused them
//            before it could repair;
//   repaired opened as rebuilt from the rows, and of those the ones whose
//            rows all read back as the undamaged library holds them;
//   as is    opened without repair, and of those the ones whose full check
//            or search index check still fails, then the ones the index
//            rebuild (`optimize_library`) mends;
//   refused  refused by the open.
// With the median time of a repairing open beside a sound one.
//
//   damage_bench [--items=N] [--copies=C]   N = 12,000, C = 20 (100 for random pages)
//   damage_bench --smoke                    N = 1,500, C = 2
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <tuple>

#include "bench_files.h"
#include "db/library_database.h"
#include "db/maintenance.h"
#include "library_damage.h"
#include "library_generator.h"

namespace kv = korvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "damage_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string make_library(const std::string& folder, std::int64_t items) {
  fs::create_directories(folder);
  const std::string path = folder + "/library.sqlite3";
  fs::remove(path);
  auto opened = kv::db::open_database(path);
  if (!opened) fail("open " + path);
  kv::bench::LibraryShape shape;
  shape.items = items;
  shape.tags = 60;
  shape.watch_roots = 6;
  shape.virtual_folders = 30;
  if (!kv::bench::generate_library(opened->database.connection, shape)) fail("generate");
  // Free pages, as a library that lost rows has.
  if (!opened->database.connection.exec(
          "CREATE TABLE scratch AS SELECT randomblob(3000) FROM items LIMIT 400; DROP TABLE scratch;"))
    fail("free pages");
  if (!opened->database.connection.close()) fail("close");
  return path;
}

bool checks_pass(kv::db::Connection& connection) {
  if (!kv::db::check_integrity(connection)) return false;
  for (const char* table : {"item_search", "item_chars"}) {
    if (!connection.exec(std::string("INSERT INTO ") + table + "(" + table + ", rank) VALUES ('integrity-check', 0)"))
      return false;
  }
  return true;
}

struct Tally {
  int copies = 0, before_refused = 0, repaired = 0, repaired_whole = 0, as_is = 0, as_is_damaged = 0,
      as_is_mended = 0, refused = 0;
};

void print_tally(const char* name, const Tally& tally) {
  std::printf("%-36s %6d %8d %9d %7d %6d %9d %7d %8d\n", name, tally.copies, tally.before_refused, tally.repaired,
              tally.repaired_whole, tally.as_is, tally.as_is_damaged, tally.as_is_mended, tally.refused);
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = kv::bench::take_smoke_flag(argc, argv);
  const std::int64_t items = kv::bench::take_count_flag(argc, argv, "--items", smoke ? 1500 : 12000);
  const std::int64_t copies = kv::bench::take_count_flag(argc, argv, "--copies", smoke ? 2 : 20);
  const std::string folder = kv::bench::bench_cache_dir() + "/damage-" + std::to_string(items);
  const std::string made = make_library(folder, items);
  const auto truth = kv::bench::program_rows(made);
  std::printf("library: %zu items, %zu tags, %zu tag links, %zu placements\n", truth.at("items").size(),
              truth.at("tags").size(), truth.at("item_tags").size(), truth.at("item_virtual_folders").size());

  std::vector<double> sound_opens, repairing_opens;
  const kv::bench::DamageKind kinds[] = {
      kv::bench::DamageKind::FreelistTrunk, kv::bench::DamageKind::SearchIndexPage,
      kv::bench::DamageKind::IndexPage,     kv::bench::DamageKind::TextBlockPage,
      kv::bench::DamageKind::TablePage,     kv::bench::DamageKind::RandomPages,
  };
  const std::vector<std::int64_t> rows_at = kv::bench::row_pages(made);
  std::printf("%-36s %6s %8s %9s %7s %6s %9s %7s %8s\n", "damage (pages of)", "copies", "before", "repaired", "whole",
              "as is", "damaged", "mended", "refused");
  Tally derived_total, rows_total;
  for (const auto kind : kinds) {
    Tally derived_only, rows_hit;
    const std::int64_t count = kind == kv::bench::DamageKind::RandomPages && !smoke ? copies * 5 : copies;
    for (std::int64_t n = 0; n < count; ++n) {
      const std::string path = folder + "/copy.sqlite3";
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("copy.sqlite3")) fs::remove(entry.path());
      }
      fs::copy_file(made, path);
      std::mt19937_64 random(static_cast<std::uint64_t>(n) * 131 + static_cast<std::uint64_t>(kind));
      const std::vector<std::int64_t> hit = kv::bench::damage_library(path, kind, random);
      if (hit.empty()) fail("nothing to damage");
      const bool touches_rows = std::any_of(hit.begin(), hit.end(), [&](std::int64_t page) {
        return std::binary_search(rows_at.begin(), rows_at.end(), page);
      });
      Tally& tally = touches_rows ? rows_hit : derived_only;
      ++tally.copies;
      if (!kv::db::quick_check_file(path)) ++tally.before_refused;
      const auto start = Clock::now();
      auto opened = kv::db::open_database(path, false);
      const double took = seconds_since(start);
      if (!opened) {
        ++tally.refused;
        continue;
      }
      if (opened->status.integrity == kv::db::Integrity::Recovered) {
        repairing_opens.push_back(took);
        ++tally.repaired;
        (void)opened->database.connection.close();
        try {
          const auto rows = kv::bench::program_rows(path);
          if (rows == truth) {
            ++tally.repaired_whole;
          } else {
            for (const auto& [table, held] : rows) {
              std::size_t same = 0;
              for (const auto& row : held) same += std::binary_search(truth.at(table).begin(), truth.at(table).end(), row);
              if (held != truth.at(table))
                std::fprintf(stderr, "  copy %lld: %s holds %zu rows, %zu of the %zu written\n",
                             static_cast<long long>(n), table.c_str(), held.size(), same, truth.at(table).size());
            }
          }
        } catch (const std::exception& error) {
          std::fprintf(stderr, "  copy %lld: %s\n", static_cast<long long>(n), error.what());
        }
        continue;
      }
      sound_opens.push_back(took);
      ++tally.as_is;
      if (!checks_pass(opened->database.connection)) {
        ++tally.as_is_damaged;
        if (kv::db::optimize_library(opened->database.connection) && checks_pass(opened->database.connection))
          ++tally.as_is_mended;
      }
      (void)opened->database.connection.close();
    }
    for (const auto& [tally, total, which] :
         {std::tuple{&derived_only, &derived_total, "derived only"}, std::tuple{&rows_hit, &rows_total, "rows hit"}}) {
      if (tally->copies == 0) continue;
      print_tally((std::string(kv::bench::damage_kind_name(kind)) + ", " + which).c_str(), *tally);
      total->copies += tally->copies;
      total->before_refused += tally->before_refused;
      total->repaired += tally->repaired;
      total->repaired_whole += tally->repaired_whole;
      total->as_is += tally->as_is;
      total->as_is_damaged += tally->as_is_damaged;
      total->as_is_mended += tally->as_is_mended;
      total->refused += tally->refused;
    }
  }
  print_tally("all, derived only", derived_total);
  print_tally("all, rows hit", rows_total);
  std::printf("open: sound copy median %.3f s, repairing open median %.3f s\n", median(sound_opens),
              median(repairing_opens));
  return 0;
}
