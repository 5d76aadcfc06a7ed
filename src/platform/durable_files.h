// The file calls of backups and restores: deleting, renaming, linking and
// flushing whole files, and telling whether two names reach one file. Kept
// apart from the indexing `FileSystem` because these calls change the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_error.h"
#include "core/result.h"

namespace korvane::platform {

using FileStatus = Result<void, SystemError>;

// Deletes a file; a name that is already absent is no failure.
FileStatus remove_file_if_present(const std::string& path);

// rename(2): atomically replaces a file already at `to`.
FileStatus rename_file(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to` (which must be free): a hard
// link, or a flushed private copy where the file system has no hard links.
FileStatus link_or_copy_file(const std::string& from, const std::string& to);

// A new file `to` (owner-only, which must be free: never through a link
// there) holding the bytes of `from`, flushed to disk; removed again when
// the copy fails.
FileStatus copy_file_flushed(const std::string& from, const std::string& to);

// Whether the file at `path` itself (a link is not followed) belongs to the
// user this process runs as.
bool owned_by_me(const std::string& path);

// Opens the file for writing (never creating or truncating it) and fsyncs it.
FileStatus flush_file(const std::string& path);

// Whether this process may write the file (or create names in the folder)
// at `path`, asked without opening it: closing a descriptor of a file would
// drop the locks SQLite holds on it. EROFS for a read-only mount, EPERM for
// an immutable file (root included), EACCES for the modes.
FileStatus check_writable(const std::string& path);

// fsyncs the folder that holds `path`, so that renames and new names in it
// survive a power cut.
FileStatus flush_parent_folder(const std::string& path);

// Writes `bytes` into `temp` (made afresh, owner-only, after removing any
// leftover of that name), flushes it and renames it over `path`, then
// flushes the folder: `path` holds its previous content or the new one,
// whole, whenever the process or the machine stops.
FileStatus replace_file_durably(const std::string& path, const std::string& temp, std::string_view bytes);

// The file a name reaches, by device and inode.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileKey&) const = default;
};

// stat(2) when `follow`, lstat(2) otherwise; nullopt when nothing is there.
std::optional<FileKey> file_key(const std::string& path, bool follow);

// The names of the regular files directly in `folder` (links not followed);
// nullopt when the folder cannot be read.
std::optional<std::vector<std::string>> regular_file_names(const std::string& folder);

// realpath(3) of an existing path.
std::optional<std::string> resolved_path(const std::string& path);

}  // namespace korvane::platform
