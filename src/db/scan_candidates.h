// The batch writer's input: file entries, their stable identity and the scan
// candidates built from them, and the view through which the writer reads
// candidates, whatever holds them.
//
// A stable key lets the library recognise a file after a rename or a move and
// tell a new file at an old path from the old one. The native key keeps the
// form "win32:v1:<16 hex volume id>:<32 hex file id>" (stored identity kind
// "windows"), filled from the platform's own stable identity (see
// platform::FileId). When that cannot be read, a fallback key is built from
// the normalised path, the size and the modification time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/item_records.h"
#include "platform/file_system.h"
#include "core/result.h"

namespace korvane::db::queries {

// One byte; only File and Folder are indexable, the batch writer ignores the rest.
enum class EntryKind : std::uint8_t {
  File = 0,
  Folder = 1,
  // FIFOs, sockets and device nodes: never opened, thumbnailed or relinked.
  Special = 2,
  // A symbolic link, or a mount point met inside a walk, while links are not
  // followed.
  ReparsePointNotFollowed = 3,
  // Kept for the stored values; a followed link on this platform is described
  // by its target, so this is never produced here.
  NameSurrogateFollowed = 4,
};

bool is_indexable(EntryKind kind);

// One file-system entry.
struct WalkEntry {
  std::optional<std::uint64_t> size;    // absent for folders and links
  std::optional<std::int64_t> modified; // Unix milliseconds
  std::string path;                     // display form: the root as given, children joined
  std::string name;                     // last component, or the whole path for "/"
  std::optional<std::string> extension; // after the last "." that is not the first character
  bool hidden = false;                  // the last component starts with "."
  bool system = false;                  // no such attribute here: always false
  EntryKind kind = EntryKind::File;
  // The identity read by the walker while it held the entry's folder open, so
  // that building the candidate needs no second lookup by path.
  std::optional<platform::IdentityReading> prefetched_identity;

  bool operator==(const WalkEntry&) const = default;
};

// Whole milliseconds since 1970 from seconds and nanoseconds, truncated toward
// zero from the total (1.5 ms before 1970 is -1), held at +-(2^63 - 1).
std::int64_t unix_millis(std::int64_t seconds, std::uint32_t nanoseconds);

// Builds the entry of `path` from its metadata; `follow` says whether the
// metadata was read through a final link. Never fails.
WalkEntry entry_from_metadata(std::string path, const platform::FileMetadata& metadata, bool follow);

struct FileIdentity {
  std::string stable_key;
  std::optional<std::string> volume_id;  // native: 16 lower-case hex digits
  std::optional<std::string> file_id;    // native: 32 lower-case hex digits
  IdentityKind kind = IdentityKind::Fallback;

  bool operator==(const FileIdentity&) const = default;
};

// Why a fallback identity stands in for a native one.
struct IdentityError {
  bool is_system = false;  // `code` is an errno value only when set
  std::int32_t code = 0;

  bool operator==(const IdentityError&) const = default;
};

enum class IdentitySource : std::uint8_t { FallbackAfterError = 1, Native = 2 };

// "win32:v1:" + 16 hex digits of the volume id + ":" + the 16 bytes in memory
// order, two lower-case hex digits each: always 58 characters.
FileIdentity format_windows_identity(std::uint64_t volume_serial, const std::array<std::uint8_t, 16>& file_id);

// "fallback:v1:" + byte length of the key + ":" + key + ":size=" + size or
// "none" + ":mtime=" + milliseconds or "none". Never fails.
FileIdentity fallback_identity(std::string_view normalized_key, std::optional<std::uint64_t> size,
                               std::optional<std::int64_t> modified);

// The library key of a path (native path rules), or validationFailed with
// the path error's text and field "path".
Result<std::string> normalize_db_path(std::string_view path);

// One entry prepared for the batch writer.
struct ScanCandidate {
  WalkEntry entry;
  std::optional<std::int64_t> watch_root_id;
  std::string normalized_path;
  std::string parent_path;  // empty when the path has no parent
  FileIdentity identity;
  std::optional<IdentityError> identity_error;  // not read by the batch writer
  IdentitySource identity_source = IdentitySource::FallbackAfterError;
  ItemStatus status = ItemStatus::Available;

  bool operator==(const ScanCandidate&) const = default;
};

// The fallback key of the candidate's normalised path, size and modification
// time, whatever identity it carries (the batch writer compares it with a
// stored fallback key to upgrade a row in place).
std::string entry_fallback_key(const ScanCandidate& candidate);

// A candidate as the batch writer reads it; its texts stay valid as long as
// what they were read from is left alone.
struct CandidateView {
  std::string_view path;
  std::string_view name;
  std::optional<std::string_view> extension;
  std::string_view normalized_path;
  std::string_view parent_path;
  std::string_view stable_key;
  std::optional<std::string_view> volume_id;
  std::optional<std::string_view> file_id;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> watch_root_id;
  EntryKind kind = EntryKind::File;
  IdentityKind identity_kind = IdentityKind::Fallback;
  ItemStatus status = ItemStatus::Available;
};

CandidateView view_of(const ScanCandidate& candidate);

// Candidates by index, whatever holds them.
class CandidateSource {
 public:
  virtual ~CandidateSource() = default;
  virtual std::size_t size() const = 0;
  virtual CandidateView view(std::size_t index) const = 0;
};

class CandidateSpan final : public CandidateSource {
 public:
  explicit CandidateSpan(std::span<const ScanCandidate> candidates) : candidates_(candidates) {}
  std::size_t size() const override { return candidates_.size(); }
  CandidateView view(std::size_t index) const override { return view_of(candidates_[index]); }

 private:
  std::span<const ScanCandidate> candidates_;
};

}  // namespace korvane::db::queries
