#include "files/organizer_exec.h"

#include <algorithm>
#include <cerrno>
#include <map>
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

// One level of a target folder's path under the destination: its path
// relative to the destination (components joined by "/", "" for the
// destination itself), its parent's, and its own name.
struct Level {
  std::string relative;
  std::string parent;
  std::string name;
};

// The destination as a run walks it: every folder level it goes through,
// held open from the destination's descriptor down, by relative path, and
// the levels it must make, in creation order: every missing level between
// the destination and each target folder (so that a run undone leaves no
// empty tree behind), with how many of them are target folders, for the
// answer. Each level is opened without following a link, so a link put in
// place of a folder, before or during the run, is never gone through.
struct DestinationWalk {
  std::map<std::string, platform::HeldFolder> held;
  std::vector<Level> missing;
  std::vector<std::string> missing_paths;  // the same, as full paths, for the journal
  std::size_t made = 0;                    // how many of `missing` exist now
  std::uint64_t targets = 0;

  const platform::HeldFolder& folder(const std::string& relative) const { return held.at(relative); }
};

std::vector<std::string> split_levels(std::string_view relative_folder) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= relative_folder.size()) {
    const std::size_t end = std::min(relative_folder.find('/', start), relative_folder.size());
    if (end > start) names.emplace_back(relative_folder.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The key of a move's target folder among the walk's levels.
std::string folder_key(std::string_view relative_folder) {
  std::string key;
  for (const std::string& name : split_levels(relative_folder)) {
    if (!key.empty()) key += '/';
    key += name;
  }
  return key;
}

// Looks at every target folder before anything is made. Every level that
// already exists must be a folder itself: through a link in the way the
// files would land outside the destination, and on a file in the way the
// links would fail.
Result<DestinationWalk> walk_destination(const OrganizationPlan& plan, const std::string& destination,
                                         platform::FileOps& ops) {
  const PathRules& rules = native_path_rules();
  DestinationWalk walk;
  auto top = ops.open_folder(rules.compare_key(destination));
  if (!top) return io_error();
  walk.held.emplace("", std::move(*top));
  std::set<std::string> absent_levels;
  for (const OrganizationMove& move : plan.moves) {
    const std::vector<std::string> names = split_levels(move.relative_folder);
    if (names.empty() || rules.parent(move.destination_path).empty()) {
      return validation_error(messages::kComputedFolderInvalid);
    }
    std::string parent;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string relative = parent.empty() ? names[i] : parent + "/" + names[i];
      const bool known = walk.held.contains(relative) || absent_levels.contains(relative);
      if (!known) {
        bool absent = absent_levels.contains(parent);
        if (!absent) {
          const platform::HeldFolder& above = walk.folder(parent);
          auto type = ops.entry_type_in(above, names[i]);
          if (type) {
            if (*type != FileType::Directory) return io_error();
            auto opened = ops.open_folder_in(above, names[i]);
            if (!opened) return io_error();
            walk.held.emplace(relative, std::move(*opened));
          } else if (type.error().kind() == SystemErrorKind::NotFound) {
            absent = true;
          } else {
            return io_error();
          }
        }
        if (absent) {
          absent_levels.insert(relative);
          walk.missing_paths.push_back(rules.join(destination, relative));
          walk.missing.push_back({relative, parent, names[i]});
          if (i + 1 == names.size()) ++walk.targets;
        }
      }
      parent = relative;
    }
  }
  return walk;
}

// Makes the missing levels, each opened as it is made.
Status make_missing_folders(DestinationWalk& walk, platform::FileOps& ops) {
  for (const Level& level : walk.missing) {
    const platform::HeldFolder& above = walk.folder(level.parent);
    if (!ops.create_folder_in(above, level.name)) return io_error();
    ++walk.made;
    auto opened = ops.open_folder_in(above, level.name);
    if (!opened) return io_error();
    walk.held.emplace(level.relative, std::move(*opened));
  }
  return {};
}

// Removes the levels this run made while they are empty, last first, each
// from the folder it was made in.
void remove_made_folders(const DestinationWalk& walk, platform::FileOps& ops) {
  for (std::size_t i = walk.made; i-- > 0;) {
    const Level& level = walk.missing[i];
    (void)ops.remove_empty_folder_in(walk.folder(level.parent), level.name);
  }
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
  return [&fs](db::LibraryDatabase& library, std::int64_t id, const std::string& new_path) -> Status {
    auto relinked = relocate_item(library, id, new_path, DiskView{fs});
    if (!relinked) return Unexpected{std::move(relinked).error()};
    return {};
  };
}

// Whether the rows were re-pointed: they all were, in one transaction, or
// none was.
Result<bool> rows_moved(db::LibraryDatabase& library, const OrganizationJournal& journal) {
  for (const JournalMove& move : journal.moves) {
    auto item = db::queries::load_item_for_action(library, move.item_id);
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
    if (where.at_source && where.at_target && !ops.remove_file_if(move.source, {move.device, move.inode})) {
      settled = false;
    }
  }
  return settled;
}

// Points each row at the one name its file holds (the kept name when a
// removal failed). Rows whose path is neither name of the move belong to
// something else and are left alone. Answers the first error.
Status rows_follow_files(db::LibraryDatabase& library, std::span<const JournalMove> moves, bool keep_target,
                         const RelocateItem& relocate) {
  // The rows that could follow are committed even when another one failed.
  std::optional<AppError> first;
  KV_CHECK(db::in_write_transaction(library, [&]() -> Status {
    for (const JournalMove& move : moves) {
      const Whereabouts where = locate(move);
      if (!where.at_source && !where.at_target) continue;
      const bool at_target = where.at_target && (!where.at_source || keep_target);
      const std::string& place = at_target ? move.target : move.source;
      auto item = db::queries::load_item_for_action(library, move.item_id);
      if (!item) {
        if (item.error().code != ErrorCode::NotFound && !first) first = std::move(item).error();
        continue;
      }
      if (item->path == place || (item->path != move.source && item->path != move.target)) continue;
      if (auto relocated = relocate(library, move.item_id, place); !relocated && !first) {
        first = std::move(relocated).error();
      }
    }
    return {};
  }));
  if (first) return Unexpected{std::move(*first)};
  return {};
}

// rollback_moves for a run still holding its folders: each file is taken
// back from the folder it was linked into, wherever that folder now is.
RollbackOutcome rollback_held_moves(std::span<const JournalMove> moves, std::span<const OrganizationMove> planned,
                                    const DestinationWalk& walk, platform::FileOps& ops) {
  RollbackOutcome out;
  for (std::size_t i = moves.size(); i-- > 0;) {
    const JournalMove& move = moves[i];
    const platform::HeldFolder& folder = walk.folder(folder_key(planned[i].relative_folder));
    const std::string& name = planned[i].item_name;
    const platform::FileKey key{move.device, move.inode};
    if (folder.child_key(name) != key) continue;
    if (platform::file_key(move.source, false) == key) {
      if (!ops.remove_file_in(folder, name)) out.settled = false;
      continue;
    }
    if (ops.exists(move.source)) {
      out.stranded.push_back(move);
      continue;
    }
    auto back = ops.move_out_of(folder, name, move.source);
    if (back) continue;
    if (!platform::refuses_move(back.error()) || !ops.link_out_of(folder, name, move.source)) {
      out.stranded.push_back(move);
      continue;
    }
    if (!ops.remove_file_in(folder, name)) out.settled = false;
  }
  return out;
}

AppError link_error(const OrganizationMove& move) {
  return io_error()
      .with_detail_text("sourcePath", move.source_path)
      .with_detail_text("destinationPath", move.destination_path);
}

// Whether the target's path leads to the moved file: a folder of the
// destination moved away while the run held it would put the file outside.
bool lands_at_target(const JournalMove& move) {
  return platform::file_key(move.target, false) == platform::FileKey{move.device, move.inode};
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
    if (ops.exists(it->source)) {
      out.stranded.push_back(*it);
      continue;
    }
    auto back = ops.move_file(it->target, it->source);
    if (back) continue;
    if (!platform::refuses_move(back.error()) || !ops.hard_link(it->target, it->source)) {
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

Result<ExecuteOrganizationResult> run_organization(db::LibraryDatabase& library,
                                                   const records::ExecuteOrganizationInput& input,
                                                   const std::string& journal_path, OrganizerDisk disk) {
  platform::FileOps& ops = disk.ops;
  const RelocateItem relocate = disk.relocate ? disk.relocate : relocate_on(disk.fs);

  KV_CHECK(validate_organization_item_ids(input.item_ids));
  const std::string destination = KV_TRY(validate_organization_destination(input.destination_path, disk.fs));
  const OrganizationPlan plan = KV_TRY(plan_organization(library, input.item_ids, destination, disk.fs));
  if (!plan.conflicts.empty()) {
    return Unexpected{already_exists_error(messages::kOrganizationConflicts)
                          .with_detail_count("conflictCount", plan.conflicts.size())};
  }
  if (plan.moves.empty()) return ExecuteOrganizationResult{};

  DestinationWalk walk = KV_TRY(walk_destination(plan, destination, ops));
  OrganizationJournal journal{JournalState::Running, walk.missing_paths, KV_TRY(journal_moves(plan))};
  KV_CHECK(write_journal(journal_path, journal));

  // Phase 1: the target folders. A failure removes what this phase made.
  if (auto made = make_missing_folders(walk, ops); !made) {
    remove_made_folders(walk, ops);
    (void)drop_journal(journal_path, ops);
    return Unexpected{std::move(made).error()};
  }

  // Phase 2: the files. Neither a move nor a link replaces what is at its
  // target.
  std::size_t completed = 0;
  // A file that cannot go back stays at its target; its row is pointed there
  // (best effort), so that the library still leads to it. The journal stays
  // for the next start while a file keeps two names or a row lags behind.
  auto undo_files = [&] {
    journal.state = JournalState::Undoing;
    (void)write_journal(journal_path, journal);
    RollbackOutcome back = rollback_held_moves(std::span(journal.moves).first(completed),
                                               std::span(plan.moves).first(completed), walk, ops);
    for (const JournalMove& move : back.stranded) {
      if (!relocate(library, move.item_id, move.target)) back.settled = false;
    }
    remove_made_folders(walk, ops);
    if (back.settled) (void)drop_journal(journal_path, ops);
  };
  for (std::size_t i = 0; i < plan.moves.size(); ++i) {
    const OrganizationMove& move = plan.moves[i];
    const JournalMove& file = journal.moves[i];
    const platform::HeldFolder& folder = walk.folder(folder_key(move.relative_folder));
    auto fail = [&](AppError error) {
      undo_files();
      return Unexpected{std::move(error)};
    };
    const AppError target_taken =
        already_exists_error(messages::kTargetAppeared).with_detail_text("path", move.destination_path);
    if (ops.entry_type_in(folder, move.item_name)) return fail(target_taken);
    // One move where the file system can; a link and a removal otherwise.
    auto moved = ops.move_into(move.source_path, folder, move.item_name);
    const bool linked = !moved && platform::refuses_move(moved.error());
    if (!moved && !linked) return fail(moved.error().code == EEXIST ? target_taken : link_error(move));
    if (linked) {
      // A file that appeared at the target since the look is a target taken
      // here too.
      auto made = ops.link_into(move.source_path, folder, move.item_name);
      if (!made) return fail(made.error().code == EEXIST ? target_taken : link_error(move));
    }
    // The name made must be the journal's file, and reached by the target's
    // path; otherwise it goes again (a file moved, back to its source)
    // before anything else is touched.
    if (!lands_at_target(file)) {
      if (linked) {
        (void)ops.remove_file_in(folder, move.item_name);
      } else {
        (void)ops.move_out_of(folder, move.item_name, move.source_path);
      }
      return fail(link_error(move));
    }
    // The source goes only while it is the file linked: one saved over it
    // meanwhile stays, and the superseded version goes with its new name.
    if (linked && !ops.remove_file_if(move.source_path, {file.device, file.inode})) {
      (void)ops.remove_file_in(folder, move.item_name);
      return fail(io_error().with_detail_text("path", move.source_path));
    }
    ++completed;
  }
  // A folder moved away after its files went in is found here, before
  // any row names a place that no longer holds its file.
  for (std::size_t i = 0; i < plan.moves.size(); ++i) {
    if (!lands_at_target(journal.moves[i])) {
      undo_files();
      return Unexpected{link_error(plan.moves[i])};
    }
  }

  // Phase 3: the rows, in one transaction, so that a failed re-pointing (or
  // commit) leaves every row exactly as it was while the files go back, and
  // so that after a crash the rows tell whether every file had moved.
  auto rows = db::in_write_transaction(library, [&]() -> Status {
    for (const OrganizationMove& move : plan.moves) {
      KV_CHECK(relocate(library, move.item_id, move.destination_path));
    }
    return {};
  });
  if (!rows) {
    undo_files();
    return Unexpected{std::move(rows).error()};
  }
  (void)drop_journal(journal_path, ops);

  return ExecuteOrganizationResult{completed, walk.targets};
}

Status settle_organization_journal(db::LibraryDatabase& library, const std::string& journal_path, OrganizerDisk disk) {
  remove_journal_leftover(journal_path);
  auto read = KV_TRY(read_journal(journal_path));
  if (!read) return {};
  OrganizationJournal journal = std::move(*read);
  platform::FileOps& ops = disk.ops;
  const RelocateItem relocate = disk.relocate ? disk.relocate : relocate_on(disk.fs);

  const bool finish = journal.state == JournalState::Running && KV_TRY(rows_moved(library, journal));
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
  const Status rows = rows_follow_files(library, journal.moves, finish, relocate);
  if (!settled) return io_error();
  KV_CHECK(rows);
  return drop_journal(journal_path, ops);
}

}  // namespace korvane::files
