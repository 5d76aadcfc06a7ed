/*
 * Builds PNG files byte by byte and checks what read_png_head reports for them: the text chunks it
 * collects, or its error. The helpers nest, from big-endian numbers to framed chunks to chunks of
 * one kind, and a case joins such pieces into a whole file. Each file goes to a temporary
 * directory and is read back through a descriptor, so the cases share no input.
 */
#include "platform/png_chunks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/descriptors.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using Bytes = std::string;

// Most significant byte first, as PNG stores its integers: 1024 becomes 00 00 04 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts the data alone while the CRC covers type and data, so an empty IEND still
// takes 12 bytes. broken_crc flips the lowest CRC bit, leaving length and contents intact.
Bytes chunk(const std::string& type, const Bytes& data, bool broken_crc = false) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(data.size()));
  const Bytes body = type + data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  out += body;
  put32(out, static_cast<std::uint32_t>(crc) ^ (broken_crc ? 1u : 0u));
  return out;
}

Bytes header(std::uint32_t width, std::uint32_t height, bool broken_crc = false) {
  Bytes data;
  put32(data, width);
  put32(data, height);
  // The explicit length keeps the three zero bytes, at which the literal would otherwise end; with
  // width and height they make the 13 bytes of an IHDR.
  data += std::string("\x08\x02\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", data, broken_crc);
}

Bytes deflated(const std::string& text) {
  // size goes in as room for the worst case and comes back as the bytes used, hence the resize.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  Bytes out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
           static_cast<uLong>(text.size()));
  out.resize(size);
  return out;
}

Bytes text(const std::string& key, const std::string& value) { return chunk("tEXt", key + '\0' + value); }

// Data that no inflater accepts: a walk that inflates it fails.
Bytes picture_data(std::size_t size) { return chunk("IDAT", Bytes(size, '\xFF')); }

const Bytes kEnd = chunk("IEND", "");
const std::string kUri = "file:///home/user/report.pdf";

TEST(ReadPngHead, TextChunksAreFoundWhereverTheyStandWithoutInflatingThePicture) {
  using Texts = std::map<std::string, std::string, std::less<>>;
  struct Case {
    const char* name;
    Bytes file;
    // Empty when the read must succeed; only then is texts compared.
    std::optional<PngHeadError> error;
    Texts texts;
  };
  // After the iTXt keyword and its NUL come a compression flag, a method byte, then language and
  // translated keyword, each ended by NUL; the value follows. The cut case keeps 500 of 1012
  // bytes: 8 of length and type, then 492 of the 1000 data bytes announced.
  const Case cases[] = {
      {"texts before the picture data",
       header(128, 64) + text("Thumb::URI", kUri) + text("Thumb::MTime", "17") + picture_data(100) + kEnd,
       std::nullopt, {{"Thumb::URI", kUri}, {"Thumb::MTime", "17"}}},
      {"texts after a megabyte of picture data",
       header(128, 64) + picture_data(1 << 20) + picture_data(1 << 20) + text("Thumb::URI", kUri) + kEnd,
       std::nullopt, {{"Thumb::URI", kUri}}},
      {"zTXt", header(8, 8) + chunk("zTXt", "Thumb::URI" + std::string(1, '\0') + '\0' + deflated(kUri)) + kEnd,
       std::nullopt, {{"Thumb::URI", kUri}}},
      {"iTXt, plain and compressed",
       header(8, 8) + chunk("iTXt", "Thumb::URI" + std::string("\0\0\0en\0\0", 7) + kUri) +
           chunk("iTXt", "Thumb::MTime" + std::string("\0\1\0\0\0", 5) + deflated("42")) + kEnd,
       std::nullopt, {{"Thumb::URI", kUri}, {"Thumb::MTime", "42"}}},
      {"the first of a keyword counts",
       header(8, 8) + text("Thumb::URI", kUri) + text("Thumb::URI", "file:///other") + kEnd, std::nullopt,
       {{"Thumb::URI", kUri}}},
      {"a text chunk with a broken CRC is passed over",
       header(8, 8) + chunk("tEXt", "Thumb::URI" + std::string(1, '\0') + kUri, true) + kEnd, std::nullopt, {}},
      {"texts before a cut keep",
       header(8, 8) + text("Thumb::URI", kUri) + picture_data(1000).substr(0, 500), std::nullopt,
       {{"Thumb::URI", kUri}}},
      {"nothing is read past IEND", header(8, 8) + kEnd + text("Thumb::URI", kUri), std::nullopt, {}},
      {"exactly the limit", header(1024, 1024) + text("Thumb::URI", kUri) + kEnd, std::nullopt,
       {{"Thumb::URI", kUri}}},
      {"wider than the limit", header(1025, 1) + text("Thumb::URI", kUri) + kEnd, PngHeadError::TooLarge, {}},
      {"taller than the limit", header(1, 4096) + kEnd, PngHeadError::TooLarge, {}},
      {"a broken header", header(8, 8, true) + kEnd, PngHeadError::Damaged, {}},
      {"no PNG at all", "GIF89a" + Bytes(100, '\0'), PngHeadError::NotPng, {}},
      {"an empty file", "", PngHeadError::NotPng, {}},
  };
  korvane::testing::TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("f" + std::to_string(n++) + ".png", c.file);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The limit of 1024 holds for each side on its own, so 1025 by 1 fails despite its few pixels.
    auto head = read_png_head(fd.get(), 1024);
    if (c.error) {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->texts, c.texts);
  }
}

}  // namespace
}  // namespace korvane::platform
