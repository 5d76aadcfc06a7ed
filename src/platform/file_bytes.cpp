/*
 * Reads regular files whole, by their head, at an offset or as a stream, and reports metadata. The
 * functions that take a path to read go through open_regular, which opens first and then checks
 * the type on the descriptor, so that the file checked is the file read. read_up_to does the
 * growing reads for whole files and heads, while read_at and FileStream work on a descriptor their
 * caller already holds. Interrupted calls are retried, and a short read is not taken for the end
 * of the file.
 */
#include "platform/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/descriptors.h"

namespace korvane::platform {
namespace {

// A path with an embedded NUL would name another file once passed to the system.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Fills `st` from the open descriptor, for the callers to take size and stamp from. O_NONBLOCK
// keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming
// the controlling one. A folder usually opens without error in read-only mode and is turned away
// by the S_ISREG test.
Result<UniqueFd, FileReadError> open_regular(const std::string& path, struct stat* st) {
  if (has_nul(path)) return Unexpected{FileReadError::NotFound};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    // ENOTDIR arises when a middle part of the path is a file, as in "a.txt/b": nothing can exist
    // under that name.
    if (errno == ENOENT || errno == ENOTDIR) return Unexpected{FileReadError::NotFound};
    if (errno == EISDIR) return Unexpected{FileReadError::NotRegular};
    return Unexpected{FileReadError::Io};
  }
  if (::fstat(fd.get(), st) != 0) return Unexpected{FileReadError::Io};
  if (!S_ISREG(st->st_mode)) return Unexpected{FileReadError::NotRegular};
  return fd;
}

// Appends to `out` until it holds `limit` bytes or the file ends; the buffer
// grows from the size the caller reserved, so a small file costs a small one.
bool read_up_to(int fd, std::vector<std::uint8_t>& out, std::size_t limit) {
  std::size_t filled = out.size();
  while (filled < limit) {
    // Grows only once the buffer is full. With 10,001 bytes reserved for a 10,000-byte file, the
    // first resize gives 10,001; the read leaves one byte free, and the next read returns 0
    // without another allocation. Had the file grown and filled that byte, the buffer would double
    // to 20,002, or stop at `limit`.
    if (out.size() == filled) {
      std::size_t grown = std::max<std::size_t>(out.capacity(), 4096);
      if (grown <= filled) grown = filled * 2;
      out.resize(std::min(grown, limit));
    }
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the tail that was sized but never read into.
  out.resize(filled);
  return true;
}

}  // namespace

std::optional<PathInfo> stat_path(const std::string& path) {
  struct stat st {};
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  PathInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

Result<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::string& path,
                                                                   std::uint64_t max_bytes) {
  struct stat st {};
  const UniqueFd fd = KV_TRY(open_regular(path, &st));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Refuses an oversized file before any memory is reserved for it.
  if (size > max_bytes) return Unexpected{FileReadError::TooLarge};
  std::vector<std::uint8_t> bytes;
  // One byte past the size seen by fstat tells a file that grew meanwhile.
  bytes.reserve(static_cast<std::size_t>(size) + 1);
  // Reading one byte beyond the limit makes an overrun visible: with a limit of 1,000, a file that
  // has grown yields 1,001 bytes and is refused below.
  if (!read_up_to(fd.get(), bytes, static_cast<std::size_t>(max_bytes) + 1)) {
    return Unexpected{FileReadError::Io};
  }
  if (bytes.size() > max_bytes) return Unexpected{FileReadError::TooLarge};
  return bytes;
}

Result<OpenedFile, FileReadError> open_regular_file(const std::string& path) {
  struct stat st {};
  UniqueFd fd = KV_TRY(open_regular(path, &st));
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(st.st_dev);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2,000,000,005.
  stamp.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return OpenedFile{std::move(fd), stamp};
}

// pread takes its position as an argument, so the descriptor's own offset stays put. An `offset`
// at or past the end gives an empty vector, not an error.
Result<std::vector<std::uint8_t>, FileReadError> read_at(int fd, std::uint64_t offset, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::pread(fd, bytes.data() + filled, count - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected{FileReadError::Io};
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// Buffered bytes lie between `begin_` and `end_`, and equal values mean none are left. They are
// handed out before any new read, which keeps the order: with 10 bytes buffered, a request for
// 70,000 takes those 10, then reads the other 69,990 directly, as that is at least the 65,536 of
// the buffer.
std::size_t FileStream::read(std::uint8_t* out, std::size_t count) {
  std::size_t copied = 0;
  while (copied < count) {
    if (begin_ == end_) {
      // A read error sticks: later calls return what is still buffered, then nothing.
      if (failed_) break;
      if (count - copied >= kBufferBytes) {
        // A large request goes straight into the caller's memory.
        const ssize_t n = ::read(fd_, out + copied, count - copied);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed_ = true;
        if (n <= 0) break;
        copied += static_cast<std::size_t>(n);
        continue;
      }
      buffer_.resize(kBufferBytes);
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      // Leaves `begin_` and `end_` equal, so the resized buffer still counts as empty.
      if (n <= 0) break;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(count - copied, end_ - begin_);
    std::memcpy(out + copied, buffer_.data() + begin_, n);
    begin_ += n;
    copied += n;
  }
  return copied;
}

Result<std::vector<std::uint8_t>, FileReadError> read_regular_file_head(const std::string& path,
                                                                        std::size_t count) {
  struct stat st {};
  const UniqueFd fd = KV_TRY(open_regular(path, &st));
  // Nothing is reserved, so a small `count` costs a small buffer: 16 allocates 16 bytes, not
  // 4,096. A longer file is cut at `count` without an error.
  std::vector<std::uint8_t> bytes;
  if (!read_up_to(fd.get(), bytes, count)) return Unexpected{FileReadError::Io};
  return bytes;
}

}  // namespace korvane::platform
