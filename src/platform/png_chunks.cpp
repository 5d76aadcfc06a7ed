#include "platform/png_chunks.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::platform {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// Far above a thumbnail's URI (a path of 4096 bytes, escaped) and its other
// attributes; a longer chunk is no attribute and is passed over unread.
constexpr std::uint32_t kMaxTextChunk = 64 * 1024;
constexpr std::size_t kMaxInflatedText = 64 * 1024;
// A thumbnail has a few dozen chunks; a file of empty ones is not walked whole.
constexpr std::size_t kMaxChunks = 65536;

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// pread through a small window, so that the headers of small chunks standing
// together cost one system call.
class Window {
 public:
  explicit Window(int fd) : fd_(fd) {}

  // False at the end of the file or on an error (io_failed tells which).
  bool read(std::uint64_t offset, std::size_t count, std::uint8_t* out) {
    if (offset >= start_ && offset + count <= start_ + size_) {
      std::memcpy(out, buffer_.data() + (offset - start_), count);
      return true;
    }
    if (count <= buffer_.size()) {
      if (!fill(offset, buffer_.data(), buffer_.size(), &size_)) return false;
      start_ = offset;
      if (size_ < count) return false;
      std::memcpy(out, buffer_.data(), count);
      return true;
    }
    std::size_t got = 0;
    return fill(offset, out, count, &got) && got == count;
  }

  bool io_failed() const { return io_failed_; }

 private:
  bool fill(std::uint64_t offset, std::uint8_t* out, std::size_t count, std::size_t* got) {
    *got = 0;
    while (*got < count) {
      const ssize_t n = ::pread(fd_, out + *got, count - *got, static_cast<off_t>(offset + *got));
      if (n < 0) {
        if (errno == EINTR) continue;
        io_failed_ = true;
        return false;
      }
      if (n == 0) break;
      *got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
  std::array<std::uint8_t, 4096> buffer_{};
  std::uint64_t start_ = 0;
  std::size_t size_ = 0;
  bool io_failed_ = false;
};

std::optional<std::string> inflate_text(const std::uint8_t* data, std::size_t size) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return std::nullopt;
  std::string out(kMaxInflatedText + 1, '\0');
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = out.size() - stream.avail_out;
  inflateEnd(&stream);
  if (status != Z_STREAM_END || produced > kMaxInflatedText) return std::nullopt;
  out.resize(produced);
  return out;
}

// The keyword and text of a text chunk's data; nullopt for a malformed or
// undecodable one, which is ignored like a chunk the reader does not know.
std::optional<std::pair<std::string, std::string>> text_of(std::string_view type,
                                                           const std::vector<std::uint8_t>& data) {
  const auto* begin = data.data();
  const auto* end = begin + data.size();
  const auto* nul = std::find(begin, end, std::uint8_t{0});
  if (nul == end || nul == begin) return std::nullopt;
  std::string key(begin, nul);
  const std::uint8_t* rest = nul + 1;
  if (type == "tEXt") return std::pair{std::move(key), std::string(rest, end)};
  if (type == "zTXt") {
    if (rest == end || *rest != 0) return std::nullopt;
    auto text = inflate_text(rest + 1, static_cast<std::size_t>(end - rest - 1));
    if (!text) return std::nullopt;
    return std::pair{std::move(key), std::move(*text)};
  }
  // iTXt: compression flag and method, then language and translated keyword.
  if (end - rest < 2) return std::nullopt;
  const bool compressed = rest[0] != 0;
  if (compressed && rest[1] != 0) return std::nullopt;
  const std::uint8_t* language_end = std::find(rest + 2, end, std::uint8_t{0});
  if (language_end == end) return std::nullopt;
  const std::uint8_t* translated_end = std::find(language_end + 1, end, std::uint8_t{0});
  if (translated_end == end) return std::nullopt;
  const std::uint8_t* text = translated_end + 1;
  if (!compressed) return std::pair{std::move(key), std::string(text, end)};
  auto inflated = inflate_text(text, static_cast<std::size_t>(end - text));
  if (!inflated) return std::nullopt;
  return std::pair{std::move(key), std::move(*inflated)};
}

bool crc_matches(const std::uint8_t* type, const std::vector<std::uint8_t>& data,
                 std::uint32_t expected) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, type, 4);
  crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(crc) == expected;
}

}  // namespace

Result<PngHead, PngHeadError> read_png_head(int fd, std::uint32_t max_side) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unexpected{PngHeadError::Io};
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  Window window(fd);

  // Signature, then IHDR: length, type, 13 bytes, CRC.
  std::array<std::uint8_t, 8 + 8 + 13 + 4> start{};
  if (!window.read(0, start.size(), start.data())) {
    return Unexpected{window.io_failed() ? PngHeadError::Io : PngHeadError::NotPng};
  }
  if (!std::equal(kSignature.begin(), kSignature.end(), start.begin()) || be32(&start[8]) != 13 ||
      std::memcmp(&start[12], "IHDR", 4) != 0) {
    return Unexpected{PngHeadError::NotPng};
  }
  const std::vector<std::uint8_t> header(start.begin() + 16, start.begin() + 29);
  if (!crc_matches(&start[12], header, be32(&start[29]))) return Unexpected{PngHeadError::Damaged};
  PngHead head;
  head.width = be32(&header[0]);
  head.height = be32(&header[4]);
  if (head.width == 0 || head.height == 0) return Unexpected{PngHeadError::Damaged};
  if (head.width > max_side || head.height > max_side) return Unexpected{PngHeadError::TooLarge};

  // A file damaged after its header keeps the texts read so far: whether its
  // picture can be drawn is decided when it is drawn.
  std::uint64_t offset = start.size();
  std::vector<std::uint8_t> data;
  for (std::size_t n = 0; n < kMaxChunks && offset + 12 <= file_size; ++n) {
    std::array<std::uint8_t, 8> chunk{};
    if (!window.read(offset, chunk.size(), chunk.data())) break;
    const std::uint32_t length = be32(chunk.data());
    const std::string_view type(reinterpret_cast<const char*>(&chunk[4]), 4);
    if (length > 0x7FFFFFFFu || offset + 12 + length > file_size) break;
    if (type == "IEND") break;
    if ((type == "tEXt" || type == "zTXt" || type == "iTXt") && length <= kMaxTextChunk) {
      data.resize(length + 4);
      if (!window.read(offset + 8, data.size(), data.data())) break;
      const std::uint32_t crc = be32(&data[length]);
      data.resize(length);
      if (crc_matches(&chunk[4], data, crc)) {
        if (auto text = text_of(type, data)) head.texts.emplace(std::move(*text));
      }
    }
    offset += 12 + std::uint64_t{length};
  }
  if (window.io_failed()) return Unexpected{PngHeadError::Io};
  return head;
}

}  // namespace korvane::platform
