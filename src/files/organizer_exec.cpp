#include "files/organizer_exec.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "db/items.h"
#include "files/actions.h"
#include "core/paths.h"
#include "platform/durable_files.h"

namespace korvane::files {

namespace {

using platform::FileType;
using platform::SystemErrorKind;

// The folders a run makes, in creation order: every missing level between
// the destination and each target folder (so that a run undone leaves no
// empty tree behind), and how many of them are target folders, for the
// answer.
struct FolderPlan {
  std::vector<std::string> missing;
  std::uint64_t targets = 0;
};

// Looks at every target folder before anything is made. Every level that
// already exists must be a folder itself: through a link in the way the
// files would land outside the destination, and on a file in the way the
// links would fail.
Result<FolderPlan> plan_target_folders(const OrganizationPlan& plan, const std::string& destination,
                                       platform::FileOps& ops) {
  const PathRules& rules = native_path_rules();
  FolderPlan out;
  std::set<std::string> handled;
  std::set<std::string> listed;
  for (const OrganizationMove& move : plan.moves) {
    const std::string folder = rules.parent(move.destination_path);
    if (folder.empty()) return validation_error(messages::kComputedFolderInvalid);
    if (!handled.insert(rules.compare_key(folder)).second) continue;
    std::vector<std::string> levels;
    std::string current = folder;
    // A level listed for an earlier target had its own levels above looked at.
    while (!rules.same_path(current, destination) && !listed.contains(rules.compare_key(current))) {
      auto type = ops.entry_type(current);
      if (type) {
        if (*type != FileType::Directory) return io_error();
      } else if (type.error().kind() == SystemErrorKind::NotFound) {
        levels.push_back(current);
      } else {
        return io_error();
      }
      std::string up = rules.parent(current);
      if (up.empty() || up == current) break;
      current = std::move(up);
    }
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
      listed.insert(rules.compare_key(*it));
      if (*it == folder) ++out.targets;
      out.missing.push_back(std::move(*it));
    }
  }
  return out;
}

// The journal's moves, each with the file it moves. A source that cannot be
// looked at fails as its link would, before anything is changed.
Result<std::vector<JournalMove>> journal_moves(const OrganizationPlan& plan) {
  std::vector<JournalMove> moves;
  moves.reserve(plan.moves.size());
  for (const OrganizationMove& move : plan.moves) {
    const auto key = platform::file_key(move.source_path, /*follow=*/false);
    if (!key) {
      return io_error()
          .with_detail_text("sourcePath", move.source_path)
          .with_detail_text("destinationPath", move.destination_path);
    }
    moves.push_back({move.item_id, key->device, key->inode, move.source_path, move.destination_path});
  }
  return moves;
}

// Which of its two names the file of a move holds now.
struct Whereabouts {
  bool at_source = false;
  bool at_target = false;
};

Whereabouts locate(const JournalMove& move) {
  const platform::FileKey key{move.device, move.inode};
  return {platform::file_key(move.source, false) == key, platform::file_key(move.target, false) == key};
}

// Through the rangement's own file calls, so that tests can stop a run there.
Status drop_journal(const std::string& journal_path, platform::FileOps& ops) {
  if (!ops.remove_file(journal_path)) return io_error();
  (void)platform::flush_parent_folder(journal_path);
  return {};
}

RelocateItem relocate_on(platform::FileSystem& fs) {
  return [&fs](db::Connection& connection, std::int64_t id, const std::string& new_path) -> Status {
    auto relinked = relocate_item(connection, id, new_path, DiskView{fs});
    if (!relinked) return Unexpected{std::move(relinked).error()};
    return {};
  };
}

// Whether the rows were re-pointed: they all were, in one transaction, or
// none was.
Result<bool> rows_moved(db::Connection& connection, const OrganizationJournal& journal) {
  for (const JournalMove& move : journal.moves) {
    auto item = db::queries::load_item_for_action(connection, move.item_id);
    if (!item) {
      if (item.error().code == ErrorCode::NotFound) continue;
      return Unexpected{std::move(item).error()};
    }
    if (item->path == move.target) return true;
  }
  return false;
}

// Keeps the target name of every file that holds both.
bool finish_moves(std::span<const JournalMove> moves, platform::FileOps& ops) {
  bool settled = true;
  for (const JournalMove& move : moves) {
    const Whereabouts where = locate(move);
    if (where.at_source && where.at_target && !ops.remove_file(move.source)) settled = false;
  }
  return settled;
}

// Points each row at the one name its file holds (the kept name when a
// removal failed). Rows whose path is neither name of the move belong to
// something else and are left alone. Answers the first error.
Status rows_follow_files(db::Connection& connection, std::span<const JournalMove> moves, bool keep_target,
                         const RelocateItem& relocate) {
  auto transaction = db::Transaction::begin(connection);
  if (!transaction) return Unexpected{AppError(transaction.error())};
  std::optional<AppError> first;
  for (const JournalMove& move : moves) {
    const Whereabouts where = locate(move);
    if (!where.at_source && !where.at_target) continue;
    const bool at_target = where.at_target && (!where.at_source || keep_target);
    const std::string& place = at_target ? move.target : move.source;
    auto item = db::queries::load_item_for_action(connection, move.item_id);
    if (!item) {
      if (item.error().code != ErrorCode::NotFound && !first) first = std::move(item).error();
      continue;
    }
    if (item->path == place || (item->path != move.source && item->path != move.target)) continue;
    if (auto relocated = relocate(connection, move.item_id, place); !relocated && !first) {
      first = std::move(relocated).error();
    }
  }
  if (auto committed = transaction->commit(); !committed) {
    transaction->rollback();
    return Unexpected{AppError(committed.error())};
  }
  if (first) return Unexpected{std::move(*first)};
  return {};
}

}  // namespace

RollbackOutcome rollback_moves(std::span<const JournalMove> moves, platform::FileOps& ops) {
  RollbackOutcome out;
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    const Whereabouts where = locate(*it);
    if (!where.at_target) continue;
    if (where.at_source) {
      // Cut between the link and the removal of the source.
      if (!ops.remove_file(it->target)) out.settled = false;
      continue;
    }
    if (ops.exists(it->source) || !ops.hard_link(it->target, it->source)) {
      out.stranded.push_back(*it);
      continue;
    }
    if (!ops.remove_file(it->target)) out.settled = false;
  }
  return out;
}

void remove_created_folders(std::span<const std::string> folders, platform::FileOps& ops) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)ops.remove_empty_folder(*it);
}

Result<ExecuteOrganizationResult> run_organization(db::Connection& connection,
                                                   const records::ExecuteOrganizationInput& input,
                                                   const std::string& journal_path, OrganizerDisk disk) {
  platform::FileOps& ops = disk.ops;
  const RelocateItem relocate = disk.relocate ? disk.relocate : relocate_on(disk.fs);

  KV_CHECK(validate_organization_item_ids(input.item_ids));
  const std::string destination = KV_TRY(validate_organization_destination(input.destination_path, disk.fs));
  const OrganizationPlan plan = KV_TRY(plan_organization(connection, input.item_ids, destination, disk.fs));
  if (!plan.conflicts.empty()) {
    return Unexpected{already_exists_error(messages::kOrganizationConflicts)
                          .with_detail_count("conflictCount", plan.conflicts.size())};
  }
  if (plan.moves.empty()) return ExecuteOrganizationResult{};

  const FolderPlan folders = KV_TRY(plan_target_folders(plan, destination, ops));
  OrganizationJournal journal{JournalState::Running, folders.missing, KV_TRY(journal_moves(plan))};
  KV_CHECK(write_journal(journal_path, journal));

  // Phase 1: the target folders. A failure removes what this phase made.
  std::size_t made = 0;
  for (const std::string& folder : journal.folders) {
    if (!ops.create_folder(folder)) {
      remove_created_folders(std::span(journal.folders).first(made), ops);
      (void)drop_journal(journal_path, ops);
      return Unexpected{io_error()};
    }
    ++made;
  }

  // Phase 2: the files. A link never replaces what is at its target.
  std::size_t completed = 0;
  // A file that cannot go back stays at its target; its row is pointed there
  // (best effort), so that the library still leads to it. The journal stays
  // for the next start while a file keeps two names or a row lags behind.
  auto undo_files = [&] {
    journal.state = JournalState::Undoing;
    (void)write_journal(journal_path, journal);
    RollbackOutcome back = rollback_moves(std::span(journal.moves).first(completed), ops);
    for (const JournalMove& move : back.stranded) {
      if (!relocate(connection, move.item_id, move.target)) back.settled = false;
    }
    remove_created_folders(journal.folders, ops);
    if (back.settled) (void)drop_journal(journal_path, ops);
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
    ++completed;
  }

  // Phase 3: the rows, in one transaction, so that a failed re-pointing (or
  // commit) leaves every row exactly as it was while the files go back, and
  // so that after a crash the rows tell whether every file had moved.
  {
    auto transaction = db::Transaction::begin(connection);
    if (!transaction) {
      undo_files();
      return Unexpected{AppError(transaction.error())};
    }
    for (const OrganizationMove& move : plan.moves) {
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
  (void)drop_journal(journal_path, ops);

  return ExecuteOrganizationResult{completed, folders.targets};
}

Status recover_organization(db::Connection& connection, const std::string& journal_path, OrganizerDisk disk) {
  remove_journal_leftover(journal_path);
  auto read = KV_TRY(read_journal(journal_path));
  if (!read) return {};
  OrganizationJournal journal = std::move(*read);
  platform::FileOps& ops = disk.ops;
  const RelocateItem relocate = disk.relocate ? disk.relocate : relocate_on(disk.fs);

  const bool finish = journal.state == JournalState::Running && KV_TRY(rows_moved(connection, journal));
  bool settled = true;
  if (finish) {
    settled = finish_moves(journal.moves, ops);
  } else {
    if (journal.state != JournalState::Undoing) {
      // Recorded first, so that a recovery cut short goes on undoing.
      journal.state = JournalState::Undoing;
      (void)write_journal(journal_path, journal);
    }
    settled = rollback_moves(journal.moves, ops).settled;
    remove_created_folders(journal.folders, ops);
  }
  const Status rows = rows_follow_files(connection, journal.moves, finish, relocate);
  if (!settled) return io_error();
  KV_CHECK(rows);
  return drop_journal(journal_path, ops);
}

}  // namespace korvane::files
