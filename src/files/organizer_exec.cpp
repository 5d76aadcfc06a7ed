#include "files/organizer_exec.h"

#include <set>
#include <utility>
#include <vector>

#include "files/actions.h"
#include "paths.h"

namespace korvane::files {

namespace {

using platform::FileType;
using platform::SystemErrorKind;

// The folders one run made: every one of them, in creation order, for the
// undo (a category folder made on the way to a year folder included, so that
// a failed run leaves no empty tree behind), and how many of them were
// target folders, for the answer.
struct CreatedFolders {
  std::vector<std::string> all;
  std::uint64_t targets = 0;
};

// Makes `folder` (a target folder below `destination`) and the missing
// folders between it and the destination. Every level that already exists
// must be a folder itself: through a link in the way the files would land
// outside the destination, and on a file in the way the links would fail.
Status make_target_folder(const std::string& folder, const std::string& destination, platform::FileOps& ops,
                          CreatedFolders& created) {
  const PathRules& rules = native_path_rules();
  std::vector<std::string> missing;
  std::string current = folder;
  while (!rules.same_path(current, destination)) {
    auto type = ops.entry_type(current);
    if (type) {
      if (*type != FileType::Directory) return Unexpected{io_error()};
    } else if (type.error().kind() == SystemErrorKind::NotFound) {
      missing.push_back(current);
    } else {
      return Unexpected{io_error()};
    }
    std::string up = rules.parent(current);
    if (up.empty() || up == current) break;
    current = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!ops.create_folder(*it)) return Unexpected{io_error()};
    created.all.push_back(*it);
    if (*it == folder) ++created.targets;
  }
  return {};
}

RelocateItem relocate_on(platform::FileSystem& fs) {
  return [&fs](db::Connection& connection, std::int64_t id, const std::string& new_path) -> Status {
    auto relinked = relocate_item(connection, id, new_path, DiskView{fs});
    if (!relinked) return Unexpected{std::move(relinked).error()};
    return {};
  };
}

}  // namespace

std::vector<OrganizationMove> rollback_moves(std::span<const OrganizationMove> moves, platform::FileOps& ops) {
  std::vector<OrganizationMove> stranded;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    if (!ops.exists(it->destination_path)) continue;
    if (ops.exists(it->source_path) || !ops.hard_link(it->destination_path, it->source_path)) {
      stranded.push_back(*it);
      continue;
    }
    (void)ops.remove_file(it->destination_path);
  }
  return stranded;
}

void remove_created_folders(std::span<const std::string> folders, platform::FileOps& ops) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)ops.remove_empty_folder(*it);
}

Result<ExecuteOrganizationResult> run_organization(db::Connection& connection,
                                                   const ipc::ExecuteOrganizationInput& input, OrganizerDisk disk) {
  const PathRules& rules = native_path_rules();
  platform::FileOps& ops = disk.ops;
  const RelocateItem relocate = disk.relocate ? disk.relocate : relocate_on(disk.fs);

  KV_CHECK(validate_organization_item_ids(input.item_ids));
  const std::string destination = KV_TRY(validate_organization_destination(input.destination_path, disk.fs));
  const OrganizationPlan plan = KV_TRY(plan_organization(connection, input.item_ids, destination, disk.fs));
  if (!plan.conflicts.empty()) {
    return Unexpected{already_exists_error(messages::kOrganizationConflicts)
                          .with_detail_count("conflictCount", plan.conflicts.size())};
  }

  // Phase 1: the target folders. A failure removes what this phase made.
  CreatedFolders created;
  std::set<std::string> handled;
  for (const OrganizationMove& move : plan.moves) {
    const std::string folder = rules.parent(move.destination_path);
    if (folder.empty()) {
      remove_created_folders(created.all, ops);
      return Unexpected{validation_error(messages::kComputedFolderInvalid)};
    }
    if (!handled.insert(rules.compare_key(folder)).second) continue;
    if (auto made = make_target_folder(folder, destination, ops, created); !made) {
      remove_created_folders(created.all, ops);
      return Unexpected{std::move(made).error()};
    }
  }

  // Phase 2: the files. A link never replaces what is at its target.
  std::vector<OrganizationMove> completed;
  completed.reserve(plan.moves.size());
  // A file that cannot go back stays at its target; its row is pointed there
  // (best effort), so that the library still leads to it.
  auto undo_files = [&] {
    for (const OrganizationMove& move : rollback_moves(completed, ops)) {
      (void)relocate(connection, move.item_id, move.destination_path);
    }
    remove_created_folders(created.all, ops);
  };
  for (const OrganizationMove& move : plan.moves) {
    if (ops.exists(move.destination_path)) {
      undo_files();
      return Unexpected{
          already_exists_error(messages::kTargetAppeared).with_detail_text("path", move.destination_path)};
    }
    if (!ops.hard_link(move.source_path, move.destination_path)) {
      undo_files();
      return Unexpected{io_error()
                            .with_detail_text("sourcePath", move.source_path)
                            .with_detail_text("destinationPath", move.destination_path)};
    }
    if (!ops.remove_file(move.source_path)) {
      (void)ops.remove_file(move.destination_path);
      undo_files();
      return Unexpected{io_error().with_detail_text("path", move.source_path)};
    }
    completed.push_back(move);
  }

  // Phase 3: the rows, in one transaction, so that a failed re-pointing (or
  // commit) leaves every row exactly as it was while the files go back.
  {
    auto transaction = db::Transaction::begin(connection);
    if (!transaction) {
      undo_files();
      return Unexpected{AppError(transaction.error())};
    }
    for (const OrganizationMove& move : completed) {
      if (auto relocated = relocate(connection, move.item_id, move.destination_path); !relocated) {
        transaction->rollback();
        undo_files();
        return Unexpected{std::move(relocated).error()};
      }
    }
    if (auto committed = transaction->commit(); !committed) {
      transaction->rollback();
      undo_files();
      return Unexpected{AppError(committed.error())};
    }
  }

  return ExecuteOrganizationResult{completed.size(), created.targets};
}

}  // namespace korvane::files
