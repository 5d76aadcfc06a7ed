// The rangement executor: recomputes the plan, creates the target folders,
// moves each file by a hard link at its target and the removal of its source,
// and re-points the library rows. Every step that fails undoes the steps
// before it, last first, ignoring failures while undoing, and the error of
// the failed step is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "files/organizer_plan.h"
#include "ipc/inputs.h"
#include "platform/file_ops.h"
#include "platform/file_system.h"
#include "result.h"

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
using RelocateItem = std::function<Status(db::Connection&, std::int64_t id, const std::string& new_path)>;

// Where the rangement reads and changes the disk and how it writes rows;
// tests make any of them fail on demand.
struct OrganizerDisk {
  platform::FileSystem& fs = platform::default_file_system();
  platform::FileOps& ops = platform::default_file_ops();
  RelocateItem relocate = {};  // empty: relocate_item on `fs`
};

// The whole rangement on the library connection, under the caller's lock.
Result<ExecuteOrganizationResult> run_organization(db::Connection& connection,
                                                   const ipc::ExecuteOrganizationInput& input, OrganizerDisk disk = {});

// Puts moved files back at their sources, last move first. A source that is
// taken again, or a target that is gone, is left alone. Answers the moves
// whose file stays at its target (last first), so that their rows can follow.
std::vector<OrganizationMove> rollback_moves(std::span<const OrganizationMove> moves, platform::FileOps& ops);

// Removes the folders that are empty, last first; the others stay.
void remove_created_folders(std::span<const std::string> folders, platform::FileOps& ops);

}  // namespace korvane::files
