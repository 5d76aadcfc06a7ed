/*
 * Writes a ten-byte file, links, a FIFO, folders and a large patterned file into temporary folders
 * and checks what the readers return for each. The whole-file and head readers take a path, while
 * opening a file yields a descriptor and a stamp; the descriptor then feeds both the sequential
 * stream and positioned reads. Failures are compared by exact error value, so a missing path and
 * one that is not a regular file must stay distinguishable.
 */
#include "platform/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

using korvane::testing::TempDir;

TEST(ReadRegularFile, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  const std::string file = dir.write("ten.bin", "0123456789");
  const std::string fifo = dir.join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.join("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.join("nowhere").c_str(), dir.join("dangling").c_str()), 0);
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::optional<FileReadError> error;
  };
  // The limit is inclusive: the ten-byte file passes with 10 and is refused with 9. A link is
  // judged by its target, so a dangling one counts as not found.
  const Case cases[] = {
      {file, 10, std::nullopt},
      {file, 9, FileReadError::TooLarge},
      {dir.join("link"), 10, std::nullopt},
      {dir.join("dangling"), 10, FileReadError::NotFound},
      {dir.join("missing"), 10, FileReadError::NotFound},
      {dir.path(), 10, FileReadError::NotRegular},
      // Opened without blocking although no writer exists, then refused.
      {fifo, 10, FileReadError::NotRegular},
      {file + std::string(1, '\0') + "x", 10, FileReadError::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto bytes = read_regular_file(c.path, c.limit);
    // Stopping here on a mismatch keeps the branches below from dereferencing an empty error.
    ASSERT_EQ(bytes.has_value(), !c.error.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "0123456789");
    } else {
      EXPECT_EQ(bytes.error(), *c.error);
    }
  }
  // A head read does not refuse a longer file: four of the ten bytes come back.
  auto head = read_regular_file_head(file, 4);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(std::string(head->begin(), head->end()), "0123");
  EXPECT_EQ(read_regular_file_head(fifo, 4).error(), FileReadError::NotRegular);
}

TEST(StatPath, FollowsLinksAndTellsFoldersFromFiles) {
  TempDir dir;
  const std::string file = dir.write("f.txt", "abc");
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.join("to-dir").c_str()), 0);
  auto info = stat_path(file);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_regular);
  EXPECT_EQ(info->size, 3u);
  auto linked = stat_path(dir.join("to-dir"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(linked->is_directory);
  EXPECT_FALSE(stat_path(dir.join("missing")).has_value());
}

// Read in pieces of every size, from a byte to more than the buffer, the
// stream gives the file's bytes in order and then nothing; pread leaves its
// place alone.
TEST(FileStream, GivesTheWholeFileInOrderWhateverThePieces) {
  TempDir dir;
  std::string content(300'000, '\0');
  // The values repeat every 251 bytes (0, 131, 11, ...). None of the piece sizes is a multiple of
  // 251, so a piece dropped or read twice before the end shifts the pattern and shows in the
  // comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) % 251);
  const std::string path = dir.write("data.bin", content);
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65'537}, std::size_t{300'001}}) {
    SCOPED_TRACE(piece);
    auto file = open_regular_file(path);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->stamp.size, content.size());
    FileStream stream(file->fd.get());
    // Done before the first stream read: if it moved the descriptor's offset, the stream would
    // miss the start of the file.
    auto head = read_at(file->fd.get(), 10, 5);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(std::string(head->begin(), head->end()), content.substr(10, 5));
    std::string got;
    std::vector<std::uint8_t> buffer(piece);
    for (;;) {
      const std::size_t n = stream.read(buffer.data(), buffer.size());
      got.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      // A short read means the end or an error, which failed() tells apart. With one-byte pieces
      // the loop ends on a read of 0 bytes.
      if (n < buffer.size()) break;
    }
    EXPECT_FALSE(stream.failed());
    EXPECT_EQ(got, content);
    EXPECT_EQ(stream.read(buffer.data(), 1), 0u);
  }
  EXPECT_EQ(open_regular_file(dir.make_dir("folder")).error(), FileReadError::NotRegular);
  EXPECT_EQ(open_regular_file(dir.join("missing")).error(), FileReadError::NotFound);
}

// A file rewritten in place, or replaced by a rename, gets another stamp.
TEST(OpenRegularFile, StampsTellVersionsOfAFileApart) {
  TempDir dir;
  const std::string path = dir.write("f.txt", "one");
  const FileStamp first = open_regular_file(path)->stamp;
  EXPECT_EQ(open_regular_file(path)->stamp, first);
  dir.write("f.txt", "three");
  const FileStamp rewritten = open_regular_file(path)->stamp;
  EXPECT_NE(rewritten, first);
  const std::string other = dir.write("g.txt", "three");
  // Both files hold the same five bytes, so size alone cannot tell them apart.
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_NE(open_regular_file(path)->stamp, rewritten);
}

}  // namespace
}  // namespace korvane::platform
