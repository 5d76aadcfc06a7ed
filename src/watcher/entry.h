// Reading a file's identity and building the scan candidate of an entry.
// The records themselves, and the forms of the stable keys, belong to the
// batch writer's input (db/scan_candidates.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/scan_candidates.h"
#include "platform/file_system.h"
#include "core/result.h"

namespace korvane::watcher {

using db::queries::CandidateSource;
using db::queries::CandidateSpan;
using db::queries::CandidateView;
using db::queries::EntryKind;
using db::queries::FileIdentity;
using db::queries::IdentityError;
using db::queries::IdentityKind;
using db::queries::IdentitySource;
using db::queries::ItemStatus;
using db::queries::ScanCandidate;
using db::queries::WalkEntry;
using db::queries::entry_fallback_key;
using db::queries::entry_from_metadata;
using db::queries::fallback_identity;
using db::queries::format_windows_identity;
using db::queries::is_indexable;
using db::queries::normalize_db_path;
using db::queries::unix_millis;
using db::queries::view_of;

// The native identity of the path itself, or why it cannot be had.
Result<FileIdentity, IdentityError> read_file_identity(
    const std::string& path, platform::FileSystem& fs = platform::default_file_system());

struct IdentityOutcome {
  FileIdentity identity;
  std::optional<IdentityError> error;  // set only with the fallback source
  IdentitySource source = IdentitySource::FallbackAfterError;

  bool operator==(const IdentityOutcome&) const = default;
};

// The native identity, or the fallback key after any failure. Never fails.
IdentityOutcome identity_for_path(const std::string& path, std::string_view normalized_key,
                                  std::optional<std::uint64_t> size, std::optional<std::int64_t> modified,
                                  platform::FileSystem& fs = platform::default_file_system());

// Refusal of a path whose bytes are not UTF-8: stored names are text, and a
// name with replaced bytes would no longer lead back to the file.
inline constexpr std::string_view kPathNotUtf8Text = "le chemin n’est pas un texte UTF-8 valide";

// Normalises the path, finds its parent and reads its identity (the walker's
// prefetched one when present). Fails with validationFailed (field "path")
// when the path does not normalise or is not valid UTF-8: names are stored as
// text, never with replaced bytes. An unreadable identity is never an error.
Result<ScanCandidate> build_scan_candidate(WalkEntry entry, std::optional<std::int64_t> watch_root_id,
                                           platform::FileSystem& fs = platform::default_file_system());

// Whether the folder of `path` lists its last name as spelled. On a volume
// that folds case (exFAT, vfat, some FUSE volumes) a path in another case
// resolves too, yet names no entry of its own: the entry is the one listed.
// Where the name in swapped case leads nowhere, nothing is listed.
bool spelled_as_listed(const std::string& path, platform::FileSystem& fs = platform::default_file_system());

// Whether the file or folder at `path` (links not followed) is the one of
// that native stable key: a second name met elsewhere leaves its row here.
bool holds_identity(const std::string& path, std::string_view stable_key,
                    platform::FileSystem& fs = platform::default_file_system());

namespace detail {
// build_scan_candidate, taking the entry over only on success, so that a
// caller can still report the path of a refused one.
Result<ScanCandidate> build_candidate_from(WalkEntry& entry, std::optional<std::int64_t> watch_root_id,
                                           platform::FileSystem& fs);
}  // namespace detail

}  // namespace korvane::watcher
