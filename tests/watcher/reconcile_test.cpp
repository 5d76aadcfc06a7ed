/*
 * Checks how the library follows the disk when the watcher hands over batches of changed paths and
 * when a rescan settles the items it did not list. Tests write, rename or delete real files in
 * temporary trees, pass the touched paths to reconcile_watch_batch or reconcile_root_items, then
 * read the result back from the item rows. A fake mount table and injected errno values stand in
 * for unplugged volumes and unreadable files. Where several batches belong together, a RecentMoves
 * object must be passed to each of them in order, since it carries what earlier batches saw. The
 * last part replays common save, rename and move sequences and demands that a full rescan
 * afterwards changes nothing.
 */
#include "watcher/reconcile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "commands/scans.h"
#include "db/item_sets.h"
#include "db/scan_batch.h"
#include "app/events.h"
#include "platform/mounts.h"
#include "support/faulty_file_system.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/scan_events.h"
#include "support/test_app.h"
#include "core/utf8.h"
#include "watcher/recent_moves.h"
#include "watcher/scan_engine.h"
#include "watcher/watch_filters.h"

namespace korvane::watcher {
namespace {

using Ids = std::vector<std::int64_t>;
using testing::FaultyFileSystem;

// The two constants are the same for all roots built here, so path, id and enabled alone decide
// which root wins.
WatchRoot root_at(std::string path, std::int64_t id, bool enabled = true) {
  return WatchRoot{std::move(path), id, 1, true, enabled};
}

// Turns "no owner" into 0, which cannot be mistaken for a root because the ids in these tables
// start at 1.
std::int64_t owner_id(const std::vector<WatchRoot>& roots, std::string_view path) {
  const WatchRoot* owner = find_root_for_path(roots, path);
  return owner == nullptr ? 0 : owner->id;
}

// Ownership goes by whole path components, not by string prefix: /d/a/bc/x belongs to root 1
// although "/d/a/b" is a prefix of it as text, and /d/database/x does not belong to /d/data.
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
  // The less obvious rows: /d/twin and /d/twin/ name the same folder and the later entry, 6, is
  // expected. /d/a/./b//deep/x is cleaned to /d/a/b/deep/x before matching, hence 2. A relative
  // path has no owner even though a root with that very text is in the list. A disabled root owns
  // nothing, so /d/off/x falls through to 0.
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
  // "/" already ends in its separator, so appending another one before comparing would look for
  // "//" and match nothing. The deeper /home/u must still win over it.
  const std::vector<WatchRoot> roots = {root_at("/", 1), root_at("/home/u", 2)};
  EXPECT_EQ(owner_id(roots, "/etc/hosts"), 1);
  EXPECT_EQ(owner_id(roots, "/x"), 1);
  EXPECT_EQ(owner_id(roots, "/"), 1);
  EXPECT_EQ(owner_id(roots, "/home/u/doc"), 2);
}

// Paths below the usual removable places need a mount point of their own at or above them.
// Elsewhere an absolute path counts as present without one, as /srv/never/mounted shows.
TEST(VolumeRootExists, RemovableVolumesArePresentWhileMounted) {
  const platform::FixedMountTable mounts({"/", "/media", "/media/usb", "/run/media/camille/CLE 8G", "/mnt/disk",
                                          "/home"});
  struct Case {
    const char* path;
    bool exists;
  };
  // The mount point has to match on component borders: /mnt/disk is mounted, which makes
  // /mnt/disk/x present but says nothing for /mnt/diskette/x. A volume name with a space in it is
  // compared as it stands.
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

// The kernel writes special characters in this table as a backslash and three octal digits. The
// parser therefore has to stop after three: \0408G is \040, a space, followed by the literal text
// 8G. Likewise \134slash becomes a backslash and then "slash". The doubled backslashes are C++
// escaping, the parser sees single ones.
TEST(VolumeRootExists, MountInfoFieldsAreUnescaped) {
  const std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "97 22 8:17 / /run/media/camille/CLE\\0408G rw,nosuid shared:50 - vfat /dev/sdb1 rw\n"
      "98 22 0:5 / /mnt/back\\134slash rw - tmpfs none rw\n";
  EXPECT_EQ(platform::parse_mountinfo(text),
            (std::vector<std::string>{"/", "/run/media/camille/CLE 8G", "/mnt/back\\slash"}));
  // The real table of this machine always holds the root.
  const auto real = platform::system_mount_table().mount_points();
  // Only "/" can be asked for here, as the other mount points differ from one machine to the next.
  EXPECT_NE(std::find(real.begin(), real.end(), "/"), real.end());
}

// A temporary tree watched as one root, a library, and the disk view the
// reconciliation uses (the real disk unless a test makes a path fail).
class Reconcile : public ::testing::Test {
 protected:
  // The root is added through add_watch_root rather than by SQL, and its id is kept because
  // several tests compare it with an item's watch_root_id. The ASSERT stops a test early when
  // there is no root to work with.
  void SetUp() override {
    root_path_ = trees_.make_dir("tree");
    auto root = add_watch_root(library_.state(), records::AddWatchRootInput{root_path_, true});
    ASSERT_TRUE(root.has_value()) << root.error().message;
    root_id_ = root->id;
  }

  // Only builds a name and touches nothing on disk, so it also serves for files that are gone or
  // never existed. write() below creates the file and returns its full path.
  std::string path(const std::string& relative) const { return root_path_ + "/" + relative; }
  std::string write(const std::string& relative, const std::string& content = "x") {
    return trees_.write("tree/" + relative, content);
  }

  // Passes no memory of earlier batches, so each call has to be explained by the library and the
  // disk alone. The DiskView is made anew per call, which lets a test replace mounts_ between two
  // batches.
  Result<Ids> reconcile(std::set<std::string> paths) {
    return reconcile_watch_batch(library_.state(), paths, DiskView{fs_, mounts_});
  }

  // "(gone)" means that the row itself no longer exists. It is kept apart from the status
  // "missing", where the row stays and only the file is absent.
  std::string status_of(std::int64_t id) {
    auto s = library_.connection().prepare("SELECT status FROM items WHERE id = ?1");
    s->bind(1, id);
    if (!*s->step()) return "(gone)";
    return *s->text(0);
  }
  // Gives 0 when no row has this path. The expectation covers only the lookup itself: finding no
  // row is a valid answer, a failed query is not.
  std::int64_t id_at(const std::string& path) {
    auto id = db::queries::find_item_id_by_path(library_.connection(), path);
    EXPECT_TRUE(id.has_value());
    return id->value_or(0);
  }

  testing::TempLibrary library_;
  testing::TempDir trees_;  // roots live outside the library's own folder
  FaultyFileSystem fs_;
  // Just the system volume is mounted at the start, so a path such as /media/usb/photo.jpg counts
  // as offline until a test puts another table here.
  platform::FixedMountTable mounts_{{"/"}};
  std::string root_path_;
  std::int64_t root_id_ = 0;
};

// Follows one item through its life, with the id taken after the first batch as the thread: every
// later step must come back to that same id.
TEST_F(Reconcile, CreatedChangedRenamedAndDeletedFiles) {
  // Created, a hidden one included: the scan settings are not consulted.
  const std::string a = write("a.txt", "one");
  // A name starting with a dot would be skipped by a scan's filters, yet a batch that names it
  // explicitly indexes it, which is why two ids are expected below.
  const std::string hidden = write(".hidden", "h");
  auto created = reconcile({a, hidden});
  ASSERT_TRUE(created.has_value()) << created.error().message;
  ASSERT_EQ(created->size(), 2u);
  const std::int64_t id = id_at(a);
  EXPECT_EQ(testing::query_int(library_, "SELECT watch_root_id FROM items WHERE id = " + std::to_string(id)),
            root_id_);

  // Changed in place: the same item, its new size.
  write("a.txt", "one, longer");
  // The first content, "one", has 3 bytes and the second, "one, longer", has 11. The answer must
  // hold the known id and not a new one, and the row must show 11.
  auto changed = reconcile({a});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, Ids{id});
  EXPECT_EQ(testing::query_int(library_, "SELECT size_bytes FROM items WHERE id = " + std::to_string(id)), 11);

  // Renamed: both names reported; the item follows its file.
  testing::LibraryFixture rows(library_);
  // The tag is linked before the rename so that dropping the row and inserting a fresh one would
  // be noticed: the new row would have no link.
  rows.link(id, rows.tag("Gardé"));
  const std::string b = path("b.txt");
  std::filesystem::rename(a, b);
  // The old name has no file any more and the new one has no row. Only by taking the two together
  // can the batch treat them as a single move, and the answer then lists the item once.
  auto renamed = reconcile({a, b});
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(*renamed, Ids{id});
  EXPECT_EQ(id_at(b), id);
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(id)), 1);
  EXPECT_EQ(status_of(id), "available");

  // Deleted: missing, never removed; reported again while it stays gone.
  std::filesystem::remove(b);
  // The second round finds the item already missing and still returns its id. A batch answers with
  // the items its paths touched, unlike reconcile_root_items, which reports real status changes
  // only.
  for (int round = 0; round < 2; ++round) {
    auto deleted = reconcile({b});
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(*deleted, Ids{id});
    EXPECT_EQ(status_of(id), "missing");
  }
  EXPECT_TRUE(library_.state().indexer_status_snapshot()->last_reconciled_at.has_value());
}

// Neither name has a file or a row, so there is nothing to mark missing and no placeholder row may
// appear. The batch is still a success, and the time of the last reconciliation is set.
TEST_F(Reconcile, AFileThatCameAndWentLeavesNothing) {
  auto answer = reconcile({path("tmp~"), path("never/was")});
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->empty());
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items"), 0);
  EXPECT_TRUE(library_.state().indexer_status_snapshot()->last_reconciled_at.has_value());
}

// Only the folder is reported; what was below it is gone with it.
TEST_F(Reconcile, ARemovedFolderTakesItsContentsAlong) {
  // dir.txt sits beside the folder and shares the text "dir" with it. It must survive, so the
  // search for rows below the folder has to match "dir/" and not merely "dir".
  write("dir/inner.txt");
  write("dir/sub/deep.txt");
  write("dir.txt");
  auto indexed = reconcile({path("dir"), path("dir/inner.txt"), path("dir/sub"), path("dir/sub/deep.txt"),
                            path("dir.txt")});
  ASSERT_TRUE(indexed.has_value());
  const Ids below = {id_at(path("dir/inner.txt")), id_at(path("dir/sub")), id_at(path("dir/sub/deep.txt"))};
  const std::int64_t folder = id_at(path("dir"));
  const std::int64_t beside = id_at(path("dir.txt"));
  // Gives one child a status other than available, to show that the removal reaches the rows below
  // the folder whatever status they had.
  library_.exec("UPDATE items SET status = 'permission_denied' WHERE id = " + std::to_string(below[0]));
  std::filesystem::remove_all(path("dir"));
  auto answer = reconcile({path("dir")});
  ASSERT_TRUE(answer.has_value());
  // The answer comes back in ascending id order, so the expected ids are sorted before the
  // comparison.
  Ids expected = below;
  expected.push_back(folder);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(status_of(folder), "missing");
  for (std::int64_t id : below) EXPECT_EQ(status_of(id), "missing") << id;
  EXPECT_EQ(status_of(beside), "available");
}

// Three ways of failing to see a file, with three results: EACCES gives permission_denied, an
// unmounted volume gives volume_offline, and EIO leaves the row as it was.
TEST_F(Reconcile, UnreadableOrOfflinePathsTakeTheirStatus) {
  testing::LibraryFixture rows(library_);
  // The rows are inserted directly and none of these files exists. Without the injected errors,
  // locked.txt and busy.txt would simply be missing.
  const std::int64_t locked = rows.item({.path = path("locked.txt"), .watch_root_id = root_id_});
  const std::int64_t on_usb = rows.item({.path = "/media/usb/photo.jpg"});
  const std::int64_t busy = rows.item({.path = path("busy.txt"), .watch_root_id = root_id_});
  fs_.fail(FaultyFileSystem::Op::Metadata, path("locked.txt"), EACCES);
  fs_.fail(FaultyFileSystem::Op::Metadata, path("busy.txt"), EIO);

  auto answer = reconcile({path("locked.txt"), "/media/usb/photo.jpg", path("busy.txt")});
  ASSERT_TRUE(answer.has_value());
  // busy is absent from the answer as well as unchanged: an item whose state could not be
  // determined is not reported as touched.
  EXPECT_EQ(*answer, (Ids{locked, on_usb}));
  EXPECT_EQ(status_of(locked), "permission_denied");
  EXPECT_EQ(status_of(on_usb), "volume_offline");  // /media/usb is not mounted
  EXPECT_EQ(status_of(busy), "available");         // an I/O error says nothing of the file

  // With the volume mounted the same path is looked up on the disk, where it does not exist. The
  // status therefore moves from volume_offline to missing, which may only be said of a volume that
  // is present.
  mounts_ = platform::FixedMountTable({"/", "/media/usb"});
  answer = reconcile({"/media/usb/photo.jpg"});
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(status_of(on_usb), "missing");
}

// The file is indexed all the same. A disabled root only loses its claim on it, which leaves
// watch_root_id NULL rather than 0 or the disabled root's id.
TEST_F(Reconcile, APathBelowOnlyADisabledRootCarriesNoRoot) {
  library_.exec("UPDATE watch_roots SET enabled = 0");
  const std::string a = write("a.txt");
  ASSERT_TRUE(reconcile({a}).has_value());
  EXPECT_EQ(testing::query_int(library_, "SELECT watch_root_id IS NULL FROM items"), 1);
}

TEST_F(Reconcile, ARootAtTheTopOfTheVolumeOwnsWhatChangesBelowIt) {
  // No command adds "/" as a root any more; an older library may hold one.
  library_.exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) "
                "VALUES (77, '/', '/', 1, 1, 0)");
  // The fixture's own root lies deeper than "/" and would win the file, so it has to go before
  // root 77 can be the owner.
  library_.exec("DELETE FROM watch_roots WHERE id = " + std::to_string(root_id_));
  const std::string a = write("a.txt");
  ASSERT_TRUE(reconcile({a}).has_value());
  EXPECT_EQ(testing::query_int(library_, "SELECT watch_root_id FROM items"), 77);
}

// A running scan writes the same rows, so the batch is turned away as a whole before it touches
// the library. The paths are not lost on success of this call: the caller gets an error it can
// recognise.
TEST_F(Reconcile, NothingIsReadOrWrittenWhileAScanRuns) {
  const std::string a = write("a.txt");
  // The job is registered but not launched. Registration alone is enough to make the batch wait,
  // and the outcome does not depend on how fast a scan thread would run.
  auto scan = state::start_scan_job(library_.state());
  ASSERT_TRUE(scan.has_value());
  auto answer = reconcile({a});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().code, ErrorCode::ValidationFailed);
  // ValidationFailed is also the code for a bad root id, so the message is what sets this refusal
  // apart from the others.
  EXPECT_EQ(answer.error().message, kReconcileWaitsForScanMessage);
  EXPECT_FALSE(answer.error().context.has_value());
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items"), 0);
  // A refused batch must not count as a reconciliation, so the time stays unset. Compare the batch
  // that finds nothing to do, which does set it.
  EXPECT_FALSE(library_.state().indexer_status_snapshot()->last_reconciled_at.has_value());
}

// One batch holds an insert that fails and a deletion that would have worked. Both have to stand
// or fall together, otherwise gone.txt would be marked missing by a batch that reported an error.
TEST_F(Reconcile, AFailedBatchChangesNoStatus) {
  testing::LibraryFixture rows(library_);
  const std::int64_t gone = rows.item({.path = path("gone.txt"), .watch_root_id = root_id_});
  const std::string a = write("a.txt");
  // The trigger is created after the row for gone.txt, as it would refuse that insert too. That
  // earlier row is the single item counted at the end.
  library_.exec("CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto answer = reconcile({a, path("gone.txt")});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(status_of(gone), "available");
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items"), 1);
}

// What lies on another file system mounted below a root is left out of the
// watcher's batches, as the scans leave it out, unless an item is recorded
// there already.
TEST_F(Reconcile, TheWatcherLeavesOtherFileSystemsBelowARootOut) {
  // indexed.txt gets its row while no file system is mounted at usb. Only the table built below
  // makes the folder a mount point.
  const std::string mounted = path("usb");
  const std::string indexed = write("usb/indexed.txt");
  ASSERT_TRUE(reconcile({indexed}).has_value());
  // The root's own path is in the table as well. A root that is itself a mount point must not
  // count as foreign to itself, or a.txt would be dropped.
  const platform::FixedMountTable mounts{{"/", mounted, root_path_}};
  // Apart from indexed.txt, none of these files is written, so the choice rests on paths, mounts
  // and rows. The mount point and new.txt below it are dropped, indexed.txt stays for its row, and
  // usbkey.txt stays because "usb" ends in the middle of its name.
  std::set<std::string> kept = {path("a.txt"), mounted, mounted + "/new.txt", indexed, path("usbkey.txt")};
  // The set is filtered in place: what is left in kept after the call is what a batch would go on
  // with.
  auto answer = keep_indexable_paths(library_.state(), kept, mounts);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(kept, (std::set<std::string>{path("a.txt"), indexed, path("usbkey.txt")}));
}

// Batches of the watcher with their memory of the batches before, as the
// watcher thread hands them over; each call is one batch.
class RecentBatches : public Reconcile {
 protected:
  // Differs from reconcile() by the pointer to recent_, which lives as long as the test. What one
  // call learns is therefore available to the next.
  Result<Ids> batch(std::set<std::string> paths) {
    return reconcile_watch_batch(library_.state(), paths, DiskView{fs_, mounts_}, &recent_);
  }

  // A file indexed and classified: a tag and the favourite mark.
  std::int64_t classified(const std::string& relative, const std::string& content = "the user's text\n") {
    // The file is indexed through batch() and not by SQL, so recent_ sees it arrive as it would
    // for the watcher. The path in the tag's name gives each file a tag of its own.
    const std::string file = write(relative, content);
    EXPECT_TRUE(batch({file}).has_value());
    const std::int64_t id = id_at(file);
    testing::LibraryFixture rows(library_);
    rows.link(id, rows.tag("Gardé " + relative));
    library_.exec("UPDATE items SET is_favorite = 1 WHERE id = " + std::to_string(id));
    return id;
  }

  // True only if the same row still has exactly one tag, the favourite mark and an available file.
  // Two links would fail as well, so marks that were copied instead of kept once are caught.
  bool keeps_marks(std::int64_t id) {
    const std::string n = std::to_string(id);
    return testing::query_int(library_, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + n) == 1 &&
           testing::query_int(library_, "SELECT is_favorite FROM items WHERE id = " + n) == 1 &&
           status_of(id) == "available";
  }
  std::int64_t items() { return testing::query_int(library_, "SELECT COUNT(*) FROM items"); }

  // Starts empty for each test but is shared by the cases of a loop inside one, as the library is.
  // Those loops therefore use a new folder or file name per case.
  RecentMoves recent_;
};

// sed -i.bak, perl -pi.bak, exiftool: a temporary beside the file, written
// long enough for a batch to meet it, then f renamed to the backup and the
// temporary to f. Wherever the batches split, the user's file keeps the item,
// the backup is a bare item and the temporary leaves no row.
TEST_F(RecentBatches, ATemporaryMetHalfWrittenAndRenamedOverTheFileLeavesTheItemThere) {
  struct Case {
    const char* name;
    bool rename_apart;      // the two renames fall into two batches
    bool tag_temporary;     // the temporary carries a mark of its own
  };
  // Numbers the folders case0/, case1/ and so on, so that files and rows of an earlier case cannot
  // match those of a later one.
  int n = 0;
  for (const Case& c : {Case{"both renames in the next batch", false, false},
                        Case{"each rename in a batch of its own", true, false},
                        Case{"a temporary the user classified meanwhile is a file of its own", false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++) + "/";
    const std::int64_t id = classified(dir + "notes.txt");
    const std::string file = path(dir + "notes.txt");
    const std::string temporary = path(dir + "sedX4f2a1");
    const std::string backup = file + ".bak";
    // The batch meets the temporary with 13 bytes of text and gives it a row. From here on there
    // are two indexed files, and the later renames have to be sorted out between them.
    write(dir + "sedX4f2a1", "the user's te");
    ASSERT_TRUE(batch({temporary}).has_value());
    const std::int64_t temporary_id = id_at(temporary);
    ASSERT_GT(temporary_id, 0);
    // A mark set by the user turns the temporary's row into something worth keeping, so it may no
    // longer be discarded in favour of the original item.
    if (c.tag_temporary) library_.exec("UPDATE items SET is_favorite = 1 WHERE id = " + std::to_string(temporary_id));
    write(dir + "sedX4f2a1", "the user's text, edited\n");
    std::filesystem::rename(file, backup);
    // Split in two, the first batch sees the original name empty and the user's file under .bak.
    // The second names only the temporary and the file, not the backup, so the tie between backup
    // and original can come only from the library and recent_.
    if (c.rename_apart) {
      ASSERT_TRUE(batch({file, backup, temporary}).has_value());
      std::filesystem::rename(temporary, file);
      ASSERT_TRUE(batch({temporary, file}).has_value());
    } else {
      std::filesystem::rename(temporary, file);
      ASSERT_TRUE(batch({file, backup, temporary}).has_value());
    }
    // With a mark of its own the temporary is followed like an ordinary file: its id moves to
    // notes.txt, while the original item goes with its file to the .bak name.
    if (c.tag_temporary) {
      EXPECT_EQ(id_at(file), temporary_id);
      EXPECT_EQ(id_at(backup), id);
      continue;
    }
    EXPECT_EQ(id_at(file), id);
    EXPECT_TRUE(keeps_marks(id));
    // The item stayed with the name while the file under it was replaced, so the row has to be
    // refreshed from the new file. The old size would show that only the path was put right.
    EXPECT_EQ(testing::query_int(library_, "SELECT size_bytes FROM items WHERE id = " + std::to_string(id)),
              static_cast<std::int64_t>(std::filesystem::file_size(file)));
    const std::int64_t kept = id_at(backup);
    ASSERT_GT(kept, 0);
    EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(kept)), 0);
    EXPECT_EQ(id_at(temporary), 0);
    // The two rows are notes.txt and notes.txt.bak. The batches never named the folder, so it has
    // no row, and a third one would be the temporary left behind.
    EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM items WHERE path LIKE '" + path(dir) + "%'"), 2);
  }
}

// A move between two file systems is a copy (a new identity) and a delete:
// the copy, with the name, size and time the move keeps, takes the item over
// when it is the only match, whichever batches the two ends fall into.
TEST_F(RecentBatches, ACopyThenADeleteWithTheSameNameSizeAndTimeKeepsTheClassification) {
  struct Case {
    const char* name;
    int order;  // 0: one batch; 1: the copy's batch, then the delete's; 2: the delete first
    bool twin;  // another copy of the same name, size and time arrives too
  };
  for (const Case& c : {Case{"copy and delete in one batch", 0, false}, Case{"the copy first", 1, false},
                        Case{"the delete first", 2, false}, Case{"two candidates carry nothing", 0, true}}) {
    SCOPED_TRACE(c.name);
    // Matching goes by file name, so each case needs its own: photo-0.jpg, photo-1.jpg,
    // photo-2.jpg and photo-0t.jpg. With a shared name, leftovers of one case would be candidates
    // in the next.
    const std::string name = "photo-" + std::to_string(c.order) + (c.twin ? "t" : "") + ".jpg";
    const std::int64_t id = classified("here/" + name, "pixels");
    const std::string from = path("here/" + name);
    const std::string to = path("there/" + name);
    const std::string twin = path("elsewhere/" + name);
    // A plain copy gets the current time as its modification time. It is set back to the source's,
    // as a move across file systems does, because without it the copy would not match the deleted
    // file.
    auto copy = [&](const std::string& target) {
      std::filesystem::create_directories(std::filesystem::path(target).parent_path());
      std::filesystem::copy_file(from, target);
      std::filesystem::last_write_time(target, std::filesystem::last_write_time(from));
    };
    // The file is first copied into the library's folder, outside the watched tree, and the
    // original is removed after that. Both exist for a moment, so the copy is sure to have another
    // inode, and the later rename cannot be recognised by file identity.
    if (c.order == 2) {
      const std::string moved_aside = library_.dir().make_dir("aside-" + name) + "/" + name;
      std::filesystem::copy_file(from, moved_aside);
      std::filesystem::last_write_time(moved_aside, std::filesystem::last_write_time(from));
      std::filesystem::remove(from);
      ASSERT_TRUE(batch({from}).has_value());
      // With no candidate in sight yet the item can only go missing. The next batch has to find it
      // in that state and revive it at the new path.
      EXPECT_EQ(status_of(id), "missing");
      std::filesystem::create_directories(path("there"));
      std::filesystem::rename(moved_aside, to);
      ASSERT_TRUE(batch({to}).has_value());
    } else {
      copy(to);
      if (c.twin) copy(twin);
      // In this order the copy is indexed while the original still exists, so it gets a row of its
      // own at first. The delete's batch must then hand the place over to the old item.
      if (c.order == 1) {
        ASSERT_TRUE(batch({to}).has_value());
      }
      std::filesystem::remove(from);
      // The deleted path is in each of these batches. Order 0 adds the copy, giving {from, to},
      // order 1 leaves just {from} because the copy was reported before, and the twin case gives
      // {from, to, twin}.
      std::set<std::string> paths{from};
      if (c.order == 0) paths.insert(to);
      if (c.twin) paths.insert(twin);
      ASSERT_TRUE(batch(paths).has_value());
    }
    // Two equally good copies leave no way to tell which one is the move. The item stays missing
    // at its old path with its classification, rather than being given to a file picked at random.
    if (c.twin) {
      EXPECT_EQ(status_of(id), "missing");
      EXPECT_NE(id_at(to), id);
      continue;
    }
    EXPECT_EQ(id_at(to), id);
    EXPECT_TRUE(keeps_marks(id));
    // No row may stay at the old path: the item was moved, not doubled.
    EXPECT_EQ(id_at(from), 0);
  }
}

// A folder that enters the indexed part of the tree by a rename, from a name
// the watcher left out, is walked as one moved in from outside: what it holds
// becomes items, with the scans' own filters.
TEST_F(RecentBatches, AFolderRenamedIntoViewBringsItsContents) {
  // The names stand for three reasons to be left out: a hidden folder, a name that is not valid
  // UTF-8, and the temporary name of a synchronisation tool. In the second, the letter t is no hex
  // digit and so ends the escape before it.
  int n = 0;
  for (const std::string& left_out : {std::string(".brouillons"), std::string("\xe9t\xe9"),
                                       std::string(".unison.docs.8f3a.unison.tmp")}) {
    // The trace text has to be valid UTF-8, which the second name is not, so it is converted for
    // display. The folder on disk keeps the raw bytes.
    SCOPED_TRACE(to_valid_utf8(left_out));
    const std::string dir = "case" + std::to_string(n++) + "/";
    write(dir + left_out + "/a.txt", "a");
    write(dir + left_out + "/sous/b.txt", "b");
    write(dir + left_out + "/.cache", "hidden");
    const std::string shown = path(dir + "dossier");
    const std::int64_t before = items();
    std::filesystem::rename(path(dir + left_out), shown);
    // The batch holds the new name alone. Nothing in it tells of the old name or of the files
    // inside, so the contents can only come from walking the folder.
    ASSERT_TRUE(batch({shown}).has_value());
    for (const char* inside : {"", "/a.txt", "/sous", "/sous/b.txt"}) {
      EXPECT_GT(id_at(shown + inside), 0) << inside;
    }
    EXPECT_EQ(id_at(shown + "/.cache"), 0);
    // Four rows are new: the folder, a.txt, sous and sous/b.txt. The hidden .cache is left out
    // because the walk applies the scan filters and the batch did not name it.
    EXPECT_EQ(items() - before, 4);
  }
}

// A folder new to the library is walked with the batch's own paths below it:
// each entry becomes one item, a hidden one the batch names included; the
// same folder moved in view later keeps its items.
TEST_F(RecentBatches, ANewFolderAndThePathsBelowItAreIndexedOnceAndMovedWithIt) {
  // The batch names four of the seven entries. profond, its a.txt and c.txt are left for the walk
  // to find, while sous and b.txt are met both by the walk and by name and must not be indexed
  // twice.
  write("neuf/sous/profond/a.txt", "a");
  write("neuf/sous/b.txt", "b");
  write("neuf/c.txt", "c");
  write("neuf/sous/.cache", "h");
  const std::string top = path("neuf");
  ASSERT_TRUE(batch({top, top + "/sous", top + "/sous/b.txt", top + "/sous/.cache"}).has_value());
  const std::vector<std::string> inside = {"", "/sous", "/sous/profond", "/sous/profond/a.txt", "/sous/b.txt",
                                           "/c.txt", "/sous/.cache"};
  // Kept in the order of inside, so that after the move ids[i] can be compared with the row at the
  // same relative path.
  std::vector<std::int64_t> ids;
  for (const std::string& rest : inside) {
    ids.push_back(id_at(top + rest));
    EXPECT_GT(ids.back(), 0) << rest;
  }
  EXPECT_EQ(items(), static_cast<std::int64_t>(inside.size()));

  const std::string moved = path("déplacé");
  std::filesystem::rename(top, moved);
  // Only the old and new folder names are reported. The items below must follow with their ids,
  // .cache included: a hidden item already in the library moves like the rest.
  ASSERT_TRUE(batch({top, moved}).has_value());
  for (std::size_t i = 0; i < inside.size(); ++i) EXPECT_EQ(id_at(moved + inside[i]), ids[i]) << inside[i];
  EXPECT_EQ(items(), static_cast<std::int64_t>(inside.size()));
}

// A row left below a folder that has none (the folder gone from the library
// while a file below it stayed one): a path the batch names there is still
// looked at itself, so one whose file is gone goes missing.
TEST_F(RecentBatches, ARowBelowANewFolderIsStillReconciledByItsPath) {
  // Sets up a row whose file does not exist and whose parent folder has no row. The folder will be
  // walked as new, and a walk lists what is on the disk, so it cannot come across this one.
  testing::LibraryFixture rows(library_);
  const std::string top = path("neuf");
  const std::int64_t left = rows.item({.path = top + "/parti.txt", .watch_root_id = root_id_});
  write("neuf/là.txt", "x");
  // parti.txt must not be dropped from the batch just because its folder is being walked. Named
  // here, it is looked up on its own and found gone, while the folder and là.txt become items.
  ASSERT_TRUE(batch({top, top + "/parti.txt", top + "/là.txt"}).has_value());
  EXPECT_EQ(status_of(left), "missing");
  EXPECT_GT(id_at(top), 0);
  EXPECT_GT(id_at(top + "/là.txt"), 0);
}

// A link put where a file or folder was: its row is gone as for a deletion,
// after the watcher and after a rescan alike (the classification stays for a
// relink).
TEST_F(RecentBatches, AFileOrFolderReplacedByALinkIsGone) {
  const std::int64_t file = classified("notes.txt");
  const std::int64_t other = classified("other.txt");
  write("docs/sub/inside.txt", "i");
  ASSERT_TRUE(batch({path("docs/sub"), path("docs/sub/inside.txt")}).has_value());
  const std::int64_t folder = id_at(path("docs/sub"));
  const std::int64_t inside = id_at(path("docs/sub/inside.txt"));
  // Gives the first link a target that exists. A check that followed links would find a regular
  // file at notes.txt and call the item available, so the link itself has to be looked at.
  write("docs/a.txt", "a");
  std::filesystem::remove(path("notes.txt"));
  std::filesystem::create_symlink("docs/a.txt", path("notes.txt"));
  std::filesystem::remove_all(path("docs/sub"));
  // This link points to a folder that is never created. Together with the first one, it covers a
  // link that resolves and one that does not.
  std::filesystem::create_directory_symlink("../archive", path("docs/sub"));
  // inside.txt is not named, yet it goes missing with its folder: its path now leads through a
  // link.
  ASSERT_TRUE(batch({path("notes.txt"), path("docs/sub")}).has_value());
  EXPECT_EQ(status_of(file), "missing");
  EXPECT_EQ(status_of(folder), "missing");
  EXPECT_EQ(status_of(inside), "missing");
  EXPECT_EQ(testing::query_int(library_, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(file)), 1);

  // Undoes the watcher's result in the rows while the disk keeps its links. The rescan thus has to
  // reach the same conclusion by itself, and other.txt shows that a real file stays available.
  library_.exec("UPDATE items SET status = 'available'");
  auto changed = library_.state().library.with_unlocked_connection([&](db::LibraryDatabase& db) {
    return reconcile_root_items(db, root_id_, {}, std::nullopt, DiskView{fs_, mounts_});
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().message;
  EXPECT_EQ(status_of(file), "missing");
  EXPECT_EQ(status_of(folder), "missing");
  EXPECT_EQ(status_of(other), "available");
}

// What a rescan of a root does to the items it did not list.
class RootReconcile : public Reconcile {
 protected:
  // seen holds the ids a scan listed. Without a status each unseen item of the root is checked on
  // the disk; with one, that status is applied instead.
  Result<Ids> reconcile_root(const Ids& seen, std::optional<db::queries::ItemStatus> status = std::nullopt) {
    return library_.state().library.with_unlocked_connection([&](db::LibraryDatabase& db) {
      return reconcile_root_items(db, root_id_, seen, status, DiskView{fs_, mounts_});
    });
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
  // Nothing is listed as seen, so all three files are looked up by path. Taking absence from the
  // list as proof of deletion would mark the two kept ones missing as well.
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

// Removing seen.txt after it was listed makes the rule visible: its row stays available only
// because nobody looks at the disk again for a seen item.
TEST_F(RootReconcile, SeenItemsAreNotLookedAtAndUnseenOnesByTheirOwnPath) {
  const Ids ids = index({"seen.txt", "locked.txt", "io.txt"});
  std::filesystem::remove(path("seen.txt"));  // listed by the scan all the same
  fs_.fail(FaultyFileSystem::Op::Metadata, path("locked.txt"), EACCES);
  fs_.fail(FaultyFileSystem::Op::Metadata, path("io.txt"), EIO);
  auto changed = reconcile_root({ids[0]});
  ASSERT_TRUE(changed.has_value());
  // The EIO file is neither changed nor reported, the same rule as for a watcher batch, so only
  // the EACCES one appears.
  EXPECT_EQ(*changed, Ids{ids[1]});
  EXPECT_EQ(status_of(ids[0]), "available");
  EXPECT_EQ(status_of(ids[1]), "permission_denied");
  EXPECT_EQ(status_of(ids[2]), "available");
}

// The item belongs to the root by its id although its path lies elsewhere. Each item's volume is
// judged by its own path, so it goes offline even while the root's own volume is present.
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
  // Puts b.txt in the target status beforehand. It must then be missing from the answer, since
  // nothing changes for it.
  library_.exec("UPDATE items SET status = 'permission_denied' WHERE id = " + std::to_string(ids[1]));

  // Both files exist and can be read, so permission_denied can only come from the argument: a
  // status given for the root takes the place of looking at each file. The item of the other root
  // must not be touched.
  auto changed = reconcile_root({}, db::queries::ItemStatus::PermissionDenied);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, Ids{ids[0]});
  EXPECT_EQ(status_of(ids[0]), "permission_denied");
  EXPECT_EQ(status_of(elsewhere), "available");

  // Zero is no valid root id here and is refused with the name of the offending field, rather than
  // being treated as a root without items.
  auto zero = library_.state().library.with_unlocked_connection([&](db::LibraryDatabase& db) {
    return reconcile_root_items(db, 0, {}, std::nullopt, DiskView{fs_, mounts_});
  });
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(*zero.error().detail("field"), DetailValue(std::string("watchRootId")));
}

// ---------------------------------------------------------------------------
// Everyday file handling under two real watched roots, reconciled as the
// watcher hands it over, then checked by a full rescan that must find nothing
// left to change.

class Drift {
 public:
  // Builds a complete application with two roots, each filed in roots under its folder's name. The
  // database must hold its tag and virtual folder before a case marks anything.
  Drift() {
    app.library.exec("UPDATE settings SET watch_changes = 0");  // no live watcher racing the calls below
    for (const char* name : {"tree", "second"}) {
      auto root = add_watch_root(app.state(), records::AddWatchRootInput{trees.make_dir(name), true});
      EXPECT_TRUE(root.has_value());
      if (root) roots[name] = root->id;
    }
    // Exists on the disk but is not added as a root, so a file moved here leaves the watched trees
    // without a new name being reported.
    trees.make_dir("outside");
    app.library.exec(
        "INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) "
        "VALUES (1, 'Gardé', 'garde', '#112233', NULL, 1, 1)");
    // This folder and the tag above both have the fixed id 1, which the test uses when it links
    // marks by plain SQL.
    app.library.exec(
        "INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at) "
        "VALUES (1, NULL, 'Boîte', 'boite', 1, 1)");
  }

  std::string p(const std::string& relative) const { return trees.join(relative); }

  // Files, and folders for names ending with "/".
  void make(const std::vector<std::string>& relatives) {
    // Entries are made in the order given. The text depends only on the name, so a file created
    // again at the same path has the same content and size as before, and just its identity and
    // times can tell them apart.
    for (const std::string& r : relatives) {
      if (r.ends_with('/')) {
        trees.make_dir(r.substr(0, r.size() - 1));
      } else {
        trees.write(r, "content of " + r);
      }
    }
  }

  // Uses the application's own record of recent moves, so several calls in one case form a
  // sequence as they do for the watcher. The empty DiskView leaves the defaults in place instead
  // of the fakes of the other fixtures.
  void reconcile(const std::vector<std::string>& relatives) {
    std::set<std::string> paths;
    for (const std::string& r : relatives) paths.insert(p(r));
    auto answer = reconcile_watch_batch(app.state(), paths, {}, &app.watcher.recent_moves);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
  }

  // Follows the order a scan needs: choose the roots, register the job, launch it, then wait for
  // its end. If registration fails it returns a JSON null, which the callers catch by asserting
  // that the answer is an object.
  nlohmann::json rescan() {
    auto roots_to_scan = commands::prepare_rescan(app.state(), std::nullopt);
    EXPECT_TRUE(roots_to_scan.has_value());
    ScanJob job;
    job.source = ScanSource::Roots;
    job.roots = roots_to_scan.value_or(std::vector<ScanRoot>{});
    auto registered = state::start_scan_job(app.state());
    EXPECT_TRUE(registered.has_value());
    if (!registered) return nullptr;
    EXPECT_TRUE(launch_scan(app.handle(), std::move(*registered), std::move(job)).has_value());
    // The event log keeps the ends of earlier scans, so the wait is for the end with the current
    // number. Waiting for just any end would let the second scan return with the first one's
    // event.
    return testing::wait_for_scan_end(app.events, ++scans_);
  }

  // Looks the path up in its normalized form. A failed query and an absent row both give nullopt.
  std::optional<std::int64_t> id_at(const std::string& relative) {
    auto key = normalize_db_path(p(relative));
    auto id = db::queries::find_item_id_by_path(app.library.connection(), *key);
    return id ? *id : std::nullopt;
  }

  // id -> every column a rescan could change but last_seen_at, with the
  // item's tag and folder links.
  using Snapshot = std::map<std::int64_t, std::string>;
  // In SQL, joining a NULL to a text makes the whole result NULL. watch_root_id can be NULL for an
  // item without a root, so it is turned into 0 first.
  Snapshot snapshot() {
    Snapshot out;
    auto s = app.library.connection().prepare(
        "SELECT id, stable_key || '|' || path || '|' || normalized_path || '|' || parent_path || '|' || status || "
        "'|' || COALESCE(watch_root_id, 0) || '|' || is_favorite || '|' || added_at || '|' || "
        "(SELECT COUNT(*) FROM item_tags WHERE item_id = items.id) || '|' || "
        "(SELECT COUNT(*) FROM item_virtual_folders WHERE item_id = items.id) FROM items");
    while (*s->step()) out[*s->int64(0)] = *s->text(1);
    return out;
  }

  // Declared before app and so destroyed after it: the application is torn down while the folders
  // it watches are still there.
  testing::TempDir trees;  // roots live outside the library's own folder
  testing::TestApp app;
  std::map<std::string, std::int64_t> roots;

 private:
  std::size_t scans_ = 0;
};

// Each case runs the same way: a scan seeds the files, some are marked, act() changes the disk and
// hands over the batches, then items are checked by id, marks by path, and a second scan must find
// no difference.
TEST(Drift, ClassificationAndPathsSurviveEverydayFileHandling) {
  namespace fs = std::filesystem;
  // Where an item seeded at `seed` is afterwards: its path (empty: its row
  // is gone), status and root ("" for none).
  struct Where {
    // The place where the item started. It is used as a key into the seeded ids, so it has to be
    // one of the case's files without a trailing slash.
    std::string seed;
    std::string path;
    std::string status = "available";
    std::string root = "tree";
  };
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> marked;  // tagged, favourite, in a virtual folder, added long ago
    std::function<void(Drift&)> act;
    std::vector<Where> where;
    // Looked up by path and not by id, because in some cases the marks pass to another item that
    // ends up at that path.
    std::vector<std::string> marks_at;  // the items there afterwards carry the marks
    std::vector<std::string> bare_at{};  // new items there, without them
  };
  const std::vector<Case> cases = {
      {"safe save within one window", {"tree/doc.txt"}, {"tree/doc.txt"},
       [](Drift& d) {
         // The temporary never had a row, so the rename only puts another file under a known name.
         // The seeded item keeps its id at doc.txt.
         d.make({"tree/.doc.txt.swp"});
         fs::rename(d.p("tree/.doc.txt.swp"), d.p("tree/doc.txt"));
         d.reconcile({"tree/.doc.txt.swp", "tree/doc.txt"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}},
      {"safe save through a temporary file indexed on its own", {"tree/doc.txt"}, {"tree/doc.txt"},
       [](Drift& d) {
         // Here an earlier batch gives the temporary its own item. After the rename that item
         // stands at doc.txt, the seeded row is gone, hence the empty path below, and the marks
         // have passed over to the survivor.
         d.make({"tree/doc.txt.tmp"});
         d.reconcile({"tree/doc.txt.tmp"});
         fs::rename(d.p("tree/doc.txt.tmp"), d.p("tree/doc.txt"));
         d.reconcile({"tree/doc.txt.tmp", "tree/doc.txt"});
       },
       {{"tree/doc.txt", ""}}, {"tree/doc.txt"}},
      {"deleted and created again in one window", {"tree/doc.txt"}, {"tree/doc.txt"},
       [](Drift& d) {
         // The old and the new file are both past when the batch looks, so it sees a path that has
         // a row and a file. It must update that row and not treat the file as a new one.
         fs::remove(d.p("tree/doc.txt"));
         d.make({"tree/doc.txt"});
         d.reconcile({"tree/doc.txt"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}},
      {"deleted, missing for a while, then created again", {"tree/doc.txt"}, {"tree/doc.txt"},
       [](Drift& d) {
         // The first batch sets the item to missing. The second finds a file with the same path
         // and must make that row available again instead of adding one beside it.
         fs::remove(d.p("tree/doc.txt"));
         d.reconcile({"tree/doc.txt"});
         d.make({"tree/other.txt", "tree/doc.txt"});  // another file first, so the old inode is not simply reused
         d.reconcile({"tree/other.txt", "tree/doc.txt"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}},
      {"a file moved onto another indexed file", {"tree/a.txt", "tree/b.txt"}, {"tree/b.txt"},
       [](Drift& d) {
         // The unmarked a.txt lands on the marked b.txt. Its item takes the path and the other row
         // goes, but the marks of the overwritten one are handed on to it.
         fs::rename(d.p("tree/a.txt"), d.p("tree/b.txt"));
         d.reconcile({"tree/a.txt", "tree/b.txt"});
       },
       {{"tree/a.txt", "tree/b.txt"}, {"tree/b.txt", ""}}, {"tree/b.txt"}},
      {"a folder renamed inside its root", {"tree/d/", "tree/d/x.txt", "tree/d/s/", "tree/d/s/y.txt"},
       {"tree/d/s/y.txt"},
       [](Drift& d) {
         // Only the folder's two names are reported, so path and parent path of the rows below
         // have to be rewritten from them.
         fs::rename(d.p("tree/d"), d.p("tree/e"));
         d.reconcile({"tree/d", "tree/e"});
       },
       {{"tree/d", "tree/e"}, {"tree/d/x.txt", "tree/e/x.txt"}, {"tree/d/s", "tree/e/s"},
        {"tree/d/s/y.txt", "tree/e/s/y.txt"}},
       {"tree/e/s/y.txt"}},
      {"a folder moved into another folder of its root", {"tree/d/", "tree/d/x.txt", "tree/k/"}, {"tree/d/x.txt"},
       [](Drift& d) {
         fs::rename(d.p("tree/d"), d.p("tree/k/d"));
         d.reconcile({"tree/d", "tree/k/d"});
       },
       {{"tree/d", "tree/k/d"}, {"tree/d/x.txt", "tree/k/d/x.txt"}}, {"tree/k/d/x.txt"}},
      {"a folder moved to another root", {"tree/d/", "tree/d/x.txt", "tree/d/s/", "tree/d/s/y.txt"},
       {"tree/d/x.txt"},
       [](Drift& d) {
         // Besides the paths, the root has to change for the whole subtree. Were only the folder's
         // row updated, the files below would still belong to the root they left.
         fs::rename(d.p("tree/d"), d.p("second/d"));
         d.reconcile({"tree/d", "second/d"});
       },
       {{"tree/d", "second/d", "available", "second"}, {"tree/d/x.txt", "second/d/x.txt", "available", "second"},
        {"tree/d/s", "second/d/s", "available", "second"},
        {"tree/d/s/y.txt", "second/d/s/y.txt", "available", "second"}},
       {"second/d/x.txt"}},
      {"a folder moved out of the watched trees", {"tree/d/", "tree/d/x.txt", "tree/d/s/", "tree/d/s/y.txt"},
       {"tree/d/x.txt"},
       [](Drift& d) {
         // The new place is not reported, so this looks like a deletion. The rows go missing with
         // their old paths and keep their marks, in case the files return.
         fs::rename(d.p("tree/d"), d.p("outside/d"));
         d.reconcile({"tree/d"});
       },
       {{"tree/d", "tree/d", "missing"}, {"tree/d/x.txt", "tree/d/x.txt", "missing"},
        {"tree/d/s", "tree/d/s", "missing"}, {"tree/d/s/y.txt", "tree/d/s/y.txt", "missing"}},
       {"tree/d/x.txt"}},
      {"a folder moved out of the trees and back", {"tree/d/", "tree/d/x.txt", "tree/d/s/", "tree/d/s/y.txt"},
       {"tree/d/x.txt"},
       [](Drift& d) {
         // The folder's return must not revive everything below it blindly: y.txt was removed
         // while outside and has to stay missing, although the batch names just the folder.
         fs::rename(d.p("tree/d"), d.p("outside/d"));
         d.reconcile({"tree/d"});
         fs::remove(d.p("outside/d/s/y.txt"));  // one file did not come back
         fs::rename(d.p("outside/d"), d.p("tree/d"));
         d.reconcile({"tree/d"});
       },
       {{"tree/d", "tree/d"}, {"tree/d/x.txt", "tree/d/x.txt"}, {"tree/d/s", "tree/d/s"},
        {"tree/d/s/y.txt", "tree/d/s/y.txt", "missing"}},
       {"tree/d/x.txt"}},
      {"a save that keeps the old file as a backup, in one window", {"tree/doc.txt"}, {"tree/doc.txt"},
       [](Drift& d) {
         // The original file now bears the backup's name and a new file has the old one. Following
         // the file would take the marks to doc.txt~, so here the name wins and the backup becomes
         // a new, unmarked item.
         fs::rename(d.p("tree/doc.txt"), d.p("tree/doc.txt~"));
         d.make({"tree/doc.txt"});
         d.reconcile({"tree/doc.txt", "tree/doc.txt~"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}, {"tree/doc.txt~"}},
      {"the old file renamed aside in one window, the new one written and the old one deleted in the next",
       {"tree/doc.txt"}, {"tree/doc.txt"},
       [](Drift& d) {
         // After the first batch this is an ordinary rename, and the item may follow to doc.txt~.
         // The second shows that it was a save: the old name is filled again, the backup is gone,
         // and the item has to come back.
         fs::rename(d.p("tree/doc.txt"), d.p("tree/doc.txt~"));
         d.reconcile({"tree/doc.txt", "tree/doc.txt~"});
         d.make({"tree/doc.txt"});
         fs::remove(d.p("tree/doc.txt~"));
         d.reconcile({"tree/doc.txt", "tree/doc.txt~"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}},
      {"renamed aside, the old one deleted, then the new one written, three windows", {"tree/doc.txt"},
       {"tree/doc.txt"},
       [](Drift& d) {
         // The last batch names doc.txt alone, when the backup has already been reported as
         // deleted. The return to the old name thus depends on what the two earlier batches left
         // behind.
         fs::rename(d.p("tree/doc.txt"), d.p("tree/doc.txt~"));
         d.reconcile({"tree/doc.txt", "tree/doc.txt~"});
         fs::remove(d.p("tree/doc.txt~"));
         d.reconcile({"tree/doc.txt~"});
         d.make({"tree/doc.txt"});
         d.reconcile({"tree/doc.txt"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}},
      {"renamed aside as a backup kept, the new one written in the next window", {"tree/doc.txt"},
       {"tree/doc.txt"},
       [](Drift& d) {
         // The second batch does not mention the backup, which still exists. The item goes back to
         // doc.txt, and doc.txt~ must nevertheless end with a row of its own, under a new id.
         fs::rename(d.p("tree/doc.txt"), d.p("tree/doc.txt~"));
         d.reconcile({"tree/doc.txt", "tree/doc.txt~"});
         d.make({"tree/doc.txt"});
         d.reconcile({"tree/doc.txt"});
       },
       {{"tree/doc.txt", "tree/doc.txt"}}, {"tree/doc.txt"}, {"tree/doc.txt~"}},
      {"a file moved into a folder renamed right after, in one window", {"tree/notes.txt", "tree/docs/"},
       {"tree/notes.txt"},
       [](Drift& d) {
         // When the batch is looked at, docs/notes.txt no longer exists, and documents/notes.txt,
         // where the file really is, was not reported. The item has to be found there through the
         // folder, or it would go missing and lose its marks to a new row.
         fs::rename(d.p("tree/notes.txt"), d.p("tree/docs/notes.txt"));
         fs::rename(d.p("tree/docs"), d.p("tree/documents"));
         d.reconcile({"tree/notes.txt", "tree/docs/notes.txt", "tree/docs", "tree/documents"});
       },
       {{"tree/notes.txt", "tree/documents/notes.txt"}, {"tree/docs", "tree/documents"}},
       {"tree/documents/notes.txt"}},
      {"a file moved into a folder, the folder moved into another renamed after", {"tree/notes.txt", "tree/a/", "tree/b/"},
       {"tree/notes.txt"},
       [](Drift& d) {
         // Same problem with two folders in a chain: a moves into b, then b becomes c. Of the
         // names reported only c exists at the end, and both c/a and the file in it have to be
         // reached from there.
         fs::rename(d.p("tree/notes.txt"), d.p("tree/a/notes.txt"));
         fs::rename(d.p("tree/a"), d.p("tree/b/a"));
         fs::rename(d.p("tree/b"), d.p("tree/c"));
         d.reconcile({"tree/notes.txt", "tree/a/notes.txt", "tree/a", "tree/b/a", "tree/b", "tree/c"});
       },
       {{"tree/notes.txt", "tree/c/a/notes.txt"}, {"tree/a", "tree/c/a"}, {"tree/b", "tree/c"}},
       {"tree/c/a/notes.txt"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new application and new folders per case, so neither rows nor recent moves carry over.
    Drift d;
    d.make(c.files);
    auto first = d.rescan();
    ASSERT_TRUE(first.is_object());
    std::map<std::string, std::int64_t> seeded;
    for (const std::string& f : c.files) {
      // Drops the slash that told make() to create a folder, since rows are stored without it.
      const std::string r = f.ends_with('/') ? f.substr(0, f.size() - 1) : f;
      auto id = d.id_at(r);
      ASSERT_TRUE(id.has_value()) << r;
      seeded[r] = *id;
    }
    for (const std::string& m : c.marked) {
      // at() throws when a marked name is not among the case's files, so a typing error in the
      // table cannot pass unnoticed. The added_at of 100 lies far in the past, which shows later
      // whether the original date was carried along.
      const std::string n = std::to_string(seeded.at(m));
      d.app.library.exec("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (" + n + ", 1, 1)");
      d.app.library.exec("INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) VALUES (" + n + ", 1, 1)");
      d.app.library.exec("UPDATE items SET is_favorite = 1, added_at = 100 WHERE id = " + n);
    }

    c.act(d);

    for (const Where& w : c.where) {
      SCOPED_TRACE(w.seed);
      const std::int64_t id = seeded.at(w.seed);
      // Searched by id, so the check follows the item itself wherever its path went.
      auto row = d.app.library.connection().prepare(
          "SELECT path, status, COALESCE(watch_root_id, 0), parent_path FROM items WHERE id = ?1");
      row->bind(1, id);
      const bool present = *row->step();
      EXPECT_EQ(present, !w.path.empty());
      // Without a row there are no columns to read, and without an expected path there is nothing
      // to compare them with. A mismatch between the two was already reported above.
      if (!present || w.path.empty()) continue;
      EXPECT_EQ(*row->text(0), d.p(w.path));
      EXPECT_EQ(*row->text(1), w.status);
      EXPECT_EQ(*row->int64(2), w.root.empty() ? 0 : d.roots.at(w.root));
      // The parent is stored in a column of its own, so a move that rewrote only the path would
      // leave it pointing at the old folder.
      EXPECT_EQ(*row->text(3), std::filesystem::path(d.p(w.path)).parent_path().string());
    }
    for (const std::string& m : c.marks_at) {
      SCOPED_TRACE("marks at " + m);
      auto id = d.id_at(m);
      ASSERT_TRUE(id.has_value());
      const std::string n = std::to_string(*id);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + n), 1);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT COUNT(*) FROM item_virtual_folders WHERE item_id = " + n), 1);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT is_favorite FROM items WHERE id = " + n), 1);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT added_at FROM items WHERE id = " + n), 100);
    }
    for (const std::string& b : c.bare_at) {
      SCOPED_TRACE("bare at " + b);
      auto id = d.id_at(b);
      ASSERT_TRUE(id.has_value());
      // Having no marks is not enough: the row must also be new, not a seeded item that was moved
      // here and stripped.
      EXPECT_EQ(std::count_if(seeded.begin(), seeded.end(), [&](const auto& s) { return s.second == *id; }), 0);
      const std::string n = std::to_string(*id);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + n), 0);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT is_favorite FROM items WHERE id = " + n), 0);
      EXPECT_EQ(testing::query_int(d.app.library, "SELECT status = 'available' FROM items WHERE id = " + n), 1);
    }

    // The library already says what the disk holds.
    const Drift::Snapshot before = d.snapshot();
    // Counted after the case's own batches, so that a further event can only come from the rescan
    // below.
    const std::size_t changes = d.app.events.named(events::kExternalChangesDetected).size();
    auto again = d.rescan();
    ASSERT_TRUE(again.is_object());
    EXPECT_EQ(again["added"], 0);
    EXPECT_EQ(again["errors"], 0);
    EXPECT_EQ(d.app.events.named(events::kExternalChangesDetected).size(), changes);
    // Catches what the counters above would not show, such as a changed id, path, status or root,
    // or a mark gained or lost during the scan.
    EXPECT_EQ(d.snapshot(), before);
  }
}

}  // namespace
}  // namespace korvane::watcher
