// The rangement executor: recomputes the plan, creates the target folders,
// moves each file (one move that never replaces; where the file system
// cannot, a hard link at its target and the removal of its source while it
// is still that file), and re-points the library rows. The destination is
// walked from its own descriptor, each folder level opened without following
// a link, and every file goes into the folder held open; a target whose path
// no longer leads to its file (a folder moved or swapped for a link
// meanwhile) undoes the run. Every step that fails undoes the steps before
// it, last first, ignoring failures while undoing, and the error of the
// failed step is returned. Before its first change on disk a run writes its
// journal, so that a run cut short by a crash is settled at the next start:
// every file at its source or its target, once, and its row there.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/library_database.h"
#include "files/organizer_journal.h"
#include "files/organizer_plan.h"
#include "records/inputs.h"
#include "platform/file_ops.h"
#include "platform/file_system.h"
#include "core/result.h"

namespace korvane::files {

namespace messages {
inline constexpr std::string_view kOrganizationConflicts =
    "Le rangement a été annulé car un fichier du même nom existe déjà.";
inline constexpr std::string_view kComputedFolderInvalid = "Un dossier de destination calculé est invalide.";
inline constexpr std::string_view kTargetAppeared = "Un fichier du même nom existe déjà dans le dossier de rangement.";
}  // namespace messages

struct ExecuteOrganizationResult {
  std::uint64_t moved_items = 0;
  // Year folders (the parents of the targets) that this run created.
  std::uint64_t created_folders = 0;

  bool operator==(const ExecuteOrganizationResult&) const = default;
};

// Re-points one item's row at a path (the relink of the file actions).
using RelocateItem = std::function<Status(db::LibraryDatabase&, std::int64_t id, const std::string& new_path)>;

// Where the rangement reads and changes the disk and how it writes rows;
// tests make any of them fail on demand.
struct OrganizerDisk {
  platform::FileSystem& fs = platform::default_file_system();
  platform::FileOps& ops = platform::default_file_ops();
  RelocateItem relocate = {};  // empty: relocate_item on `fs`
};

// The whole rangement on the library, under the caller's lock,
// with its journal at `journal_path` while it changes the disk.
Result<ExecuteOrganizationResult> run_organization(db::LibraryDatabase& library,
                                                   const records::ExecuteOrganizationInput& input,
                                                   const std::string& journal_path, OrganizerDisk disk = {});

// Settles the run a journal left at `journal_path` describes, under the
// caller's lock, before anything else uses the library. Rows that were
// re-pointed mean the run had moved every file: it is finished (a second
// name left at a source is removed); otherwise it is undone. A file that
// cannot go back stays at its target; each row whose path is the move's
// source or target then follows its file. The journal goes once every file
// has one name and its row; otherwise it stays for the next start and the
// first error is answered. No journal: nothing to do.
Status settle_organization_journal(db::LibraryDatabase& library, const std::string& journal_path, OrganizerDisk disk = {});

struct RollbackOutcome {
  // The moves whose file stays at its target (last first), so that their
  // rows can follow it.
  std::vector<JournalMove> stranded;
  // False when a file kept both names because a removal failed.
  bool settled = true;
};

// Puts moved files back at their sources, last move first, the way they
// went. A file found at both names (a move cut short) loses its target name. A source taken by
// something else, or a file no longer at its target, is left alone.
RollbackOutcome rollback_moves(std::span<const JournalMove> moves, platform::FileOps& ops);

// Removes the folders that are empty, last first; the others stay.
void remove_created_folders(std::span<const std::string> folders, platform::FileOps& ops);

}  // namespace korvane::files
