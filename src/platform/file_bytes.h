// Reading whole files and file heads without ever blocking on a special file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/descriptors.h"

namespace korvane::platform {

enum class FileReadError : std::uint8_t {
  NotFound,    // the path names nothing (or a dangling link)
  NotRegular,  // a folder, FIFO, socket or device: never read
  TooLarge,    // larger than the caller's limit, measured on the open file
  Io,          // any other failure to open or read
};

// What `stat` (following links) says of a path.
struct PathInfo {
  bool is_directory = false;
  bool is_regular = false;
  std::uint64_t size = 0;
};

// Metadata of the path, following links; nullopt when it cannot be read.
std::optional<PathInfo> stat_path(const std::string& path);

// The whole content of a regular file of at most `max_bytes` bytes. The file is
// opened with O_NONBLOCK so that a FIFO put in its place cannot stall the
// caller, and its type and size come from the open descriptor, not from an
// earlier look at the path. A file that grows past the limit while it is read
// is refused too.
Result<std::vector<std::uint8_t>, FileReadError> read_regular_file(const std::string& path,
                                                                   std::uint64_t max_bytes);

// The first bytes (at most `count`) of a regular file, under the same rules.
Result<std::vector<std::uint8_t>, FileReadError> read_regular_file_head(const std::string& path,
                                                                        std::size_t count);

// What tells one version of a file from another: a file rewritten in place,
// replaced or renamed over gets a new stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A regular file opened for reading (with O_NONBLOCK, as above), with the
// stamp of what was opened, taken from the descriptor.
struct OpenedFile {
  UniqueFd fd;
  FileStamp stamp;
};

Result<OpenedFile, FileReadError> open_regular_file(const std::string& path);

// Up to `count` bytes from `offset`, leaving the file offset alone; fewer at
// the end of the file.
Result<std::vector<std::uint8_t>, FileReadError> read_at(int fd, std::uint64_t offset, std::size_t count);

// Reads an open file front to back through a small buffer of its own, so
// that a decoder asking for a few bytes at a time costs few system calls and
// never the whole file in memory.
class FileStream {
 public:
  explicit FileStream(int fd) : fd_(fd) {}
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Copies up to `count` bytes into `out`; fewer only at the end of the
  // file or on a read error (failed() then says which).
  std::size_t read(std::uint8_t* out, std::size_t count);
  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  int fd_;
  bool failed_ = false;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace korvane::platform
