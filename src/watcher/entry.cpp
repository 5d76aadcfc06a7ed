/*
 * Turns a path or a walked entry into an identity and a scan candidate, and checks later whether a
 * path still leads to a known identity. Each reading from the file system is either a native file
 * id or a failure; when candidates are built, a failure is kept as data beside a fallback key made
 * from the path key, size and modification time. The later check accepts native identities only,
 * after making sure that the path is spelled as its folder lists it.
 */
#include "watcher/entry.h"

#include "core/paths.h"
#include "core/utf8.h"

namespace korvane::watcher {

namespace {

// `error` tells the two results apart: it is cleared on success and set on failure, where the
// identity returned is empty and must not be used.
FileIdentity identity_from_reading(const platform::IdentityReading& reading,
                                   std::optional<IdentityError>& error) {
  if (const auto* id = std::get_if<platform::FileId>(&reading)) {
    error.reset();
    return format_windows_identity(id->volume_id, id->file_id);
  }
  const auto& failure = std::get<platform::IdentityFailure>(reading);
  error = IdentityError{failure.is_system, static_cast<std::int32_t>(failure.code)};
  return {};
}

IdentityOutcome outcome_from_reading(const platform::IdentityReading& reading, std::string_view key,
                                     std::optional<std::uint64_t> size, std::optional<std::int64_t> modified) {
  IdentityOutcome out;
  out.identity = identity_from_reading(reading, out.error);
  if (!out.error) {
    out.source = IdentitySource::Native;
    return out;
  }
  // Replaces the empty identity of the failed reading; `out.error` stays set to say why the
  // fallback was taken.
  out.identity = fallback_identity(key, size, modified);
  out.source = IdentitySource::FallbackAfterError;
  return out;
}

}  // namespace

Result<FileIdentity, IdentityError> read_file_identity(const std::string& path, platform::FileSystem& fs) {
  std::optional<IdentityError> error;
  FileIdentity identity = identity_from_reading(fs.read_identity(path), error);
  if (error) return *error;
  return identity;
}

IdentityOutcome identity_for_path(const std::string& path, std::string_view normalized_key,
                                  std::optional<std::uint64_t> size, std::optional<std::int64_t> modified,
                                  platform::FileSystem& fs) {
  return outcome_from_reading(fs.read_identity(path), normalized_key, size, modified);
}

Result<ScanCandidate> detail::build_candidate_from(WalkEntry& entry, std::optional<std::int64_t> watch_root_id,
                                                   platform::FileSystem& fs) {
  // Both refusals come before anything is moved out of `entry`. A path that fails both tests
  // reports the normalisation error.
  std::string key = KV_TRY(normalize_db_path(entry.path));
  if (!is_valid_utf8(entry.path)) return Unexpected{path_error(kPathNotUtf8Text)};

  ScanCandidate candidate;
  candidate.parent_path = native_path_rules().parent(entry.path);
  // A prefetched reading is used even when it is a failure: the fallback follows without a second
  // try at the file system.
  IdentityOutcome identity =
      entry.prefetched_identity
          ? outcome_from_reading(*entry.prefetched_identity, key, entry.size, entry.modified)
          : outcome_from_reading(fs.read_identity(entry.path), key, entry.size, entry.modified);
  // Cleared before the entry is moved, so that the candidate does not carry it.
  entry.prefetched_identity.reset();
  candidate.identity = std::move(identity.identity);
  candidate.identity_error = identity.error;
  candidate.identity_source = identity.source;
  candidate.watch_root_id = watch_root_id;
  candidate.normalized_path = std::move(key);
  // Moved last, as the parent, the key and the identity above are all worked out from the entry's
  // fields.
  candidate.entry = std::move(entry);
  candidate.status = ItemStatus::Available;
  return candidate;
}

// Answers true whenever it cannot show otherwise: a name without ASCII letters, no parent, a
// swapped spelling that leads nowhere, or a folder that cannot be opened. Only a folder that opens
// without yielding the exact name gives false.
bool spelled_as_listed(const std::string& path, platform::FileSystem& fs) {
  const PathRules& rules = native_path_rules();
  const std::string name = rules.file_name(path);
  std::string swapped = name;
  // "Photo.JPG" becomes "pHOTO.jpg". Only ASCII letters change, so the bytes of longer UTF-8
  // characters stay intact.
  for (char& c : swapped) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  // A name such as "2024" has no other case to try, which spares the file system calls below.
  if (name.empty() || swapped == name) return true;
  const std::string parent = rules.parent(path);
  if (parent.empty()) return true;
  // Both spellings lead somewhere only where case folds (or two entries
  // differ by case alone): the folder's list decides. Not by inode: a FUSE
  // volume may number each spelling it is asked for apart.
  if (!fs.metadata(rules.join(parent, swapped), /*follow=*/false)) return true;
  auto folder = fs.open_folder(parent, /*follow=*/false);
  if (!folder) return true;
  bool listed = false;
  (void)(*folder)->list([&](std::string_view entry) {
    // Assigned anew for each entry, so the callback must stop at the match, or the next name would
    // set it back to false.
    listed = entry == name;
    return !listed;
  });
  return listed;
}

// Any doubt gives false, whether the path is missing, is a mount root or has no readable identity.
bool holds_identity(const std::string& path, std::string_view stable_key, platform::FileSystem& fs) {
  auto metadata = fs.metadata(path, /*follow=*/false);
  if (!metadata || metadata->mount_root) return false;
  if (!spelled_as_listed(path, fs)) return false;
  // Links are not followed, so a symbolic link shows its own type and is turned away here, as are
  // devices, sockets and pipes.
  if (metadata->type != platform::FileType::Regular && metadata->type != platform::FileType::Directory) return false;
  const platform::IdentityReading reading = fs.read_identity(path);
  const auto* id = std::get_if<platform::FileId>(&reading);
  // No fallback key is built for the comparison, so a failed reading cannot match.
  return id != nullptr && format_windows_identity(id->volume_id, id->file_id).stable_key == stable_key;
}

// The entry comes by value, so what is moved out of it is this function's own copy.
Result<ScanCandidate> build_scan_candidate(WalkEntry entry, std::optional<std::int64_t> watch_root_id,
                                           platform::FileSystem& fs) {
  return detail::build_candidate_from(entry, watch_root_id, fs);
}

}  // namespace korvane::watcher
