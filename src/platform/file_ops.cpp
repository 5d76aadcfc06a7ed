/*
 * Carries out the file operations behind FileOps with Linux calls, by full path or relative to a
 * folder held open. Both ways share the helpers type_at, open_at and move_at, the path methods
 * passing AT_FDCWD where the others pass a HeldFolder's descriptor. Results go through
 * done_or_error, or straight through last_system_error, so a failure reaches the caller as the
 * errno of the call. HeldFolder owns its descriptor, and must stay alive while calls are made
 * through it.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <utility>

namespace korvane::platform {

namespace {

// Owner-only; the umask can narrow it further, never widen it.
constexpr mode_t kFolderMode = 0700;

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  if (S_ISFIFO(mode)) return FileType::Fifo;
  if (S_ISSOCK(mode)) return FileType::Socket;
  if (S_ISCHR(mode)) return FileType::CharDevice;
  if (S_ISBLK(mode)) return FileType::BlockDevice;
  return FileType::Unknown;
}

// A relative `name` is resolved from `folder`, and AT_FDCWD stands for the working directory; an
// absolute one ignores `folder`. That is what lets the path methods use the same helper.
Result<FileType, SystemError> type_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_system_error();
  return type_of(st.st_mode);
}

// `path` is only recorded in the result; the opening itself uses `folder` and `name`.
Result<HeldFolder, SystemError> open_at(int folder, const std::string& name, std::string path) {
  // O_NOFOLLOW: a link at the last component fails (ELOOP) instead of
  // leading elsewhere.
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_system_error();
  return HeldFolder(fd, std::move(path));
}

// Takes the return value of the call directly, so that nothing runs between the failure and the
// reading of errno.
OpStatus done_or_error(int rc) {
  if (rc != 0) return last_system_error();
  return {};
}

// With RENAME_NOREPLACE the kernel checks the target and renames in one step, leaving no gap in
// which another process could put a file there and lose it.
OpStatus move_at(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  return done_or_error(::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE));
}

// Holds no data members, which is why one instance can serve several threads.
class PosixFileOps final : public FileOps {
 public:
  Result<FileType, SystemError> entry_type(const std::string& path) override { return type_at(AT_FDCWD, path); }

  OpStatus create_folder(const std::string& path) override { return done_or_error(::mkdir(path.c_str(), kFolderMode)); }

  OpStatus hard_link(const std::string& existing, const std::string& link) override {
    // No AT_SYMLINK_FOLLOW: a link swapped in at the source moves as a link
    // and is then refused when its row is re-pointed, never followed.
    return done_or_error(::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0));
  }

  OpStatus remove_file(const std::string& path) override { return done_or_error(::unlink(path.c_str())); }

  // A missing name also ends in ESTALE rather than ENOENT: file_key then gives nullopt, which
  // differs from any key.
  OpStatus remove_file_if(const std::string& path, const FileKey& key) override {
    // No call removes a name only while it names one file; the look and the
    // removal follow each other at once, where a save lands only by chance.
    if (file_key(path, /*follow=*/false) != key) return SystemError{ESTALE};
    return done_or_error(::unlink(path.c_str()));
  }

  OpStatus move_file(const std::string& from, const std::string& to) override {
    return move_at(AT_FDCWD, from, AT_FDCWD, to);
  }

  // Plain rename, without the flag move_at passes. When both names already are hard links to one
  // file, rename succeeds and does nothing, so `from` is still there afterwards.
  OpStatus replace_file(const std::string& from, const std::string& to) override {
    return done_or_error(::rename(from.c_str(), to.c_str()));
  }

  OpStatus remove_empty_folder(const std::string& path) override { return done_or_error(::rmdir(path.c_str())); }

  Result<HeldFolder, SystemError> open_folder(const std::string& path) override {
    // The path serves twice: as the name to open and as the record kept in the HeldFolder.
    return open_at(AT_FDCWD, path, path);
  }

  Result<FileType, SystemError> entry_type_in(const HeldFolder& folder, const std::string& name) override {
    return type_at(folder.descriptor(), name);
  }

  Result<HeldFolder, SystemError> open_folder_in(const HeldFolder& folder, const std::string& name) override {
    // child_path only builds the recorded path. The kernel looks `name` up in the held descriptor,
    // so renaming or swapping a parent folder does not divert it.
    return open_at(folder.descriptor(), name, folder.child_path(name));
  }

  OpStatus create_folder_in(const HeldFolder& folder, const std::string& name) override {
    return done_or_error(::mkdirat(folder.descriptor(), name.c_str(), kFolderMode));
  }

  OpStatus link_into(const std::string& existing, const HeldFolder& folder, const std::string& name) override {
    // The flag 0 keeps linkat from following a link at `existing`, as in hard_link.
    return done_or_error(::linkat(AT_FDCWD, existing.c_str(), folder.descriptor(), name.c_str(), 0));
  }

  OpStatus link_out_of(const HeldFolder& folder, const std::string& name, const std::string& link) override {
    return done_or_error(::linkat(folder.descriptor(), name.c_str(), AT_FDCWD, link.c_str(), 0));
  }

  OpStatus remove_file_in(const HeldFolder& folder, const std::string& name) override {
    // Without AT_REMOVEDIR, unlinkat behaves like unlink and refuses a folder.
    return done_or_error(::unlinkat(folder.descriptor(), name.c_str(), 0));
  }

  OpStatus remove_empty_folder_in(const HeldFolder& folder, const std::string& name) override {
    // AT_REMOVEDIR turns the same call into rmdir, which fails on a folder that still has entries.
    return done_or_error(::unlinkat(folder.descriptor(), name.c_str(), AT_REMOVEDIR));
  }

  OpStatus move_into(const std::string& existing, const HeldFolder& folder, const std::string& name) override {
    // Only the target goes through the held folder; the source is looked up by its path.
    return move_at(AT_FDCWD, existing, folder.descriptor(), name);
  }

  OpStatus move_out_of(const HeldFolder& folder, const std::string& name, const std::string& to) override {
    return move_at(folder.descriptor(), name, AT_FDCWD, to);
  }
};

}  // namespace

// Closes the folder held so far, which would otherwise leak, then leaves -1 in `other` so that its
// destructor closes nothing. Without the self-check, assigning an object to itself would close the
// descriptor and keep its number.
HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  // -1 marks an object that was default-made or moved from and owns nothing.
  if (fd_ >= 0) ::close(fd_);
}

// Adds a slash only where one is needed: "/a" and "b" give "/a/b", "/" and "b" give "/b", and an
// empty path gives "b".
std::string HeldFolder::child_path(const std::string& name) const {
  if (path_.empty() || path_.back() == '/') return path_ + name;
  return path_ + "/" + name;
}

// Any failure of the look gives nullopt, a refused permission as well as a missing entry.
std::optional<FileKey> HeldFolder::child_key(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// EEXIST and EXDEV are not in the list: a taken target is a true failure of this move, and across
// two file systems a hard link would fail as well.
bool refuses_move(const SystemError& error) {
  // EINVAL: a file system without the flag; ENOSYS: a kernel or a FUSE
  // file system without the call; EOPNOTSUPP: what some others answer.
  return error.code == EINVAL || error.code == ENOSYS || error.code == EOPNOTSUPP;
}

FileOps& default_file_ops() {
  // Built on the first call, once even if several threads arrive together. Callers share the
  // object and must not delete it.
  static PosixFileOps ops;
  return ops;
}

}  // namespace korvane::platform
