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

#include "platform/mounts.h"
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

// Whether a file's inode number may be trusted across a remount, only while
// mounted, or not at all, by what statfs and the mount table say. Every FUSE
// volume has statfs type 0x65735546, whatever program serves it.
TEST(VolumeIds, InodeNumbersAreTrustedAsLongAsTheFileSystemKeepsThem) {
  using platform::InodeLife;
  constexpr std::int64_t kFuse = 0x65735546;
  constexpr std::int64_t kOverlay = 0x794C7630;
  struct Case {
    const char* name;
    std::int64_t fs_type;
    const char* mount_type;
    InodeLife life;
  };
  const Case cases[] = {
      {"ext4", 0xEF53, "ext4", InodeLife::Volume},
      {"xfs", 0x58465342, "xfs", InodeLife::Volume},
      {"btrfs", 0x9123683E, "btrfs", InodeLife::Volume},
      {"the kernel's ntfs3", 0x7366746E, "ntfs3", InodeLife::Volume},
      {"the kernel's vfat renumbers from a cache", 0x4D44, "vfat", InodeLife::None},
      {"the kernel's exFAT renumbers from a cache", 0x2011BAB0, "exfat", InodeLife::None},
      {"exfat-fuse and ntfs-3g number afresh at each mount", kFuse, "fuseblk", InodeLife::Mount},
      {"bindfs passes numbers through while mounted", kFuse, "fuse", InodeLife::Mount},
      {"a named FUSE program (sshfs)", kFuse, "fuse.sshfs", InodeLife::Mount},
      {"an encrypted vault (gocryptfs)", kFuse, "fuse.gocryptfs", InodeLife::Mount},
      {"overlay", kOverlay, "overlay", InodeLife::Mount},
      {"a FUSE mount of vfat", kFuse, "vfat", InodeLife::None},
      {"a type the mount table does not name", 0x12345678, "", InodeLife::Mount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::inode_life(c.fs_type, c.mount_type), c.life);
  }
  // A mount-scoped volume id names one mount of one boot.
  const std::string boot = "8a1f6c52-55b2-4b57-a3e9-2f0d5d8c1e11";
  EXPECT_EQ(platform::mount_scoped_volume_id(boot, 41), platform::mount_scoped_volume_id(boot, 41));
  EXPECT_NE(platform::mount_scoped_volume_id(boot, 41), platform::mount_scoped_volume_id(boot, 42));
  EXPECT_NE(platform::mount_scoped_volume_id(boot, 41),
            platform::mount_scoped_volume_id("0b7e0c3a-1d53-4a4e-9f38-6c2b4e3c8d21", 41));
}

TEST(VolumeIds, TheMountTableNamesTheTypeOfADevice) {
  const std::string table =
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "46 22 7:0 / /media/cl\\040usb rw,nosuid shared:7 master:2 - fuseblk /dev/loop0 rw,user_id=0\n"
      "47 22 0:41 / /home/u/coffre rw - fuse.gocryptfs /home/u/.coffre rw\n"
      "48 22 0:42 / /srv/vue rw - overlay overlay rw,lowerdir=/a\n";
  struct Case {
    unsigned major, minor;
    const char* type;
  };
  const Case cases[] = {{8, 2, "ext4"}, {7, 0, "fuseblk"}, {0, 41, "fuse.gocryptfs"}, {0, 42, "overlay"}, {0, 43, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
    EXPECT_EQ(platform::mount_type_of_device(table, c.major, c.minor), c.type);
  }
}

}  // namespace
}  // namespace korvane::watcher
