/*
 * Describes file-system entries for the batch writer and builds the keys by which it recognises
 * them. Metadata becomes a WalkEntry; a native file id, or else the path, size and time, becomes a
 * stable key; a finished candidate is read through a view that borrows its strings. The functions
 * share no state. Keys are compared with stored text, so a change of format here would stop
 * existing rows from matching.
 */
#include "db/scan_candidates.h"

#include <limits>
#include <utility>

#include "core/paths.h"

namespace korvane::db::queries {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// High half first, two digits even for small values: 0x0a gives "0a", which keeps native keys at a
// fixed width.
void append_hex_byte(std::string& out, std::uint8_t byte) {
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0f]);
}

// The view points into `text`, so the optional passed in must outlive the result.
std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

bool is_indexable(EntryKind kind) { return kind == EntryKind::File || kind == EntryKind::Folder; }

std::int64_t unix_millis(std::int64_t seconds, std::uint32_t nanoseconds) {
  // The total in nanoseconds, so that the truncation is toward zero on both
  // sides of 1970 (seconds -1 and 998,500,000 ns is -1.5 ms, hence -1).
  const __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanoseconds;
  // The total needs 128 bits: nanoseconds in 64 bits run out at about 9.2 billion seconds.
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
  // Tested before the directory case, or a mounted directory would be taken for a Folder. With
  // `follow` set it does fall through to Folder.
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
  // A followed mount point does not count here, so a regular file that is a mount point keeps its
  // size.
  const bool name_surrogate = link && (!follow || metadata.type == FileType::Symlink);
  if (metadata.type != FileType::Directory && !name_surrogate) entry.size = metadata.size;
  entry.modified = unix_millis(metadata.modified_seconds, metadata.modified_nanoseconds);

  std::string last = rules.file_name(path);
  entry.hidden = !last.empty() && last.front() == '.';
  // As PathRules::extension, without parsing the path a second time.
  const std::size_t dot = last.rfind('.');
  // ".profile" and "notes." have no extension; "a.tar.gz" has "gz".
  if (dot != std::string::npos && dot != 0 && dot + 1 < last.size()) entry.extension = last.substr(dot + 1);
  // `last` is given away here and `path` on the next line, so the hidden flag and the extension
  // must be read before this.
  entry.name = last.empty() ? path : std::move(last);
  entry.path = std::move(path);
  return entry;
}

FileIdentity format_windows_identity(std::uint64_t volume_serial, const std::array<std::uint8_t, 16>& file_id) {
  FileIdentity out;
  std::string volume;
  volume.reserve(16);
  // Most significant byte first, leading zeros kept: 0x1a2b gives "0000000000001a2b".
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
  // The length marks where the path ends, so a path that itself contains ":size=" stays
  // unambiguous. "/a/b" with size 5 and no time gives "fallback:v1:4:/a/b:size=5:mtime=none"; a
  // size of 0 is written as 0.
  key.append("fallback:v1:").append(std::to_string(normalized_key.size())).append(":").append(normalized_key);
  key.append(":size=").append(size ? std::to_string(*size) : "none");
  key.append(":mtime=").append(modified ? std::to_string(*modified) : "none");
  out.kind = IdentityKind::Fallback;
  return out;
}

Result<std::string> normalize_db_path(std::string_view path) { return native_path_rules().normalize_key(path); }

std::string entry_fallback_key(const ScanCandidate& candidate) {
  return fallback_identity(candidate.normalized_path, candidate.entry.size, candidate.entry.modified).stable_key;
}

// The hidden and system flags, the prefetched identity and the identity error and source are not
// carried over.
CandidateView view_of(const ScanCandidate& candidate) {
  const WalkEntry& entry = candidate.entry;
  CandidateView view;
  view.path = entry.path;
  view.name = entry.name;
  view.extension = optional_view(entry.extension);
  view.normalized_path = candidate.normalized_path;
  view.parent_path = candidate.parent_path;
  view.stable_key = candidate.identity.stable_key;
  view.volume_id = optional_view(candidate.identity.volume_id);
  view.file_id = optional_view(candidate.identity.file_id);
  view.size = entry.size;
  view.modified = entry.modified;
  view.watch_root_id = candidate.watch_root_id;
  view.kind = entry.kind;
  view.identity_kind = candidate.identity.kind;
  view.status = candidate.status;
  return view;
}

}  // namespace korvane::db::queries
