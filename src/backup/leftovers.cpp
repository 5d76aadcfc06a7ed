#include "backup/leftovers.h"

#include <array>
#include <mutex>

#include "backup/backup_files.h"
#include "backup/restore.h"
#include "core/paths.h"
#include "platform/durable_files.h"
#include "platform/file_bytes.h"
#include "core/utf8.h"

namespace korvane::backup {

namespace {

constexpr std::array<std::string_view, 3> kCompanions = {"-journal", "-wal", "-shm"};
constexpr std::array<std::string_view, 3> kPurposes = {"backup", "restore", "previous"};
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kUuidLength = 36;

// Guards the count, and is held while staging files are cleared, so that a
// restore cannot start writing one in between.
std::mutex restore_mutex;
int restores_running = 0;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The 36-character lower-case form random_uuid_v4 writes.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != kUuidLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!is_lower_hex(text[i])) {
      return false;
    }
  }
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

void remove_with_companions(const std::string& path) {
  (void)platform::remove_file_if_present(path);
  for (std::string_view companion : kCompanions) (void)platform::remove_file_if_present(path + std::string(companion));
}

// Whether a "previous" copy named for `target_name` in `folder` can go: its
// target holds a file again, so the copy is an older version of it.
bool target_is_back(const std::string& folder, const std::string& target_name) {
  if (target_name.empty()) return false;
  auto info = platform::stat_path(native_path_rules().join(folder, target_name));
  return info && info->is_regular;
}

// Removes the leftovers in `folder` for which `wanted` answers true; with
// `own_only`, only files of this process's user (a shared folder may hold
// other users' files of the same pattern).
template <class Wanted>
void remove_in_folder(const std::string& folder, Wanted&& wanted, bool own_only = false) {
  auto names = platform::regular_file_names(folder);
  if (!names) return;
  const PathRules& rules = native_path_rules();
  for (const std::string& name : *names) {
    auto parsed = parse_temp_sibling_name(name);
    if (!parsed || !wanted(*parsed)) continue;
    if (parsed->purpose == "previous" && !target_is_back(folder, parsed->target_name)) continue;
    const std::string path = rules.join(folder, name);
    if (own_only && !platform::owned_by_me(path)) continue;
    (void)platform::remove_file_if_present(path);
  }
}

}  // namespace

TempFileCleanup::~TempFileCleanup() {
  if (armed_) remove_with_companions(path_);
}

std::optional<TempSiblingName> parse_temp_sibling_name(std::string_view name) {
  for (std::string_view companion : kCompanions) {
    if (ends_with(name, companion)) {
      name.remove_suffix(companion.size());
      break;
    }
  }
  if (name.size() < 1 + kUuidLength + kTempSuffix.size() || name.front() != '.' || !ends_with(name, kTempSuffix))
    return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(kTempSuffix.size());
  const std::string_view uuid = name.substr(name.size() - kUuidLength);
  if (!is_uuid_v4(uuid)) return std::nullopt;
  name.remove_suffix(kUuidLength);
  if (!ends_with(name, "-")) return std::nullopt;
  name.remove_suffix(1);
  for (std::string_view purpose : kPurposes) {
    const std::string dotted = "." + std::string(purpose);
    if (ends_with(name, dotted)) {
      name.remove_suffix(dotted.size());
      return TempSiblingName{std::string(name), std::string(purpose)};
    }
  }
  return std::nullopt;
}

RestoreInProgress::RestoreInProgress() {
  std::lock_guard lock(restore_mutex);
  ++restores_running;
}

RestoreInProgress::~RestoreInProgress() {
  std::lock_guard lock(restore_mutex);
  --restores_running;
}

void remove_stale_temporaries(const std::string& target) {
  const PathRules& rules = native_path_rules();
  const std::string folder = rules.parent(target);
  if (folder.empty()) return;
  const std::string target_name = to_valid_utf8(rules.file_name(target));
  // A backup copy is a backup's own whatever its name (backups run one at a
  // time); a "previous" copy only for this name.
  remove_in_folder(
      folder,
      [&](const TempSiblingName& parsed) {
        return parsed.purpose == "backup" || (parsed.purpose == "previous" && parsed.target_name == target_name);
      },
      /*own_only=*/true);
}

Status clear_leftovers(state::AppState& state, const std::string& database_path) {
  auto guard = KV_TRY(state.library.lock_slot());
  // A backup runs without the library lock: while one does, its working
  // copies are no leftovers, and the backups' temporaries wait for the next
  // clean-up (never the library lock for a whole backup).
  const auto no_backup_runs = hold_backups_if_idle();
  const bool backups_idle = no_backup_runs.owns_lock();
  const std::string rollback = rollback_path_for(database_path);
  if (platform::file_key(rollback, false)) {
    if (!platform::file_key(database_path, false)) {
      // A swap that could not put the previous library back: it waits here,
      // and opening would otherwise create an empty library in its place.
      if (!platform::rename_file(rollback, database_path)) return io_error();
      (void)platform::flush_parent_folder(database_path);
    } else {
      // No swap runs while the lock is ours, and outside one the database's
      // name holds a whole library; the previous one has its safety copy.
      (void)platform::remove_file_if_present(rollback);
    }
  }

  const PathRules& rules = native_path_rules();
  const std::string folder = rules.parent(database_path);
  if (folder.empty()) return {};
  const std::string database_name = to_valid_utf8(rules.file_name(database_path));
  {
    std::lock_guard lock(restore_mutex);
    const bool restoring = restores_running > 0;
    remove_in_folder(folder, [&](const TempSiblingName& parsed) {
      if (parsed.purpose == "restore") return !restoring && parsed.target_name == database_name;
      return backups_idle;
    });
  }
  if (backups_idle) {
    remove_in_folder(rules.join(folder, kBackupsFolder),
                     [](const TempSiblingName& parsed) { return parsed.purpose != "restore"; });
  }
  return {};
}

}  // namespace korvane::backup
