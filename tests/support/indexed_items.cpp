/*
 * Takes one real path through metadata, entry and scan candidate to a batch of one, and reads
 * items back by id. Failures reported on the way are thrown as std::runtime_error naming the path
 * or id.
 */
#include "support/indexed_items.h"

#include <span>
#include <stdexcept>

#include "db/items.h"
#include "db/scan_batch.h"
#include "watcher/entry.h"

namespace korvane::testing {

std::int64_t index_path(TempLibrary& library, const std::string& path, std::optional<std::int64_t> watch_root_id) {
  auto metadata = platform::default_file_system().metadata(path, /*follow=*/false);
  if (!metadata) throw std::runtime_error("cannot index " + path + ": " + metadata.error().text());
  auto candidate =
      watcher::build_scan_candidate(watcher::entry_from_metadata(path, *metadata, /*follow=*/false), watch_root_id);
  if (!candidate) throw std::runtime_error("cannot index " + path + ": " + candidate.error().message);
  // The span views the one candidate in place, so its result is read at index 0; a result without
  // an item id counts as a failure too.
  auto outcome = db::queries::apply_scan_batch(library.connection(),
                                               std::span<const watcher::ScanCandidate>(&*candidate, 1));
  if (!outcome || !outcome->outcomes.at(0).item_id) throw std::runtime_error("cannot index " + path);
  return *outcome->outcomes[0].item_id;
}

db::queries::ItemDetail item_detail(TempLibrary& library, std::int64_t id) {
  auto detail = db::queries::get_item_detail(library.connection(), id);
  if (!detail) throw std::runtime_error("no item " + std::to_string(id) + ": " + detail.error().message);
  return *detail;
}

}  // namespace korvane::testing
