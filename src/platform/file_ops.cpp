#include "platform/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

namespace {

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

class PosixFileOps final : public FileOps {
 public:
  Result<FileType, SystemError> entry_type(const std::string& path) override {
    struct stat st {};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_system_error();
    return type_of(st.st_mode);
  }

  OpStatus create_folder(const std::string& path) override {
    // The user's own folders: the usual mode, narrowed by the umask.
    if (::mkdir(path.c_str(), 0777) != 0) return last_system_error();
    return {};
  }

  OpStatus hard_link(const std::string& existing, const std::string& link) override {
    // No AT_SYMLINK_FOLLOW: a link swapped in at the source moves as a link
    // and is then refused when its row is re-pointed, never followed.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) != 0) return last_system_error();
    return {};
  }

  OpStatus remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return last_system_error();
    return {};
  }

  OpStatus remove_empty_folder(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return last_system_error();
    return {};
  }
};

}  // namespace

FileOps& default_file_ops() {
  static PosixFileOps ops;
  return ops;
}

}  // namespace korvane::platform
