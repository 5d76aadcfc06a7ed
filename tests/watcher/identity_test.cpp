// Native identities read from the real disk: what must stay the same for one
// file and what must tell two files apart.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/volume_id.h"
#include "support/temp_dir.h"
#include "watcher/entry.h"

namespace korvane::watcher {
namespace {

FileIdentity native_identity(const std::string& path) {
  auto identity = read_file_identity(path);
  EXPECT_TRUE(identity.has_value()) << path << " errno " << (identity ? 0 : identity.error().code);
  return identity ? *identity : FileIdentity{};
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ino;
}

TEST(NativeIdentity, ARenamedOrMovedFileKeepsItsIdentity) {
  testing::TempDir dir;
  const std::string first = dir.write("a.txt", "one");
  const std::string folder = dir.make_dir("sub");
  const FileIdentity before = native_identity(first);
  const FileIdentity folder_before = native_identity(folder);
  ASSERT_EQ(before.kind, IdentityKind::Windows);

  const std::string renamed = dir.join("b.txt");
  std::filesystem::rename(first, renamed);
  EXPECT_EQ(native_identity(renamed), before);

  const std::string moved = dir.join("sub/c.txt");
  std::filesystem::rename(renamed, moved);
  EXPECT_EQ(native_identity(moved), before);

  dir.write("sub/c.txt", "rewritten in place, longer");  // same inode, new content
  EXPECT_EQ(native_identity(moved), before);

  const std::string folder_renamed = dir.join("sub2");
  std::filesystem::rename(folder, folder_renamed);
  EXPECT_EQ(native_identity(folder_renamed), folder_before);

  EXPECT_NE(native_identity(dir.write("other.txt", "one")), before);
}

TEST(NativeIdentity, AReusedInodeNumberIsAnotherFile) {
  testing::TempDir dir;
  std::map<std::uint64_t, FileIdentity> deleted;  // by inode number
  for (int i = 0; i < 50; ++i) {
    const std::string path = dir.write("old" + std::to_string(i), "x");
    deleted[inode_of(path)] = native_identity(path);
  }
  // The second half of the file id is what tells reused inode numbers apart.
  if (deleted.begin()->second.file_id->substr(16) == std::string(16, '0'))
    GTEST_SKIP() << "this file system reports neither fixed birth times nor inode generations";
  for (int i = 0; i < 50; ++i) std::filesystem::remove(dir.join("old" + std::to_string(i)));

  // File systems hand freed inode numbers out again soon; look for one.
  int reused = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string path = dir.write("new" + std::to_string(i), "y");
    auto old = deleted.find(inode_of(path));
    if (old == deleted.end()) continue;
    ++reused;
    const FileIdentity identity = native_identity(path);
    EXPECT_NE(identity.stable_key, old->second.stable_key);
    EXPECT_EQ(identity.volume_id, old->second.volume_id);
    EXPECT_EQ(identity.file_id->substr(0, 16), old->second.file_id->substr(0, 16));  // the same inode number
  }
  if (reused == 0) GTEST_SKIP() << "no inode number was reused";
}

TEST(NativeIdentity, ALinkIsIdentifiedItselfAndSpecialFilesAreNeverOpened) {
  testing::TempDir dir;
  const std::string target = dir.write("target.txt", "t");
  const std::string link = dir.join("link");
  std::filesystem::create_symlink(target, link);
  const FileIdentity link_identity = native_identity(link);
  EXPECT_NE(link_identity, native_identity(target));
  EXPECT_EQ(native_identity(link), link_identity);

  // Opening a FIFO can wait for a writer, and opening a device can act on
  // it: neither is ever opened, which an inotify watch would see.
  const std::string fifo = dir.join("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch_fd, 0);
  ASSERT_GE(::inotify_add_watch(watch_fd, fifo.c_str(), IN_OPEN), 0);
  EXPECT_EQ(native_identity(fifo).kind, IdentityKind::Windows);
  EXPECT_EQ(native_identity(fifo), native_identity(fifo));
  char buffer[256];
  EXPECT_LT(::read(watch_fd, buffer, sizeof buffer), 0) << "the FIFO was opened";
  ::close(watch_fd);
}

TEST(NativeIdentity, AMissingPathFallsBackWithTheSystemError) {
  testing::TempDir dir;
  const std::string path = dir.join("missing.txt");
  auto read = read_file_identity(path);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), (IdentityError{true, ENOENT}));

  const IdentityOutcome outcome = identity_for_path(path, path, 3u, 4);
  EXPECT_EQ(outcome.source, IdentitySource::FallbackAfterError);
  EXPECT_EQ(outcome.error, (IdentityError{true, ENOENT}));
  EXPECT_EQ(outcome.identity, fallback_identity(path, 3u, 4));
}

TEST(VolumeIds, UuidsAndSerialsFoldToSixtyFourBits) {
  EXPECT_EQ(platform::volume_id_from_uuid("1A2B-3C4D"), 0x1A2B3C4Du);                  // FAT serial
  EXPECT_EQ(platform::volume_id_from_uuid("0123456789ABCDEF"), 0x0123456789ABCDEFu);   // NTFS serial
  EXPECT_EQ(platform::volume_id_from_uuid("00000000-0000-0001-0000-000000000002"), 3u);
  EXPECT_EQ(platform::volume_id_from_uuid(""), std::nullopt);
  // File systems that renumber inodes at each mount have no stable identity.
  EXPECT_FALSE(platform::has_stable_inode_numbers(0x4D44));      // vfat
  EXPECT_FALSE(platform::has_stable_inode_numbers(0x2011BAB0));  // exFAT
  EXPECT_TRUE(platform::has_stable_inode_numbers(0xEF53));       // ext4
}

}  // namespace
}  // namespace korvane::watcher
