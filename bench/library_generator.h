// Synthetic libraries for the benchmarks, written straight with SQL: a folder
// tree of items under watch roots plus loose items, tags with skewed
// popularity, a few links per item and a small tree of virtual folders.
// Deterministic for a given shape, and built once into a cache folder so that
// a million-item library costs its minute only on the first run.
#pragma once

#include <cstdint>
#include <string>

#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::bench {

struct LibraryShape {
  std::int64_t items = 100000;  // folder and file items, the roots' own included
  int tags = 200;
  int watch_roots = 20;
  int max_links_per_item = 3;  // each item carries 0 to this many tags
  int virtual_folders = 40;
  std::uint64_t seed = 42;
  // Named as a tree just scanned: files "fichier-<serial % 2>-<serial>" in
  // folders "dossier-<n>", every item added within the last day. A term's
  // matches then lie together in name order (half the files under
  // "fichier-1"), and the recent view holds the whole library.
  bool scanned_names = false;
};

// The folder the generated libraries are kept in; KORVANE_BENCH_CACHE
// overrides the default under /tmp.
std::string bench_cache_dir();

// The path of a migrated library file of that shape, generated on first use
// (into a temporary name, renamed when complete) and reused afterwards.
Result<std::string> cached_library(const LibraryShape& shape);

// Fills a freshly migrated, empty library with the shape's rows, in one
// transaction.
Status generate_library(db::Connection& connection, const LibraryShape& shape);

// Rows of a generated library that benchmarks aim their scopes at.
struct LibraryLandmarks {
  std::int64_t popular_tag_id = 0;     // the most used tag
  std::int64_t virtual_folder_id = 0;  // the folder with the most items
  std::int64_t directory_id = 0;       // the folder item with the most children
};
Result<LibraryLandmarks> find_landmarks(db::Connection& connection);

// Opens a generated library with the program's pragmas and derived
// structures, without the integrity check that a real start-up runs.
Result<db::Connection> open_bench_library(const std::string& path);

}  // namespace korvane::bench
