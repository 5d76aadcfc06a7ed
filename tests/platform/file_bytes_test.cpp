#include "platform/file_bytes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
    ASSERT_EQ(bytes.has_value(), !c.error.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "0123456789");
    } else {
      EXPECT_EQ(bytes.error(), *c.error);
    }
  }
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

}  // namespace
}  // namespace korvane::platform
