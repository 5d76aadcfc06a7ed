// The Linux file system behind `FileSystem`: statx for metadata, descriptors
// relative to open folders for the walker, getdents64 for listings, and
// identities from the inode number, its birth time or generation, and a
// volume id taken from the file system's UUID.
#include <blkid/blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/descriptors.h"
#include "platform/file_system.h"
#include "platform/mounts.h"
#include "platform/volume_id.h"

namespace korvane::platform {

namespace {

FileType type_of(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return FileType::Regular;
    case S_IFDIR: return FileType::Directory;
    case S_IFLNK: return FileType::Symlink;
    case S_IFIFO: return FileType::Fifo;
    case S_IFSOCK: return FileType::Socket;
    case S_IFCHR: return FileType::CharDevice;
    case S_IFBLK: return FileType::BlockDevice;
    default: return FileType::Unknown;
  }
}

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U  // Linux 6.8
#endif

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME | STATX_MNT_ID_UNIQUE;

FileMetadata metadata_of(const struct statx& sx) {
  FileMetadata md;
  md.type = type_of(sx.stx_mode);
  md.size = sx.stx_size;
  md.modified_seconds = sx.stx_mtime.tv_sec;
  md.modified_nanoseconds = sx.stx_mtime.tv_nsec;
  md.device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
  md.inode = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    md.has_birth_time = true;
    md.birth_seconds = sx.stx_btime.tv_sec;
    md.birth_nanoseconds = sx.stx_btime.tv_nsec;
  }
  if ((sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0) md.unique_mount_id = sx.stx_mnt_id;
  if (md.type == FileType::Directory && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0)
    md.mount_root_flag = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return md;
}

// `parent_device` (when known) marks a child folder on another device as a
// mount root even where statx cannot say so.
Result<FileMetadata, SystemError> statx_at(int dirfd, const char* name, bool follow, bool mark_mount_root,
                                           std::optional<std::uint64_t> parent_device) {
  struct statx sx {};
  const int flags = AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (::statx(dirfd, name, flags, kStatxMask, &sx) != 0) return last_system_error();
  FileMetadata md = metadata_of(sx);
  if (mark_mount_root && md.type == FileType::Directory) {
    // The kernel's word where it gives one: another device alone may be a
    // btrfs subvolume, a folder like any other.
    md.mount_root = md.mount_root_flag ? *md.mount_root_flag : (parent_device && *parent_device != md.device);
  }
  return md;
}

// The metadata of an open descriptor (links resolved when it was opened).
Result<FileMetadata, SystemError> metadata_of_fd(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, kStatxMask, &sx) != 0) return last_system_error();
  return metadata_of(sx);
}

// What the identities of one mounted file system share. `generation` is
// learnt from the first file that answers: 0 unknown, 1 reported, 2 not.
struct Volume {
  std::int64_t fs_type = 0;
  std::uint64_t fsid = 0;
  std::optional<std::uint64_t> id;  // none: no stable volume id (used with InodeLife::Volume only)
  InodeLife life = InodeLife::None;
  bool fixed_birth_times = false;
  mutable std::atomic<int> generation{0};
};
using VolumePtr = std::shared_ptr<Volume>;

std::uint64_t fsid_of(const struct statfs& sf) {
  static_assert(sizeof sf.f_fsid == 8);
  std::uint32_t words[2];
  std::memcpy(words, &sf.f_fsid, sizeof words);
  return (static_cast<std::uint64_t>(words[1]) << 32) | words[0];
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The UUID of the file system on a block device: first from udev's
// /dev/disk/by-uuid names (readable without privileges), then by probing the
// device itself (which needs read access to it).
std::optional<std::string> uuid_of_block_device(dev_t device) {
  if (::major(device) == 0) return std::nullopt;  // no block device behind it
  if (UniqueDir dir{::opendir("/dev/disk/by-uuid")}) {
    std::optional<std::string> found;
    while (const dirent* e = ::readdir(dir.get())) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device) {
        found = e->d_name;
        break;
      }
    }
    if (found) return found;
  }
  std::unique_ptr<char, FreeDeleter> name(::blkid_devno_to_devname(device));
  if (!name) return std::nullopt;
  blkid_probe probe = ::blkid_new_probe_from_filename(name.get());
  if (probe == nullptr) return std::nullopt;
  std::optional<std::string> uuid;
  ::blkid_probe_enable_superblocks(probe, 1);
  ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const char* value = nullptr;
  if (::blkid_do_safeprobe(probe) == 0 && ::blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 &&
      value != nullptr)
    uuid = value;
  ::blkid_free_probe(probe);
  return uuid;
}

// One entry per device number, checked against the file system's type and
// statfs id on every lookup: a device number freed by an unplugged drive can
// come back for another one.
class VolumeTable {
 public:
  VolumePtr lookup(std::uint64_t device, const struct statfs& sf) {
    const auto fs_type = static_cast<std::int64_t>(sf.f_type);
    const std::uint64_t fsid = fsid_of(sf);
    std::lock_guard lock(mutex_);
    auto it = volumes_.find(device);
    if (it != volumes_.end() && it->second->fs_type == fs_type && it->second->fsid == fsid) return it->second;
    auto volume = std::make_shared<Volume>();
    volume->fs_type = fs_type;
    volume->fsid = fsid;
    volume->life = inode_life(fs_type, inode_life_known_by_type(fs_type)
                                           ? std::string()
                                           : system_mount_type_of_device(::major(static_cast<dev_t>(device)),
                                                                         ::minor(static_cast<dev_t>(device))));
    volume->fixed_birth_times = birth_time_is_fixed(fs_type);
    // statfs needs no privilege and no udev, so where its id is the file
    // system's own it is taken first: the same volume then gets the same id
    // whoever runs the program. Elsewhere the UUID, where it can be had.
    if (fsid != 0 && fsid_is_content_derived(fs_type)) {
      volume->id = fsid;
    } else if (auto uuid = uuid_of_block_device(static_cast<dev_t>(device))) {
      volume->id = volume_id_from_uuid(*uuid);
    }
    volumes_[device] = volume;
    return volume;
  }

  Result<VolumePtr, SystemError> lookup_fd(int fd, std::uint64_t device) {
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return last_system_error();
    return lookup(device, sf);
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, VolumePtr> volumes_;
};

bool generation_unsupported(int error) {
  return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

std::array<std::uint8_t, 16> file_id_bytes(std::uint64_t inode, std::uint64_t distinguisher) {
  std::array<std::uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(inode >> (56 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(distinguisher >> (56 - 8 * i));
  }
  return out;
}

std::uint64_t birth_stamp(const FileMetadata& md) {
  return static_cast<std::uint64_t>(md.birth_seconds) * 1'000'000'000u + md.birth_nanoseconds;
}

IdentityReading no_stable_identity() { return IdentityFailure{false, 0}; }

// The boot's id, read once: with the kernel's unique mount id it names one
// mount for good.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text;
    if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, f) != nullptr) text = buffer;
      std::fclose(f);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

// The volume id of the entry's identity, or none when its inode number says
// nothing lasting: a volume that keeps them has its own id; one that keeps
// them only while mounted gets the id of that mount, where the kernel names
// mounts for good.
std::optional<std::uint64_t> identity_volume(const FileMetadata& own, const Volume& volume) {
  switch (volume.life) {
    case InodeLife::Volume: return volume.id;
    case InodeLife::Mount:
      if (!own.unique_mount_id || boot_id().empty()) return std::nullopt;
      return mount_scoped_volume_id(boot_id(), *own.unique_mount_id);
    case InodeLife::None: return std::nullopt;
  }
  return std::nullopt;
}

// The identity from an open descriptor of a regular file or folder, on a
// volume without fixed birth times. Its inode comes from the descriptor, so
// the generation read from it can only belong to the same file.
IdentityReading identity_of_fd(int fd, const Volume& volume, std::uint64_t volume_id) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return IdentityFailure{true, errno};
  std::uint64_t generation = 0;
  if (volume.generation.load(std::memory_order_relaxed) != 2) {
    long value = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &value) == 0) {
      generation = static_cast<std::uint32_t>(value);  // the kernel writes 32 bits
      volume.generation.store(1, std::memory_order_relaxed);
    } else if (generation_unsupported(errno) && volume.generation.load(std::memory_order_relaxed) == 0) {
      volume.generation.store(2, std::memory_order_relaxed);
    } else {
      // The file system reports generations but not this once: a key
      // without it would differ from the file's usual one.
      return IdentityFailure{true, errno};
    }
  }
  return FileId{volume_id, file_id_bytes(st.st_ino, generation)};
}

// The identity when the metadata already holds it: a birth time that nothing
// can change (the usual case, and free), or nothing better to be had (links
// and special files are never opened; some volumes report no generation).
// None when the file must be opened for its generation.
std::optional<IdentityReading> identity_without_open(const FileMetadata& own, const Volume& volume) {
  const std::optional<std::uint64_t> id = identity_volume(own, volume);
  if (!id) return no_stable_identity();
  if (volume.fixed_birth_times && own.has_birth_time) return FileId{*id, file_id_bytes(own.inode, birth_stamp(own))};
  const bool openable = own.type == FileType::Regular || own.type == FileType::Directory;
  if (!openable || volume.generation.load(std::memory_order_relaxed) == 2)
    return FileId{*id, file_id_bytes(own.inode, 0)};
  return std::nullopt;
}

// Flags for opening a file only to read its identity: never through a link,
// never waiting on a FIFO swapped in, never taking a terminal.
constexpr int kIdentityOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

class LinuxFolder final : public OpenFolder {
 public:
  LinuxFolder(UniqueFd fd, FileMetadata metadata, VolumePtr volume, VolumeTable& volumes)
      : fd_(std::move(fd)), metadata_(metadata), volume_(std::move(volume)), volumes_(volumes) {}

  const FileMetadata& metadata() const override { return metadata_; }

  Result<void, SystemError> list(const std::function<bool(std::string_view)>& on_name) const override {
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) return last_system_error();
    alignas(8) char buffer[32 * 1024];
    for (;;) {
      const ssize_t n = ::getdents64(fd_.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_system_error();
      }
      if (n == 0) return {};
      for (ssize_t offset = 0; offset < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (!on_name(std::string_view(name))) return {};
      }
    }
  }

  Result<FileMetadata, SystemError> child_metadata(std::string_view name, bool follow) const override {
    const std::string z(name);
    return statx_at(fd_.get(), z.c_str(), follow, true, metadata_.device);
  }

  IdentityReading child_identity(std::string_view name, const FileMetadata& own) const override {
    const std::string z(name);
    VolumePtr volume = volume_;
    if (own.device != metadata_.device) {
      // Another file system mounted here, or a file bound onto this one.
      UniqueFd probe(::openat(fd_.get(), z.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!probe.valid()) return IdentityFailure{true, errno};
      auto looked = volumes_.lookup_fd(probe.get(), own.device);
      if (!looked) return IdentityFailure{true, looked.error().code};
      volume = *looked;
    }
    if (auto known = identity_without_open(own, *volume)) return *known;
    UniqueFd fd(::openat(fd_.get(), z.c_str(), kIdentityOpenFlags));
    if (!fd.valid()) return IdentityFailure{true, errno};
    return identity_of_fd(fd.get(), *volume, *identity_volume(own, *volume));
  }

  Result<std::shared_ptr<OpenFolder>, SystemError> open_child(std::string_view name, bool follow) const override {
    const std::string z(name);
    UniqueFd fd(::openat(fd_.get(), z.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) return last_system_error();
    FileMetadata md = KV_TRY(metadata_of_fd(fd.get()));
    VolumePtr volume = volume_;
    if (md.device != metadata_.device) volume = KV_TRY(volumes_.lookup_fd(fd.get(), md.device));
    return std::shared_ptr<OpenFolder>(std::make_shared<LinuxFolder>(std::move(fd), md, std::move(volume), volumes_));
  }

  IdentityReading identity() const override {
    if (auto known = identity_without_open(metadata_, *volume_)) return *known;
    return identity_of_fd(fd_.get(), *volume_, *identity_volume(metadata_, *volume_));
  }

 private:
  UniqueFd fd_;
  FileMetadata metadata_;
  VolumePtr volume_;
  VolumeTable& volumes_;
};

// The metadata of a path the system refuses whole (PATH_MAX and longer): the
// folders on the way are opened piece by piece, each piece short enough, and
// the last is looked at from the folder above it. Links on the way are
// followed as a whole-path lookup would.
Result<FileMetadata, SystemError> long_path_metadata(const std::string& path, bool follow) {
  constexpr std::size_t kPiece = PATH_MAX / 2;
  UniqueFd folder;
  std::size_t start = 0;
  while (path.size() - start >= PATH_MAX) {
    // The last separator that keeps the piece short enough; a name that is
    // longer than a piece alone cannot be reached at all.
    const std::size_t cut = path.rfind('/', start + kPiece);
    if (cut == std::string::npos || cut <= start) return SystemError{ENAMETOOLONG};
    std::string piece = path.substr(start, cut - start);
    if (piece.empty()) piece = "/";
    const int from = folder.valid() ? folder.get() : AT_FDCWD;
    UniqueFd next(::openat(from, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!next.valid()) return last_system_error();
    folder = std::move(next);
    start = cut + 1;
  }
  return statx_at(folder.valid() ? folder.get() : AT_FDCWD, path.c_str() + start, follow, false, std::nullopt);
}

class LinuxFileSystem final : public FileSystem {
 public:
  Result<FileMetadata, SystemError> metadata(const std::string& path, bool follow) override {
    auto md = statx_at(AT_FDCWD, path.c_str(), follow, false, std::nullopt);
    if (!md && md.error().code == ENAMETOOLONG) return long_path_metadata(path, follow);
    return md;
  }

  IdentityReading read_identity(const std::string& path) override {
    auto own = statx_at(AT_FDCWD, path.c_str(), false, false, std::nullopt);
    if (!own) return IdentityFailure{true, own.error().code};
    // A descriptor that reads nothing, to learn the volume: statfs of the
    // path would follow a final link to its target's file system.
    UniqueFd probe(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!probe.valid()) return IdentityFailure{true, errno};
    auto volume = volumes_.lookup_fd(probe.get(), own->device);
    if (!volume) return IdentityFailure{true, volume.error().code};
    if (auto known = identity_without_open(*own, **volume)) return *known;
    UniqueFd fd(::open(path.c_str(), kIdentityOpenFlags));
    if (!fd.valid()) return IdentityFailure{true, errno};
    return identity_of_fd(fd.get(), **volume, *identity_volume(*own, **volume));
  }

  Result<std::shared_ptr<OpenFolder>, SystemError> open_folder(const std::string& path, bool follow) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
    if (!fd.valid()) return last_system_error();
    FileMetadata md = KV_TRY(metadata_of_fd(fd.get()));
    VolumePtr volume = KV_TRY(volumes_.lookup_fd(fd.get(), md.device));
    return std::shared_ptr<OpenFolder>(std::make_shared<LinuxFolder>(std::move(fd), md, std::move(volume), volumes_));
  }

 private:
  VolumeTable volumes_;
};

}  // namespace

FileSystem& default_file_system() {
  static LinuxFileSystem fs;
  return fs;
}

}  // namespace korvane::platform
