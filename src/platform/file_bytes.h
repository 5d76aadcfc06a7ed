// Reading whole files and file heads without ever blocking on a special file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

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

}  // namespace korvane::platform
