/*
 * Makes owner-only folders and empty files, and works out the per-user data folder from the
 * environment or the password database. The functions share no state, and looking up the data
 * folder creates nothing on disk.
 */
#include "platform/fs_modes.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"
#include "platform/descriptors.h"

namespace korvane::platform {

Status create_private_dir(const std::string& path) {
  if (path.empty()) return io_error();
  struct stat info{};
  if (::stat(path.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? Status{} : Status{io_error()};
  const auto slash = path.find_last_of('/');
  // "/a/b" gives the parent "/a"; "/a" (slash at 0) and a bare "a" have none to make.
  if (slash != std::string::npos && slash > 0) {
    const std::string parent = path.substr(0, slash);
    // Missing parents (~/.local/share on a fresh account among them) are
    // made owner-only too: the umask may narrow that, never widen it.
    if (::stat(parent.c_str(), &info) != 0) KV_CHECK(create_private_dir(parent));
  }
  // EEXIST is success: for "a/b/" the parent step has just made "a/b", or another process got
  // there first.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return io_error();
  return {};
}

Status create_private_file(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, so an existing file is never
  // opened.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno == EEXIST ? Status{} : Status{io_error()};
  return {};
}

Result<std::string> xdg_data_home() {
  if (const char* env = std::getenv("XDG_DATA_HOME"); env != nullptr && env[0] == '/') return std::string(env);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) return io_error();
    home = entry->pw_dir;
  }
  return std::string(home) + "/.local/share";
}

}  // namespace korvane::platform
