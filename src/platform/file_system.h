// The platform folder: every operating-system call, behind small interfaces.
//
// The file-system calls of indexing: metadata, stable identities and folder
// listings. Everything above this layer (walker, candidates, reconciliation,
// file actions) reaches the disk only through `FileSystem`, so that tests can
// put a failing implementation in its place.
//
// Two ways in: by full path (one lookup per call, for the few paths of a
// reconciliation or a file action), and through an open folder (`OpenFolder`,
// each call relative to the folder's descriptor, for the walker).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/system_error.h"
#include "core/result.h"

namespace korvane::platform {

enum class FileType : std::uint8_t {
  Regular,
  Directory,
  Symlink,
  // Never opened, read or indexed: opening one can block or act on a device.
  Fifo,
  Socket,
  CharDevice,
  BlockDevice,
  Unknown,
};

struct FileMetadata {
  FileType type = FileType::Unknown;
  // A folder on which another file system is mounted. Reported only for the
  // children of an `OpenFolder`: a path handed in whole (a watch root, a
  // volume's top folder) is the folder the user meant.
  bool mount_root = false;
  // Whether the kernel says this folder is the top of a mount, where it says
  // (a btrfs subvolume has a device of its own and is no mount).
  std::optional<bool> mount_root_flag;
  // The kernel's id of the mount holding the entry, unique until a reboot,
  // where the kernel gives one.
  std::optional<std::uint64_t> unique_mount_id;
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;       // since 1970, may be negative
  std::uint32_t modified_nanoseconds = 0;  // 0 to 999,999,999, added to the seconds
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // When the inode was made (statx btime), where the file system keeps it.
  bool has_birth_time = false;
  std::int64_t birth_seconds = 0;
  std::uint32_t birth_nanoseconds = 0;

  bool operator==(const FileMetadata&) const = default;
};

// A file's identity as the system gives it, stable for the file's life across
// renames, remounts and re-plugs: a volume id (from the file system's UUID or,
// failing that, its statfs id; never the device number) and 16 bytes of file
// id. Where inode numbers hold only while a volume stays mounted (FUSE,
// overlay), the volume id names that one mount instead, so the identity
// holds for as long as the numbers do. The 16 bytes of file
// id: the inode number (big-endian, bytes 0-7) and what tells a reused inode
// number from the file that had it before (big-endian, bytes 8-15): the
// inode's birth time in nanoseconds since 1970 on file systems where nothing
// can change it (it comes with the metadata, so no file is opened), otherwise
// the inode generation where the file system reports one (FS_IOC_GETVERSION,
// which means opening the file), otherwise 0.
struct FileId {
  std::uint64_t volume_id = 0;
  std::array<std::uint8_t, 16> file_id{};

  bool operator==(const FileId&) const = default;
};

// Why no identity could be read. `is_system` with an errno `code` for a failed
// call; otherwise the file system has no stable identity to give (vfat and
// exFAT renumber their inodes, some report no volume id) and `code` is 0.
struct IdentityFailure {
  bool is_system = false;
  int code = 0;

  bool operator==(const IdentityFailure&) const = default;
};

using IdentityReading = std::variant<FileId, IdentityFailure>;

// One folder held open by descriptor. Shared by the walker's pending children
// so that each is examined relative to it; closed when the last one goes.
class OpenFolder {
 public:
  virtual ~OpenFolder() = default;

  // The folder's own metadata, from its descriptor (links resolved).
  virtual const FileMetadata& metadata() const = 0;

  // Calls `on_name` with each child name (never "." or ".."), in the order the
  // system returns them, until it answers false. A failure to go on reading is
  // returned; the names already handed over stay valid.
  virtual Result<void, SystemError> list(const std::function<bool(std::string_view name)>& on_name) const = 0;

  // A child's metadata; without `follow`, a final link is described itself.
  virtual Result<FileMetadata, SystemError> child_metadata(std::string_view name, bool follow) const = 0;

  // The identity of the child itself (a link is identified, not its target),
  // given the metadata just read of it without following.
  virtual IdentityReading child_identity(std::string_view name, const FileMetadata& own) const = 0;

  // Opens a child folder; without `follow`, a link in its place is refused.
  virtual Result<std::shared_ptr<OpenFolder>, SystemError> open_child(std::string_view name,
                                                                       bool follow) const = 0;

  // The identity of this folder itself, from its descriptor.
  virtual IdentityReading identity() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Metadata of the path; without `follow`, a final link is described itself.
  virtual Result<FileMetadata, SystemError> metadata(const std::string& path, bool follow) = 0;

  // The identity of the path itself (a final link is identified, not its
  // target). Only regular files and folders are ever opened for it.
  virtual IdentityReading read_identity(const std::string& path) = 0;

  // Opens the folder at `path`; without `follow`, a final link is refused.
  virtual Result<std::shared_ptr<OpenFolder>, SystemError> open_folder(const std::string& path,
                                                                        bool follow) = 0;
};

// The real file system of this machine, shared by every caller; thread-safe.
FileSystem& default_file_system();

}  // namespace korvane::platform
