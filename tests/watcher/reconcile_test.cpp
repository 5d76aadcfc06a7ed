#include "watcher/reconcile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/scan_batch.h"
#include "platform/mounts.h"
#include "support/faulty_file_system.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"

namespace korvane::watcher {
namespace {

using Ids = std::vector<std::int64_t>;
using testing::FaultyFileSystem;

WatchRoot root_at(std::string path, std::int64_t id, bool enabled = true) {
  return WatchRoot{std::move(path), id, 1, true, enabled};
}

std::int64_t owner_id(const std::vector<WatchRoot>& roots, std::string_view path) {
  const WatchRoot* owner = find_root_for_path(roots, path);
  return owner == nullptr ? 0 : owner->id;
}

TEST(FindRootForPath, TheDeepestEnabledRootAtOrAboveThePathOwnsIt) {
  const std::vector<WatchRoot> roots = {
      root_at("/d/a", 1),          root_at("/d/a/b/", 2),        root_at("/d/data", 3),
      root_at("/d/off", 4, false), root_at("/d/twin", 5),        root_at("/d/twin/", 6),
      root_at("relative", 7),
  };
  struct Case {
    const char* path;
    std::int64_t owner;  // 0: none
  };
  const std::vector<Case> cases = {
      {"/d/a/x.txt", 1},        {"/d/a/b/x.txt", 2},   {"/d/a/b", 2},      {"/d/a/bc/x", 1},
      {"/d/database/x", 0},     {"/d/data/x", 3},      {"/d/off/x", 0},    {"/d/twin/x", 6},
      {"/d/a/./b//deep/x", 2},  {"relative/x", 0},     {"/elsewhere", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(owner_id(roots, c.path), c.owner);
  }
}

// A root at the top of the volume must own everything on it, not nothing.
TEST(FindRootForPath, ARootAtTheTopOfTheVolumeOwnsEveryPath) {
  const std::vector<WatchRoot> roots = {root_at("/", 1), root_at("/home/u", 2)};
  EXPECT_EQ(owner_id(roots, "/etc/hosts"), 1);
  EXPECT_EQ(owner_id(roots, "/x"), 1);
  EXPECT_EQ(owner_id(roots, "/"), 1);
  EXPECT_EQ(owner_id(roots, "/home/u/doc"), 2);
}

TEST(VolumeRootExists, RemovableVolumesArePresentWhileMounted) {
  const platform::FixedMountTable mounts({"/", "/media", "/media/usb", "/run/media/camille/CLE 8G", "/mnt/disk",
                                          "/home"});
  struct Case {
    const char* path;
    bool exists;
  };
  const std::vector<Case> cases = {
      {"/media/usb/photos/a.jpg", true},
      {"/media/usb", true},
      {"/media/other/a.jpg", false},  // /media itself being mounted does not make this present
      {"/run/media/camille/CLE 8G/x", true},
      {"/run/media/camille/AUTRE/x", false},
      {"/mnt/disk/x", true},
      {"/mnt/diskette/x", false},
      {"/media", true},  // the folder itself lives on the system volume
      {"/home/camille/x", true},
      {"/srv/never/mounted", true},
      {"relative/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volume_root_exists(c.path, mounts), c.exists);
  }
}

TEST(VolumeRootExists, MountInfoFieldsAreUnescaped) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "97 22 8:17 / /run/media/camille/CLE\\0408G rw,nosuid shared:50 - vfat /dev/sdb1 rw\n"
      "98 22 0:5 / /mnt/back\\134slash rw - tmpfs none rw\n";
  EXPECT_EQ(platform::parse_mountinfo(text),
            (std::vector<std::string>{"/", "/run/media/camille/CLE 8G", "/mnt/back\\slash"}));
  // The real table of this machine always holds the root.
  const auto real = platform::system_mount_table().mount_points();
  EXPECT_NE(std::find(real.begin(), real.end(), "/"), real.end());
}

// A temporary tree watched as one root, a library, and the disk view the
// reconciliation uses (the real disk unless a test makes a path fail).
class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_path_ = library_.dir().make_dir("tree");
    auto root = add_watch_root(library_.state(), ipc::AddWatchRootInput{root_path_, true});
    ASSERT_TRUE(root.has_value()) << root.error().message;
    root_id_ = root->id;
  }

  std::string path(const std::string& relative) const { return root_path_ + "/" + relative; }
  std::string write(const std::string& relative, const std::string& content = "x") {
    return library_.dir().write("tree/" + relative, content);
  }

  Result<Ids> reconcile(std::set<std::string> paths) {
    return reconcile_watch_batch(library_.state(), paths, DiskView{fs_, mounts_});
  }

  std::string status_of(std::int64_t id) {
    auto s = library_.connection().prepare("SELECT status FROM items WHERE id = ?1");
    s->bind(1, id);
    if (!*s->step()) return "(gone)";
    return *s->text(0);
  }
  std::int64_t id_at(const std::string& path) {
    auto id = find_item_id_by_path(library_.connection(), path);
    EXPECT_TRUE(id.has_value());
    return id->value_or(0);
  }

  testing::TempLibrary library_;
  FaultyFileSystem fs_;
  platform::FixedMountTable mounts_{{"/"}};
  std::string root_path_;
  std::int64_t root_id_ = 0;
};

TEST_F(Reconcile, CreatedChangedRenamedAndDeletedFiles) {
  // Created, a hidden one included: the scan settings are not consulted.
  const std::string a = write("a.txt", "one");
  const std::string hidden = write(".hidden", "h");
  auto created = reconcile({a, hidden});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  ASSERT_EQ(created->size(), 2u);
  const std::int64_t id = id_at(a);
  EXPECT_EQ(testing::query_int(library_, "SELECT watch_root_id FROM items WHERE id = " + std::to_string(id)),
            root_id_);

  // Changed in place: the same item, its new size.
  write("a.txt", "one, longer");
  auto changed = reconcile({a});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, Ids{id});
  EXPECT_EQ(testing::query_int(library_, "SELECT size_bytes FROM items WHERE id = " + std::to_string(id)), 11);

  // Renamed: both names reported; the item follows its file.
  testing::LibraryFixture rows(library_);
  rows.link(id, rows.tag("Gardé"));
  const std::string b = path("b.txt");
  std::filesystem::rename(a, b);
  auto renamed = reconcile({a, b});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(*renamed, Ids{id});
  EXPECT_EQ(id_at(b), id);
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(id)), 1);
  EXPECT_EQ(status_of(id), "available");

  // Deleted: missing, never removed; reported again while it stays gone.
  std::filesystem::remove(b);
  for (int round = 0; round < 2; ++round) {
    auto deleted = reconcile({b});
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, Ids{id});
    EXPECT_EQ(status_of(id), "missing");
  }
  EXPECT_TRUE(library_.state().indexer_status_snapshot()->last_reconciled_at.has_value());
}

TEST_F(Reconcile, AFileThatCameAndWentLeavesNothing) {
  auto answer = reconcile({path("tmp~"), path("never/was")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(library_.state().indexer_status_snapshot()->last_reconciled_at.has_value());
}

TEST_F(Reconcile, ARemovedFolderChangesOnlyItsOwnItem) {
  write("dir/inner.txt");
  auto indexed = reconcile({path("dir"), path("dir/inner.txt")});
  ASSERT_TRUE(indexed.has_value());
  const std::int64_t folder = id_at(path("dir"));
  const std::int64_t inner = id_at(path("dir/inner.txt"));
  std::filesystem::remove_all(path("dir"));
  auto answer = reconcile({path("dir")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Ids{folder});
  EXPECT_EQ(status_of(folder), "missing");
  EXPECT_EQ(status_of(inner), "available");
}

TEST_F(Reconcile, UnreadableOrOfflinePathsTakeTheirStatus) {
  testing::LibraryFixture rows(library_);
  const std::int64_t locked = rows.item({.path = path("locked.txt"), .watch_root_id = root_id_});
  const std::int64_t on_usb = rows.item({.path = "/media/usb/photo.jpg"});
  const std::int64_t busy = rows.item({.path = path("busy.txt"), .watch_root_id = root_id_});
  fs_.fail(FaultyFileSystem::Op::Metadata, path("locked.txt"), EACCES);
  fs_.fail(FaultyFileSystem::Op::Metadata, path("busy.txt"), EIO);

  auto answer = reconcile({path("locked.txt"), "/media/usb/photo.jpg", path("busy.txt")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (Ids{locked, on_usb}));
  EXPECT_EQ(status_of(locked), "permission_denied");
  EXPECT_EQ(status_of(on_usb), "volume_offline");  // /media/usb is not mounted
  EXPECT_EQ(status_of(busy), "available");         // an I/O error says nothing of the file

  mounts_ = platform::FixedMountTable({"/", "/media/usb"});
  answer = reconcile({"/media/usb/photo.jpg"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(status_of(on_usb), "missing");
}

TEST_F(Reconcile, APathBelowOnlyADisabledRootCarriesNoRoot) {
  library_.exec("UPDATE watch_roots SET enabled = 0");
  const std::string a = write("a.txt");
  ASSERT_TRUE(reconcile({a}).has_value());
  EXPECT_EQ(testing::query_int(library_, "SELECT watch_root_id IS NULL FROM items"), 1);
}

TEST_F(Reconcile, ARootAtTheTopOfTheVolumeOwnsWhatChangesBelowIt) {
  auto top = add_watch_root(library_.state(), ipc::AddWatchRootInput{"/", true});
  ASSERT_TRUE(top.has_value()) << top.error().message;
  library_.exec("DELETE FROM watch_roots WHERE id = " + std::to_string(root_id_));
  const std::string a = write("a.txt");
  ASSERT_TRUE(reconcile({a}).has_value());
  EXPECT_EQ(testing::query_int(library_, "SELECT watch_root_id FROM items"), top->id);
}

TEST_F(Reconcile, NothingIsReadOrWrittenWhileAScanRuns) {
  const std::string a = write("a.txt");
  auto scan = state::start_scan_job(library_.state());
  ASSERT_TRUE(scan.has_value());
  auto answer = reconcile({a});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(answer.error().message, kReconcileWaitsForScanMessage);
  EXPECT_FALSE(answer.error().context.has_value());
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items"), 0);
  EXPECT_FALSE(library_.state().indexer_status_snapshot()->last_reconciled_at.has_value());
}

TEST_F(Reconcile, AFailedBatchChangesNoStatus) {
  testing::LibraryFixture rows(library_);
  const std::int64_t gone = rows.item({.path = path("gone.txt"), .watch_root_id = root_id_});
  const std::string a = write("a.txt");
  library_.exec("CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto answer = reconcile({a, path("gone.txt")});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(status_of(gone), "available");
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items"), 1);
}

// What a rescan of a root does to the items it did not list.
class RootReconcile : public Reconcile {
 protected:
  Result<Ids> reconcile_root(const Ids& seen, std::optional<db::queries::ItemStatus> status = std::nullopt) {
    return reconcile_root_items(library_.connection(), root_id_, seen, status, DiskView{fs_, mounts_});
  }

  // Indexes files through the batch writer, as a scan would.
  Ids index(const std::vector<std::string>& relatives) {
    std::vector<ScanCandidate> candidates;
    for (const std::string& r : relatives) {
      const std::string p = write(r);
      auto md = fs_.metadata(p, false);
      candidates.push_back(*build_scan_candidate(entry_from_metadata(p, *md, false), root_id_, fs_));
    }
    auto outcome = db::queries::apply_scan_batch(library_.connection(), candidates);
    EXPECT_TRUE(outcome.has_value());
    Ids ids;
    for (const auto& o : outcome->outcomes) ids.push_back(*o.item_id);
    return ids;
  }
};

// When the batch of a rescan fails, the seen lists are empty: files that are
// still on disk must not be marked missing for it.
TEST_F(RootReconcile, AnEmptySeenListMarksOnlyWhatIsReallyGone) {
  const Ids ids = index({"kept.txt", "also-kept.txt", "deleted.txt"});
  std::filesystem::remove(path("deleted.txt"));
  auto changed = reconcile_root({});
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(*changed, Ids{ids[2]});
  EXPECT_EQ(status_of(ids[0]), "available");
  EXPECT_EQ(status_of(ids[1]), "available");
  EXPECT_EQ(status_of(ids[2]), "missing");

  // Already missing: not reported as a change again.
  changed = reconcile_root({});
  ASSERT_TRUE(changed.has_value());
  EXPECT_TRUE(changed->empty());
}

TEST_F(RootReconcile, SeenItemsAreNotLookedAtAndUnseenOnesByTheirOwnPath) {
  const Ids ids = index({"seen.txt", "locked.txt", "io.txt"});
  std::filesystem::remove(path("seen.txt"));  // listed by the scan all the same
  fs_.fail(FaultyFileSystem::Op::Metadata, path("locked.txt"), EACCES);
  fs_.fail(FaultyFileSystem::Op::Metadata, path("io.txt"), EIO);
  auto changed = reconcile_root({ids[0]});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, Ids{ids[1]});
  EXPECT_EQ(status_of(ids[0]), "available");
  EXPECT_EQ(status_of(ids[1]), "permission_denied");
  EXPECT_EQ(status_of(ids[2]), "available");
}

TEST_F(RootReconcile, ItemsOfARemovableVolumeGoOfflineWithIt) {
  testing::LibraryFixture rows(library_);
  const std::int64_t usb = rows.item({.path = "/media/usb/a.jpg", .watch_root_id = root_id_});
  auto changed = reconcile_root({});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, Ids{usb});
  EXPECT_EQ(status_of(usb), "volume_offline");
}

TEST_F(RootReconcile, AStatusGivenForTheRootReachesEachOfItsItemsOnce) {
  const Ids ids = index({"a.txt", "b.txt"});
  testing::LibraryFixture rows(library_);
  const std::int64_t other_root = rows.root("/other");
  const std::int64_t elsewhere = rows.item({.path = "/other/x", .watch_root_id = other_root});
  library_.exec("UPDATE items SET status = 'permission_denied' WHERE id = " + std::to_string(ids[1]));

  auto changed = reconcile_root({}, db::queries::ItemStatus::PermissionDenied);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, Ids{ids[0]});
  EXPECT_EQ(status_of(ids[0]), "permission_denied");
  EXPECT_EQ(status_of(elsewhere), "available");

  auto zero = reconcile_root_items(library_.connection(), 0, {}, std::nullopt, DiskView{fs_, mounts_});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(*zero.error().detail("field"), DetailValue(std::string("watchRootId")));
}

}  // namespace
}  // namespace korvane::watcher
