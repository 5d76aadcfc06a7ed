// The one writer that turns scan candidates into rows of `items`. A batch is
// checked whole, then every candidate is matched against the library by
// stable key and by normalised path, and written, all in one BEGIN IMMEDIATE
// transaction: the whole batch lands or nothing does.
//
// What the user attached to an item (tags, favourite mark, virtual folder,
// date added) is never dropped by a write: a new file at a known path keeps
// the item there, an item displaced from its path hands its attachments to
// the one taking it, and a moved folder takes its whole subtree along.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/scan_candidates.h"
#include "db/sqlite.h"
#include "core/result.h"

namespace korvane::db::queries {

enum class CandidateOutcomeKind : std::uint8_t {
  Inserted = 0,
  Updated = 1,
  Moved = 2,
  Replaced = 3,
  Ignored = 4,
  Rejected = 5,
};

// Why a candidate was not written. NotIndexable goes with Ignored, every
// other reason with Rejected.
enum class EntryRejection : std::uint8_t {
  NotIndexable = 0,
  EmptyPath = 1,
  EmptyNormalizedPath = 2,
  NulByte = 3,
  EmptyName = 4,
  EmptyIdentity = 5,
  IncompleteNativeIdentity = 6,
  SizeTooLarge = 7,
  InvalidRootId = 8,
  RootMissing = 9,
};

std::string_view rejection_message(EntryRejection rejection);

inline constexpr std::string_view kDuplicatePathInBatchMessage =
    "Deux éléments du même lot ciblent le même chemin normalisé.";
inline constexpr std::string_view kPathCollisionMessage =
    "Une collision de chemins empêche la réconciliation sûre du lot.";

struct CandidateOutcome {
  std::optional<std::int64_t> item_id;  // none for ignored and rejected
  std::uint64_t candidate_index = 0;
  // Tag links of an item whose path this candidate took that did not move to
  // the item taking it over (the tags that item already had).
  std::uint64_t removed_associations = 0;
  CandidateOutcomeKind kind = CandidateOutcomeKind::Ignored;
  std::optional<EntryRejection> rejection;
  // The candidate is another name of a file whose row (`item_id`) stays at
  // the name it has.
  bool second_name = false;

  bool operator==(const CandidateOutcome&) const = default;
};

// An item a candidate moved: the keys it left and took, and for a folder
// the display paths too (its subtree followed it).
struct ItemMove {
  std::int64_t item_id = 0;
  bool folder = false;
  std::string from_key;
  std::string to_key;
  std::string from_path;  // folders only
  std::string to_path;

  bool operator==(const ItemMove&) const = default;
};

struct BatchOutcome {
  std::vector<CandidateOutcome> outcomes;  // one per candidate, in input order
  std::vector<ItemMove> moves;             // in input order
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t moved = 0;
  std::uint64_t replaced = 0;
  std::uint64_t ignored = 0;
  std::uint64_t rejected = 0;
  std::uint64_t removed_associations = 0;

  bool operator==(const BatchOutcome&) const = default;
};

// A rename the watcher saw, in the order it was reported: the keys of both
// names and the new display path.
struct SeenRename {
  std::string from_key;
  std::string to_key;
  std::string to_path;

  bool operator==(const SeenRename&) const = default;
};

// What a caller knows beyond the candidates; every part may be left empty.
struct BatchContext {
  // Renames reported since the disk was last read. Each carries the file
  // item at its old name to the new one before the candidates are met, so
  // that what became of the new name afterwards (a save that gave it
  // another file) is a change of that item. A rename onto a name that holds
  // an item, or onto an entry of another kind, carries nothing.
  std::span<const SeenRename> renames;
  // Files that recent batches moved away from a path: a file of unknown
  // identity arriving there takes such an item back (see below).
  std::span<const ItemMove> recent;
  // Items recent watcher batches inserted. While one still carries nothing
  // of its own (no tag, mark or folder), a file arriving with its identity
  // counts as a new file: a temporary written over more than one batch,
  // then renamed over the user's file.
  std::span<const std::int64_t> fresh;
  // Files that left the library: `departing` in this batch (their path is
  // gone), `departed` in a recent one (counted while still missing). A new
  // file with the same name, size and modification time as exactly one of
  // them, and the only such file, takes that item over (a move between
  // file systems, a copy then a delete).
  std::span<const std::int64_t> departing;
  std::span<const std::int64_t> departed;
  // Whether the file of that stable key is still at that display path. A
  // known file met at another path while its own still holds it is a second
  // name (a hard link): it gets no row, and a row of its own it had keeps its
  // place. Unset: the batch alone says where a file is.
  std::function<bool(const std::string& path, std::string_view stable_key)> still_there;
  // Per candidate when not empty: non-zero where its path lies in a folder
  // new to the library. No unchanged row is looked for there (few can be),
  // so such a candidate is met and written as the plain form does.
  std::span<const std::uint8_t> in_new_folder;
};

// Writes the candidates on the open connection. Ignored and rejected
// candidates are reported, not failures; two candidates with one normalised
// path, an unsafe path collision, a damaged row or any SQLite failure fail
// the whole batch and roll it back.
//
// A file of unknown identity at the path that a known file leaves takes that
// item over (a save that kept the old file beside it as a backup): the item
// stays at its path with the new file's identity, and the file that left is
// a new item where it went. `recent` extends that to files that left their
// path in earlier batches: such an item is taken back while it is missing or
// still where that move put it.
Result<BatchOutcome> apply_scan_batch(Connection& connection, const CandidateSource& candidates,
                                      std::span<const ItemMove> recent = {});
Result<BatchOutcome> apply_scan_batch(Connection& connection, const CandidateSource& candidates,
                                      const BatchContext& context);
Result<BatchOutcome> apply_scan_batch(Connection& connection, std::span<const ScanCandidate> candidates);

// The same with every candidate met and written one at a time, unchanged
// rows included: the plain form that the tests hold the writer to.
Result<BatchOutcome> apply_scan_batch_row_by_row(Connection& connection, const CandidateSource& candidates,
                                                 std::span<const ItemMove> recent = {});
Result<BatchOutcome> apply_scan_batch_row_by_row(Connection& connection, const CandidateSource& candidates,
                                                 const BatchContext& context);

}  // namespace korvane::db::queries
