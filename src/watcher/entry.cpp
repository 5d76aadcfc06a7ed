#include "watcher/entry.h"

#include <limits>

#include "core/paths.h"
#include "core/utf8.h"

namespace korvane::watcher {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, std::uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0f]);
}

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
  out.identity = fallback_identity(key, size, modified);
  out.source = IdentitySource::FallbackAfterError;
  return out;
}

}  // namespace

bool is_indexable(EntryKind kind) { return kind == EntryKind::File || kind == EntryKind::Folder; }

std::int64_t unix_millis(std::int64_t seconds, std::uint32_t nanoseconds) {
  // The total in nanoseconds, so that the truncation is toward zero on both
  // sides of 1970 (seconds -1 and 998,500,000 ns is -1.5 ms, hence -1).
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
  const __int128 millis = total / 1'000'000;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (millis > kMax) return kMax;
  if (millis < -kMax) return -kMax;
  return static_cast<std::int64_t>(millis);
}

WalkEntry entry_from_metadata(std::string path, const platform::FileMetadata& metadata, bool follow) {
  using platform::FileType;
  const PathRules& rules = native_path_rules();
  WalkEntry entry;
  // A link, and a mount point met inside a walk, stand where a reparse point
  // with a name-surrogate tag would: neither has a size of its own.
  const bool link = metadata.type == FileType::Symlink || metadata.mount_root;
  if (!follow && link) {
    entry.kind = EntryKind::ReparsePointNotFollowed;
  } else if (metadata.type == FileType::Symlink) {
    entry.kind = EntryKind::NameSurrogateFollowed;
  } else if (metadata.type == FileType::Directory) {
    entry.kind = EntryKind::Folder;
  } else if (metadata.type == FileType::Regular) {
    entry.kind = EntryKind::File;
  } else {
    entry.kind = EntryKind::Special;
  }
  const bool name_surrogate = link && (!follow || metadata.type == FileType::Symlink);
  if (metadata.type != FileType::Directory && !name_surrogate) entry.size = metadata.size;
  entry.modified = unix_millis(metadata.modified_seconds, metadata.modified_nanoseconds);

  std::string last = rules.file_name(path);
  entry.hidden = !last.empty() && last.front() == '.';
  // As PathRules::extension, without parsing the path a second time.
  const std::size_t dot = last.rfind('.');
  if (dot != std::string::npos && dot != 0 && dot + 1 < last.size()) entry.extension = last.substr(dot + 1);
  entry.name = last.empty() ? path : std::move(last);
  entry.path = std::move(path);
  return entry;
}

FileIdentity format_windows_identity(std::uint64_t volume_serial, const std::array<std::uint8_t, 16>& file_id) {
  FileIdentity out;
  std::string volume;
  volume.reserve(16);
  for (int shift = 56; shift >= 0; shift -= 8) append_hex_byte(volume, static_cast<std::uint8_t>(volume_serial >> shift));
  std::string file;
  file.reserve(32);
  for (std::uint8_t byte : file_id) append_hex_byte(file, byte);
  out.stable_key.reserve(58);
  out.stable_key.append("win32:v1:").append(volume).append(":").append(file);
  out.volume_id = std::move(volume);
  out.file_id = std::move(file);
  out.kind = IdentityKind::Windows;
  return out;
}

FileIdentity fallback_identity(std::string_view normalized_key, std::optional<std::uint64_t> size,
                               std::optional<std::int64_t> modified) {
  FileIdentity out;
  std::string& key = out.stable_key;
  key.reserve(normalized_key.size() + 48);
  key.append("fallback:v1:").append(std::to_string(normalized_key.size())).append(":").append(normalized_key);
  key.append(":size=").append(size ? std::to_string(*size) : "none");
  key.append(":mtime=").append(modified ? std::to_string(*modified) : "none");
  out.kind = IdentityKind::Fallback;
  return out;
}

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

Result<std::string> normalize_db_path(std::string_view path) { return native_path_rules().normalize_key(path); }

std::string entry_fallback_key(const ScanCandidate& candidate) {
  return fallback_identity(candidate.normalized_path, candidate.entry.size, candidate.entry.modified).stable_key;
}

Result<ScanCandidate> detail::build_candidate_from(WalkEntry& entry, std::optional<std::int64_t> watch_root_id,
                                                   platform::FileSystem& fs) {
  std::string key = KV_TRY(normalize_db_path(entry.path));
  if (!is_valid_utf8(entry.path)) return Unexpected{path_error(kPathNotUtf8Text)};

  ScanCandidate candidate;
  candidate.parent_path = native_path_rules().parent(entry.path);
  IdentityOutcome identity =
      entry.prefetched_identity
          ? outcome_from_reading(*entry.prefetched_identity, key, entry.size, entry.modified)
          : outcome_from_reading(fs.read_identity(entry.path), key, entry.size, entry.modified);
  entry.prefetched_identity.reset();
  candidate.identity = std::move(identity.identity);
  candidate.identity_error = identity.error;
  candidate.identity_source = identity.source;
  candidate.watch_root_id = watch_root_id;
  candidate.normalized_path = std::move(key);
  candidate.entry = std::move(entry);
  candidate.status = ItemStatus::Available;
  return candidate;
}

Result<ScanCandidate> build_scan_candidate(WalkEntry entry, std::optional<std::int64_t> watch_root_id,
                                           platform::FileSystem& fs) {
  return detail::build_candidate_from(entry, watch_root_id, fs);
}

}  // namespace korvane::watcher
