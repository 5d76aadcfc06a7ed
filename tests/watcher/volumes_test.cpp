// Classifications on the file systems people keep files on besides ext4,
// each a real volume: an exFAT stick through exfat-fuse, an NTFS disk through
// ntfs-3g, btrfs, an overlay and a bindfs mount. Each sequence is checked
// after the watcher, a rescan, a remount and a restart. Skipped where the
// volume cannot be had (not root, a tool or FUSE missing).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_volume.h"
#include "support/watched_library.h"

namespace korvane::watcher {
namespace {

namespace fs = std::filesystem;
using testing::TestVolume;
using testing::VolumeKind;
using testing::WatchedLibrary;

using testing::write_text;

// Whether the kernel gives each mount an id never reused before a reboot
// (Linux 6.8 and later): without one, a volume that keeps inode numbers only
// while mounted has no identity that outlives the program.
bool kernel_names_mounts(const std::string& path) {
  struct statx sx {};
  constexpr unsigned kUniqueMountId = 0x4000;
  return ::statx(AT_FDCWD, path.c_str(), 0, kUniqueMountId, &sx) == 0 && (sx.stx_mask & kUniqueMountId) != 0;
}

bool keeps_inodes_across_mounts(VolumeKind kind) { return kind == VolumeKind::Btrfs; }

#define SKIP_WITHOUT(volume) \
  if (!(volume).unavailable().empty()) GTEST_SKIP() << (volume).unavailable()

class Volumes : public ::testing::TestWithParam<VolumeKind> {};

// Files renamed live and while closed keep their items; after the volume is
// unmounted and mounted again (new inode numbers on exfat-fuse, a new device
// on FUSE and overlay) and after a restart, every item is where its file is,
// of its kind, with its own tag: none took another entry's classification.
TEST_P(Volumes, ItemsFollowRenamesAndStayWithTheirFilesAcrossRemounts) {
  testing::TempDir base;
  TestVolume volume(GetParam(), base.path());
  SKIP_WITHOUT(volume);
  const std::string root = volume.path();
  // Different sizes and names, so that no two files look alike; a folder
  // among them, so that a file's item landing on it shows.
  const std::vector<std::string> names = {"notes.txt", "photo.jpg", "liste.csv", "sous-dossier"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string path = root + "/" + names[i];
    if (i + 1 == names.size()) {
      fs::create_directory(path);
    } else {
      write_text(path, std::string(10 + 7 * i, static_cast<char>('a' + i)));
    }
  }
  WatchedLibrary s(root);
  s.rescan();
  std::map<std::string, std::int64_t> ids;  // by current name
  for (std::size_t i = 0; i < names.size(); ++i) {
    ids[names[i]] = s.id_at(root + "/" + names[i]);
    ASSERT_GT(ids[names[i]], 0) << names[i];
    s.tag(ids[names[i]], static_cast<int>(i) + 1);
  }
  std::map<std::string, int> tags = {{"notes.txt", 1}, {"photo.jpg", 2}, {"liste.csv", 3}, {"sous-dossier", 4}};
  auto expect_all = [&](const std::string& stage) {
    SCOPED_TRACE(stage);
    for (const auto& [name, id] : ids) {
      s.expect_tagged(root + "/" + name, id, tags.at(name));
      const bool folder = fs::is_directory(root + "/" + name);
      EXPECT_EQ(s.number("SELECT item_kind = 'folder' FROM items WHERE id = " + std::to_string(id)), folder ? 1 : 0);
    }
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM items WHERE status = 'available' AND normalized_path != '" + root + "'"),
              static_cast<std::int64_t>(ids.size()));
  };

  const std::size_t before = s.changes();
  fs::rename(root + "/notes.txt", root + "/compte-rendu.txt");
  s.settle(before);
  ids["compte-rendu.txt"] = ids.at("notes.txt");
  tags["compte-rendu.txt"] = 1;
  ids.erase("notes.txt");
  expect_all("renamed under the watcher");

  if (keeps_inodes_across_mounts(GetParam()) || kernel_names_mounts(root)) {
    s.stop();
    fs::rename(root + "/liste.csv", root + "/liste-2.csv");
    s.reopen();
    ids["liste-2.csv"] = ids.at("liste.csv");
    tags["liste-2.csv"] = 3;
    ids.erase("liste.csv");
    expect_all("renamed while closed");
  }

  s.stop();
  ASSERT_TRUE(volume.remount());
  s.reopen();
  expect_all("after a remount");
  s.rescan();
  expect_all("after a second rescan");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, Volumes,
                         ::testing::Values(VolumeKind::Exfat, VolumeKind::Ntfs, VolumeKind::Btrfs,
                                           VolumeKind::Overlay, VolumeKind::Bindfs),
                         [](const ::testing::TestParamInfo<VolumeKind>& info) {
                           return std::string(testing::volume_kind_name(info.param));
                         });

// NTFS hands a deleted file's record number to a new file soon after;
// without a birth time that number alone must not make it the old file.
TEST(NtfsVolume, ANewFileGivenADeletedFilesRecordIsANewItem) {
  testing::TempDir base;
  TestVolume volume(VolumeKind::Ntfs, base.path());
  SKIP_WITHOUT(volume);
  const std::string root = volume.path();
  fs::create_directory(root + "/archive");
  write_text(root + "/archive/old.txt", "the old file");
  WatchedLibrary s(root);
  s.rescan();
  const std::int64_t old = s.id_at(root + "/archive/old.txt");
  ASSERT_GT(old, 0);
  s.tag(old, 1);
  struct stat st {};
  ASSERT_EQ(::stat((root + "/archive/old.txt").c_str(), &st), 0);
  const ino_t record = st.st_ino;

  const std::size_t before = s.changes();
  fs::remove(root + "/archive/old.txt");
  std::vector<std::string> created;
  bool reused = false;
  for (int i = 1; i <= 16 && !reused; ++i) {
    created.push_back(root + "/archive/new-" + std::to_string(i) + ".txt");
    write_text(created.back(), std::string(static_cast<std::size_t>(i), 'n'));
    reused = ::stat(created.back().c_str(), &st) == 0 && st.st_ino == record;
  }
  if (!reused) GTEST_SKIP() << "no new file was given the deleted file's record";
  s.settle(before);
  for (const char* stage : {"after the watcher", "after a rescan", "after a restart"}) {
    SCOPED_TRACE(stage);
    if (std::string(stage) == "after a rescan") s.rescan();
    if (std::string(stage) == "after a restart") s.reopen();
    EXPECT_EQ(s.number("SELECT status = 'missing' FROM items WHERE id = " + std::to_string(old)), 1);
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(old)), 1);
    for (const std::string& path : created) {
      const std::int64_t id = s.id_at(path);
      EXPECT_GT(id, 0) << path;
      EXPECT_NE(id, old) << path;
      EXPECT_EQ(s.number("SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(id)), 0) << path;
    }
  }
}

// exFAT folds case: after z.txt became Z.txt, z.txt still opens, but the
// folder lists only Z.txt, and so does the library.
TEST(ExfatVolume, ACaseOnlyRenameMovesTheItemAndLeavesNoOldRow) {
  testing::TempDir base;
  TestVolume volume(VolumeKind::Exfat, base.path());
  SKIP_WITHOUT(volume);
  const std::string root = volume.path();
  write_text(root + "/z.txt", "zed");
  write_text(root + "/y.txt", "why");
  WatchedLibrary s(root);
  s.rescan();
  const std::int64_t id = s.id_at(root + "/z.txt");
  ASSERT_GT(id, 0);
  s.tag(id, 1);
  ASSERT_TRUE(fs::exists(root + "/Z.txt")) << "the volume does not fold case";

  const std::size_t before = s.changes();
  fs::rename(root + "/z.txt", root + "/Z.txt");
  s.settle(before);
  for (const char* stage : {"after the watcher", "after a rescan", "after a restart"}) {
    SCOPED_TRACE(stage);
    if (std::string(stage) == "after a rescan") s.rescan();
    if (std::string(stage) == "after a restart") s.reopen();
    s.expect_tagged(root + "/Z.txt", id, 1);
    EXPECT_EQ(s.id_at(root + "/z.txt"), -1);
    // The two files and the root's own folder.
    EXPECT_EQ(s.number("SELECT COUNT(*) FROM items WHERE status = 'available'"), 3);
  }
}

// A subvolume has a device number of its own, yet is no mount: its folder
// and what it holds are indexed as any folder's.
TEST(BtrfsVolume, ASubvolumeInsideARootIsAFolderOfIt) {
  testing::TempDir base;
  TestVolume volume(VolumeKind::Btrfs, base.path());
  SKIP_WITHOUT(volume);
  const std::string root = volume.path();
  ASSERT_EQ(std::system(("btrfs -q subvolume create '" + root + "/projets' >/dev/null").c_str()), 0);
  write_text(root + "/projets/plan.txt", "plan");
  WatchedLibrary s(root);
  s.rescan();
  const std::size_t before = s.changes();
  write_text(root + "/projets/devis.txt", "devis");
  s.settle(before);
  for (const char* stage : {"after the watcher", "after a rescan", "after a restart"}) {
    SCOPED_TRACE(stage);
    if (std::string(stage) == "after a rescan") s.rescan();
    if (std::string(stage) == "after a restart") s.reopen();
    for (const char* path : {"/projets", "/projets/plan.txt", "/projets/devis.txt"}) {
      const std::int64_t id = s.id_at(root + path);
      EXPECT_GT(id, 0) << path;
      EXPECT_EQ(s.number("SELECT status = 'available' FROM items WHERE id = " + std::to_string(id)), 1) << path;
    }
  }
}

}  // namespace
}  // namespace korvane::watcher
