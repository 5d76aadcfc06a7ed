/*
 * Copies, links, renames, deletes and flushes files through POSIX calls, handing a failed call's
 * errno back as a SystemError or, for the plain queries, as false or nullopt. The two writers
 * share one sequence: create the target exclusively, push the bytes through write_all, fsync, then
 * close with a check, unlinking the partial file when a step fails. replace_file_durably adds a
 * rename and a folder flush after that, and link_or_copy_file falls back on copy_file_flushed. No
 * state outlives a call, but errno has to be captured before the next system call can overwrite
 * it.
 */
#include "platform/durable_files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane::platform {

namespace {

// Owns one descriptor and closes it on every way out of a scope. Copying is disabled because two
// owners would close the same number twice, and the second close could hit a file opened in
// between.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // A close that fails can lose buffered data, so callers that wrote look at it.
  FileStatus close() {
    // The member is cleared before the result is known, so that the destructor does not close the
    // number again even when this close reports an error.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return last_system_error();
    return {};
  }

 private:
  int fd_;
};

FileStatus fsync_descriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_system_error();
  }
  return {};
}

// Writes every byte, through short writes and interruptions.
FileStatus write_all(int fd, const char* data, std::size_t size) {
  // A short write only advances `done`: if 100 bytes are asked for and 60 are taken, the next
  // round writes 40 from offset 60.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, data + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

// Works on the text alone: "a/b.txt" gives "a", "/b.txt" gives "/", and "b.txt" gives "." for the
// working directory.
std::string parent_folder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The link errors that a copy can get round, such as EXDEV for two file systems or EMLINK for a
// file with too many names. Others, like EEXIST, go back to the caller of link_or_copy_file.
bool links_unsupported(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK || error == EXDEV;
}

}  // namespace

FileStatus copy_file_flushed(const std::string& from, const std::string& to) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return last_system_error();
  // O_EXCL: a name planted there, a link included, fails the copy.
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return last_system_error();
  // The error arrives by value, read before the close and the unlink here can change errno. The
  // unlink removes a name this call made itself, since O_EXCL refused an existing one.
  auto fail = [&](SystemError error) -> FileStatus {
    (void)out.close();
    ::unlink(to.c_str());
    return error;
  };
  auto buffer = std::make_unique<char[]>(1 << 16);
  while (true) {
    const ssize_t got = ::read(in.get(), buffer.get(), 1 << 16);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    // A read of zero is the end of the file; a short read is not, and just leads to another round.
    if (got == 0) break;
    if (auto written = write_all(out.get(), buffer.get(), static_cast<std::size_t>(got)); !written) {
      return fail(written.error());
    }
  }
  // Only the file is flushed here; making its new name durable too is the job of
  // flush_parent_folder.
  if (auto flushed = fsync_descriptor(out.get()); !flushed) return fail(flushed.error());
  // `fail` is not used here because it would close again, and the descriptor is already given up.
  if (auto closed = out.close(); !closed) {
    ::unlink(to.c_str());
    return closed;
  }
  return {};
}

bool owned_by_me(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

FileStatus remove_file_if_present(const std::string& path) {
  // ENOENT counts as success, so a cleanup can be repeated after an interrupted run.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_system_error();
  return {};
}

std::optional<std::vector<std::string>> regular_file_names(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Looks the entry up from the open folder, so no path has to be joined. An entry deleted since
    // readdir returned it fails here and is skipped.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) names.push_back(name);
  }
  return names;
}

FileStatus rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_system_error();
  return {};
}

FileStatus link_or_copy_file(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  // errno still belongs to the link call; nothing may be inserted between the two lines.
  if (!links_unsupported(errno)) return last_system_error();
  return copy_file_flushed(from, to);
}

FileStatus flush_file(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return last_system_error();
  KV_CHECK(fsync_descriptor(fd.get()));
  return fd.close();
}

FileStatus check_writable(const std::string& path) {
  // AT_EACCESS asks with the effective user and group, the ones a real write would be checked
  // against, rather than the real ones.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return last_system_error();
  return {};
}

FileStatus flush_parent_folder(const std::string& path) {
  // A folder cannot be opened for writing; a read-only descriptor is enough for fsync.
  Descriptor fd(::open(parent_folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_system_error();
  return fsync_descriptor(fd.get());
}

// The order carries the guarantee: were the rename done before the fsync, a power cut could leave
// `path` naming a file whose bytes never reached the disk. `temp` has to be on the same file
// system as `path`, or the rename fails with EXDEV. An error from the last step, the folder flush,
// comes when `path` already holds the new content.
FileStatus replace_file_durably(const std::string& path, const std::string& temp, std::string_view bytes) {
  KV_CHECK(remove_file_if_present(temp));
  Descriptor out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return last_system_error();
  auto fail = [&](SystemError error) -> FileStatus {
    (void)out.close();
    ::unlink(temp.c_str());
    return error;
  };
  if (auto written = write_all(out.get(), bytes.data(), bytes.size()); !written) return fail(written.error());
  if (auto flushed = fsync_descriptor(out.get()); !flushed) return fail(flushed.error());
  if (auto closed = out.close(); !closed) {
    ::unlink(temp.c_str());
    return closed;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    // Saved before the unlink, which may set errno itself.
    SystemError error = last_system_error();
    ::unlink(temp.c_str());
    return error;
  }
  return flush_parent_folder(path);
}

// Both numbers are needed, since inode numbers repeat from one file system to another.
std::optional<FileKey> file_key(const std::string& path, bool follow) {
  struct stat info{};
  const int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::nullopt;
  return FileKey{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free as deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace korvane::platform
