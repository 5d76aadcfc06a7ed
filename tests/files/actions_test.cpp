// The file actions against a real library and real files: relink, refresh,
// the owning root, the desktop calls and the thumbnail targets.
#include "files/actions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "db/items.h"
#include "platform/recording_launcher.h"
#include "support/errors.h"
#include "support/faulty_file_system.h"
#include "support/indexed_items.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/temp_dir.h"
#include "watcher/entry.h"

namespace korvane::files {
namespace {

using db::queries::ItemDetail;
using db::queries::ItemStatus;
using testing::FaultyFileSystem;

using testing::text_detail;

// Nanoseconds count forward from the second, also before 1970, so -1.5 s is written as -2 s plus
// 500,000,000 ns. With AT_SYMLINK_NOFOLLOW a link would get the time itself, not its target.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// gtest builds a new fixture for each test, so every test starts with its own library and its own
// directory.
class FileActions : public ::testing::Test {
 protected:
  db::LibraryDatabase& db() { return library.database(); }
  ItemDetail detail(std::int64_t id) { return testing::item_detail(library, id); }
  // Reads the column straight from the table, so that a refused relink can be shown to leave the
  // key alone.
  std::string stable_key(std::int64_t id) {
    auto row = db().connection.prepare("SELECT stable_key FROM items WHERE id = ?1");
    row->bind(1, id);
    EXPECT_TRUE(*row->step());
    return *row->text(0);
  }

  // Has to be declared before the fixture member, which is built from it; members are constructed
  // in the order of their declaration.
  testing::TempLibrary library;
  testing::LibraryFixture fixture{library};
  testing::TempDir dir;
};

TEST_F(FileActions, RelinkOfAMovedFileKeepsTheItemAndItsIdentity) {
  // The root covers the whole temporary directory, so both the old and the new place of the file
  // belong to it.
  const std::int64_t root = fixture.root(dir.path());
  const std::string old_path = dir.write("old/report.txt", "four");
  const std::int64_t id = testing::index_path(library, old_path, root);
  const std::int64_t tag = fixture.tag("Travail");
  fixture.link(id, tag);
  fixture.assign(id, fixture.virtual_folder("Dossiers"));
  // Gives the item values that a newly inserted row would not have. If relinking deleted the row
  // and made another, the favourite mark and the added time 1234 would be lost.
  library.exec("UPDATE items SET is_favorite = 1, added_at = 1234 WHERE id = " + std::to_string(id));
  const ItemDetail before = detail(id);

  dir.make_dir("new");
  const std::string moved = dir.join("new/Rapport Final.TXT");
  // A rename within one directory tree keeps the file's inode, so the file system still shows the
  // same file under its new name.
  std::filesystem::rename(old_path, moved);
  // 1.5 s before 1970: the stored second rounds down, not toward zero.
  set_mtime(moved, -2, 500'000'000);

  auto relinked = relocate_item(db(), id, moved);
  ASSERT_TRUE(relinked) << relinked.error().message;
  EXPECT_TRUE(relinked->identity_matched);
  const ItemDetail& item = relinked->item;
  EXPECT_EQ(item.id, id);
  EXPECT_EQ(item.display_path, moved);
  EXPECT_EQ(item.parent_path, dir.join("new"));
  EXPECT_EQ(item.name, "Rapport Final.TXT");
  // The extension is folded to lower case, while the name above keeps ".TXT" as it is on disk.
  EXPECT_EQ(item.extension, "txt");
  EXPECT_EQ(item.size_bytes, 4);
  // The file time is -1.5 s. Cutting off the fraction toward zero would give -1.
  EXPECT_EQ(item.modified_at, -2);
  EXPECT_EQ(item.status, ItemStatus::Available);
  EXPECT_EQ(item.watch_root_id, root);
  EXPECT_TRUE(item.is_favorite);
  EXPECT_EQ(item.added_at, 1234);
  EXPECT_EQ(item.tags, before.tags);
  // The returned item must be what a new read of the database gives, not a version put together in
  // memory.
  EXPECT_EQ(item, detail(id));
  EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM item_virtual_folders WHERE item_id = " +
                                            std::to_string(id)),
            1);
}

TEST_F(FileActions, RelinkToACopyTellsTheIdentityApart) {
  const std::string original = dir.write("a.txt", "same bytes");
  const std::int64_t id = testing::index_path(library, original);
  // The copy has the same bytes but is another file on disk, and the first one still exists. Equal
  // content must therefore not count as a matching identity, yet the relink itself succeeds.
  const std::string copy = dir.write("copy.txt", "same bytes");

  auto relinked = relocate_item(db(), id, copy);
  ASSERT_TRUE(relinked) << relinked.error().message;
  EXPECT_FALSE(relinked->identity_matched);
  EXPECT_EQ(relinked->item.watch_root_id, std::nullopt);  // no root owns it: still relinked
}

TEST_F(FileActions, RelinkStoresTheExtensionAsAScanDoes) {
  // The extension goes through full case folding and compatibility forms, not just ASCII lowering:
  // "Straße" becomes "strasse". A name that ends in a dot or only starts with one has no
  // extension.
  const struct {
    const char* name;
    std::optional<std::string> extension;
  } cases[] = {
      {"a.TXT", "txt"},
      {"b.Straße", "strasse"},
      {"c.ΣΑΣ", "σασ"},          // a final sigma folds like any other
      {"d.\xef\xac\x81le", "file"},  // the ligature fi, compatibility form
      {"e.", std::nullopt},
      {".hidden", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses three directories with the same file name, so the relink and the scan see one
    // name at different paths and their stored extensions can be compared.
    const std::int64_t id = testing::index_path(library, dir.write(std::string("old/") + c.name, "x"));
    auto relinked = relocate_item(db(), id, dir.write(std::string("moved/") + c.name, "x"));
    ASSERT_TRUE(relinked) << relinked.error().message;
    EXPECT_EQ(relinked->item.extension, c.extension);
    // Another file of that name, written by the batch writer as scans write it.
    const std::int64_t scanned = testing::index_path(library, dir.write(std::string("scanned/") + c.name, "y"));
    EXPECT_EQ(detail(scanned).extension, c.extension);
  }
}

TEST_F(FileActions, RelinkToTheItemsOwnPathRereadsIt) {
  const std::string path = dir.write("a.txt", "one");
  const std::int64_t id = testing::index_path(library, path);
  // Marks the item missing although its file is there, so that the test can see the relink restore
  // the status.
  library.exec("UPDATE items SET status = 'missing' WHERE id = " + std::to_string(id));
  dir.write("a.txt", "longer now");

  auto relinked = relocate_item(db(), id, path);
  ASSERT_TRUE(relinked) << relinked.error().message;
  EXPECT_TRUE(relinked->identity_matched);
  // "longer now" is 10 bytes against 3 for "one": the size comes from the disk, not from the old
  // row.
  EXPECT_EQ(relinked->item.size_bytes, 10);
  EXPECT_EQ(relinked->item.status, ItemStatus::Available);
}

TEST_F(FileActions, RelinkRefusalsLeaveTheRowAsItWas) {
  const std::int64_t file = testing::index_path(library, dir.write("a.txt", "a"));
  const std::int64_t folder = testing::index_path(library, dir.make_dir("f"));
  const std::string other = dir.write("b.txt", "b");
  // Indexed without keeping its id. It is there so that the path of "b.txt" already belongs to
  // another item.
  testing::index_path(library, other);
  dir.make_dir("g");
  std::filesystem::create_symlink(other, dir.join("link"));
  ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0600), 0);
  FaultyFileSystem faulty;
  // Neither this file nor "broken.txt" is created. The faults are tied to the path and the
  // metadata call, so the errors do not depend on the rights of the user who runs the tests.
  faulty.fail(FaultyFileSystem::Op::Metadata, dir.join("denied.txt"), EACCES);
  faulty.fail(FaultyFileSystem::Op::Metadata, dir.join("broken.txt"), EIO);
  // The top of a volume is refused with the same message as an empty path, so the text is taken
  // from the function itself. It must stay alive as long as the cases, whose messages are views
  // into it.
  const AppError empty_path = watcher::normalize_db_path("").error();

  struct Case {
    const char* name;
    std::int64_t id;
    std::string new_path;
    ErrorCode code;
    std::string_view message;
    std::string field;  // empty: no context
  };
  // Some cases fix the order of the checks. "file for a folder" points at a path that another item
  // holds, yet the answer is the differing kind, so kind is compared before the path is looked up.
  // The name with a NUL is built with its length, as a C string would end at "a".
  const std::vector<Case> cases = {
      {"empty", file, "", ErrorCode::ValidationFailed, messages::kInvalidNewPath, "newPath"},
      {"nul", file, dir.join(std::string("a\0b", 3)), ErrorCode::ValidationFailed, messages::kInvalidNewPath,
       "newPath"},
      {"gone", file, dir.join("gone.txt"), ErrorCode::ItemMissing, messages::kItemMissing, ""},
      {"below a file", file, other + "/x", ErrorCode::ItemMissing, messages::kItemMissing, ""},
      {"symlink", file, dir.join("link"), ErrorCode::PathNotAllowed, messages::kLinkNotFollowed, ""},
      {"fifo", file, dir.join("pipe"), ErrorCode::PathNotAllowed, messages::kNotIndexable, ""},
      {"device", file, "/dev/null", ErrorCode::PathNotAllowed, messages::kNotIndexable, ""},
      {"folder for a file", file, dir.join("g"), ErrorCode::ValidationFailed, messages::kKindDiffers, "newPath"},
      {"file for a folder", folder, other, ErrorCode::ValidationFailed, messages::kKindDiffers, "newPath"},
      {"another item", file, other, ErrorCode::AlreadyExists, messages::kPathTaken, ""},
      {"volume top", folder, "/", ErrorCode::ValidationFailed, empty_path.message, "path"},
      {"denied", file, dir.join("denied.txt"), ErrorCode::PermissionDenied, messages::kPermissionDenied, ""},
      {"read error", file, dir.join("broken.txt"), ErrorCode::Io, korvane::messages::kIo, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so that a refusal that changed the row is blamed on the right one.
    const ItemDetail before = detail(c.id);
    const std::string key_before = stable_key(c.id);
    auto result = relocate_item(db(), c.id, c.new_path, {faulty, platform::system_mount_table()});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(result.error().internal_cause, std::nullopt);
    if (c.field.empty()) {
      EXPECT_EQ(result.error().context, std::nullopt);
    } else {
      // A bad new path is reported under "newPath", but the volume top under "path", so the field
      // is compared and not just its presence.
      EXPECT_EQ(text_detail(result.error(), "field"), c.field);
    }
    EXPECT_EQ(detail(c.id), before);
    EXPECT_EQ(stable_key(c.id), key_before);
  }

  // The path given here exists, so the error can only come from the id.
  auto zero = relocate_item(db(), 0, other);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, db::queries::kActionItemIdNotPositive);
  EXPECT_EQ(text_detail(zero.error(), "field"), "itemId");
  auto unknown = relocate_item(db(), 999, other);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
}

TEST_F(FileActions, OwningRootIsTheLongestMatchingEnabledRoot) {
  // The ids do not follow the depth of the paths: the outermost root has 4 and the one inside it
  // 2. Picking by id or by insertion order would fail some of the cases.
  library.exec(
      "INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) VALUES "
      "(4, '/data', '/data', 1, 1, 1), (2, '/data/photos', '/data/photos', 0, 1, 1), "
      "(7, '/data/photos/2024', '/data/photos/2024', 1, 0, 1)");
  struct Case {
    std::string key;
    std::string parent;
    std::optional<std::int64_t> root;
  };
  const std::vector<Case> cases = {
      {"/data/photos/a.jpg", "/data/photos", 2},         // the parent, longest first
      {"/data/photos/2024/b.jpg", "/data/photos/2024", 4},  // 2 is not recursive, 7 disabled
      {"/database/c.txt", "/database", std::nullopt},     // no separator after /data
      {"/data/photos", "/data", 4},                      // a non-recursive root does not own itself
      {"/data", "/", 4},                                 // a recursive one does
      {"/data\\x", "/", std::nullopt},                   // a backslash is part of a name here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The parent decides for non-recursive roots: "/data/photos/a.jpg" has exactly root 2's path
    // as its parent, so root 2 wins over the shorter root 4, which also covers it.
    auto root = find_owning_root(db(), c.key, c.parent);
    ASSERT_TRUE(root) << root.error().message;
    EXPECT_EQ(*root, c.root);
  }
  // A path without a parent is an error, unlike a path that no root owns, which succeeds with an
  // empty result.
  auto no_parent = find_owning_root(db(), "/", "");
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(text_detail(no_parent.error(), "field"), "path");
}

TEST_F(FileActions, RefreshFollowsWhatTheDiskShows) {
  const std::string changed = dir.write("changed.txt", "1");
  const std::string deleted = dir.write("deleted.txt", "2");
  const std::string denied = dir.write("denied.txt", "3");
  const std::int64_t changed_id = testing::index_path(library, changed);
  const std::int64_t deleted_id = testing::index_path(library, deleted);
  const std::int64_t denied_id = testing::index_path(library, denied);
  // An item of a removable volume that is not plugged in.
  const std::int64_t usb_id = fixture.item({.path = "/media/korvane-test-usb/photo.jpg"});
  dir.write("changed.txt", "grown a bit");
  std::filesystem::remove(deleted);
  FaultyFileSystem faulty;
  // The file does exist. Only its metadata read fails, which must give PermissionDenied and not
  // Missing.
  faulty.fail(FaultyFileSystem::Op::Metadata, denied, EACCES);
  // Without the USB mount point in the table, an absent file means its volume is away. With it, as
  // in the next table, the same absence means the file is gone.
  const platform::FixedMountTable unplugged({"/", "/proc"});
  const platform::FixedMountTable plugged({"/", "/media/korvane-test-usb"});

  struct Case {
    const char* name;
    std::int64_t id;
    // A reference, so both mount tables must be declared before the cases and outlive them.
    const platform::MountTable& mounts;
    ItemStatus status;
  };
  const std::vector<Case> cases = {
      {"changed", changed_id, unplugged, ItemStatus::Available},
      {"deleted", deleted_id, unplugged, ItemStatus::Missing},
      {"denied", denied_id, unplugged, ItemStatus::PermissionDenied},
      {"volume gone", usb_id, unplugged, ItemStatus::VolumeOffline},
      {"volume there, file gone", usb_id, plugged, ItemStatus::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The USB item is refreshed twice in a row, so its status also has to move on from
    // VolumeOffline to Missing once the volume is back.
    auto refreshed = refresh_item(db(), c.id, {faulty, c.mounts});
    ASSERT_TRUE(refreshed) << refreshed.error().message;
    EXPECT_EQ(refreshed->status, c.status);
    EXPECT_EQ(*refreshed, detail(c.id));
  }
  // "grown a bit" is 11 bytes; the first content was 1.
  EXPECT_EQ(detail(changed_id).size_bytes, 11);

  // Back on disk: the next refresh takes it in again.
  dir.write("deleted.txt", "back");
  // Leaves out the options, so this refresh uses the default environment instead of the faulty
  // file system and fixed mounts above.
  auto back = refresh_item(db(), deleted_id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, ItemStatus::Available);
  EXPECT_EQ(back->size_bytes, 4);
}

TEST_F(FileActions, RefreshRefusesWhatNoLongerIsTheItem) {
  const std::string replaced = dir.write("replaced", "file first");
  const std::string linked = dir.write("linked.txt", "x");
  const std::string piped = dir.write("piped.txt", "x");
  const std::string broken = dir.write("broken.txt", "x");
  const std::int64_t replaced_id = testing::index_path(library, replaced);
  const std::int64_t linked_id = testing::index_path(library, linked);
  const std::int64_t piped_id = testing::index_path(library, piped);
  const std::int64_t broken_id = testing::index_path(library, broken);

  // The path exists again but as a directory. The item was a file, so its own file counts as gone.
  std::filesystem::remove(replaced);
  dir.make_dir("replaced");
  auto other_kind = refresh_item(db(), replaced_id);
  ASSERT_FALSE(other_kind);
  EXPECT_EQ(other_kind.error().code, ErrorCode::ItemMissing);
  EXPECT_EQ(other_kind.error().message, messages::kItemMissing);
  // The error names the item by id, which the refusals further down do not: they carry no context.
  ASSERT_NE(other_kind.error().detail("itemId"), nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*other_kind.error().detail("itemId")), replaced_id);
  // The refresh fails and still writes: the row is marked missing before the error is returned.
  EXPECT_EQ(detail(replaced_id).status, ItemStatus::Missing);

  std::filesystem::remove(linked);
  std::filesystem::create_symlink(broken, linked);
  std::filesystem::remove(piped);
  ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
  // Set up only after the directory case, and only for "broken.txt", so the link and the pipe are
  // judged by what is really on disk.
  FaultyFileSystem faulty;
  faulty.fail(FaultyFileSystem::Op::Metadata, broken, EIO);
  const struct {
    std::int64_t id;
    ErrorCode code;
    std::string_view message;
  } refusals[] = {
      {linked_id, ErrorCode::PathNotAllowed, messages::kLinkNotFollowed},
      {piped_id, ErrorCode::PathNotAllowed, messages::kNotIndexable},
      {broken_id, ErrorCode::Io, korvane::messages::kIo},
  };
  for (const auto& [id, code, message] : refusals) {
    SCOPED_TRACE(id);
    // These refusals say nothing certain about the item's file, and the row must keep its last
    // known state, status included.
    const ItemDetail before = detail(id);
    auto refused = refresh_item(db(), id, {faulty, platform::system_mount_table()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, code);
    EXPECT_EQ(refused.error().message, message);
    EXPECT_EQ(refused.error().context, std::nullopt);
    EXPECT_EQ(detail(id), before);
  }
}

TEST_F(FileActions, RefreshOfAListKeepsItsOrderAndStopsAtTheFirstFailure) {
  const std::string a = dir.write("a.txt", "a");
  const std::string b = dir.write("b.txt", "b");
  const std::int64_t a_id = testing::index_path(library, a);
  const std::int64_t b_id = testing::index_path(library, b);

  // The same id twice gives two results. The list answers position by position, so a caller can
  // match results to requests by index.
  const std::vector<std::int64_t> repeated = {b_id, a_id, b_id};
  auto all = refresh_items(library.state(), repeated);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, b_id);
  EXPECT_EQ((*all)[1].id, a_id);
  EXPECT_EQ((*all)[2].id, b_id);

  // Both files are removed so that the statuses tell how far the list got: an item that was
  // refreshed turns Missing, one that was not stays Available.
  std::filesystem::remove(a);
  std::filesystem::remove(b);
  // The invalid id stands in the middle. Were the ids all checked before the work began, the first
  // item would not have been refreshed.
  const std::vector<std::int64_t> broken = {a_id, 0, b_id};
  auto stopped = refresh_items(library.state(), broken);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, db::queries::kActionItemIdNotPositive);
  EXPECT_EQ(detail(a_id).status, ItemStatus::Missing);    // refreshed before the failure, kept
  EXPECT_EQ(detail(b_id).status, ItemStatus::Available);  // never reached
}

TEST(OpenOrRevealItem, HandsThePathUnchangedToTheLauncher) {
  platform::RecordingLauncher launcher;
  // Space, "#", "%" and "?" have a meaning in URLs or shells. The launcher must get them as they
  // are, neither escaped nor cut.
  const std::string odd = "/tmp/a b/#1 100% ?.txt";
  ASSERT_TRUE(open_or_reveal_item(launcher, odd, false));
  ASSERT_TRUE(open_or_reveal_item(launcher, odd, true));
  // With the same flag as a plain open, a web address takes another route: the launcher's URI call
  // instead of its path call.
  ASSERT_TRUE(open_or_reveal_item(launcher, "https://example.org/korvane", false));
  EXPECT_EQ(launcher.calls(), (std::vector<platform::RecordingLauncher::Call>{
                                  {"open", odd}, {"reveal", odd}, {"openUri", "https://example.org/korvane"}}));

  // From here on the launcher's calls fail. The caller sees the general I/O message, with no cause
  // and no context attached.
  launcher.fail_calls(true);
  auto failed = open_or_reveal_item(launcher, odd, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Io);
  EXPECT_EQ(failed.error().message, korvane::messages::kIo);
  EXPECT_EQ(failed.error().internal_cause, std::nullopt);
  EXPECT_EQ(failed.error().context, std::nullopt);
}

TEST(OpenOrRevealItem, PassesOnTheCauseTheLauncherNamesUnderTheIoCode) {
  // A launcher that knows why it failed, with a detail meant for logs only.
  struct NamingLauncher final : platform::Launcher {
    // All three calls fail alike, so the loop below gets the same error whether it opens or
    // reveals.
    Status fail() {
      return new_app_error(ErrorCode::Unknown, "Aucun gestionnaire de fichiers n’a répondu.", false)
          .with_detail_text("path", "/home/secret");
    }
    Status open_path(const std::string&) override { return fail(); }
    Status reveal_path(const std::string&) override { return fail(); }
    Status open_uri(const std::string&) override { return fail(); }
  } launcher;
  for (const bool reveal : {false, true}) {
    auto failed = open_or_reveal_item(launcher, "/tmp/a.txt", reveal);
    ASSERT_FALSE(failed);
    // Whole errors are compared, so nothing else may remain: the code turns from Unknown into Io,
    // the last argument from false into true, the message is kept and the "path" detail is
    // dropped.
    EXPECT_EQ(failed.error(), new_app_error(ErrorCode::Io, "Aucun gestionnaire de fichiers n’a répondu.", true));
  }
}

TEST_F(FileActions, VisualTargetsKeepOrderAndDuplicatesAndSkipWhatDoesNotLoad) {
  const std::string a = dir.write("a.png", "");
  const std::int64_t a_id = testing::index_path(library, a);
  // Nothing is written at this path. The target is still returned below, so the list is built from
  // the stored rows without asking the disk.
  const std::int64_t b_id = fixture.item({.path = "/gone/b.jpg"});

  // Five ids give three targets: 999 has no row and 0 is no valid id, and both are passed over
  // without an error, unlike in a list refresh. The repeated first id keeps its place at the end.
  const std::vector<std::int64_t> ids = {a_id, 999, 0, b_id, a_id};
  auto targets = load_visual_targets_locked(library.state(), ids);
  ASSERT_TRUE(targets) << targets.error().message;
  ASSERT_EQ(targets->size(), 3u);
  EXPECT_EQ((*targets)[0].item_id, a_id);
  EXPECT_EQ((*targets)[0].path, a);
  EXPECT_EQ((*targets)[1].item_id, b_id);
  EXPECT_EQ((*targets)[1].path, "/gone/b.jpg");
  EXPECT_EQ((*targets)[2].item_id, a_id);

  // The two sizes just outside the accepted range of 1 to 250.
  for (std::size_t size : {std::size_t{0}, std::size_t{251}}) {
    SCOPED_TRACE(size);
    // Parentheses matter: this is a vector of that many copies of the id. Braces would make a list
    // of two numbers. It also shows that repeated ids count toward the limit.
    const std::vector<std::int64_t> batch(size, a_id);
    auto refused = load_visual_targets_locked(library.state(), batch);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(refused.error().message, messages::kVisualBatchSize);
    EXPECT_EQ(text_detail(refused.error(), "field"), "itemIds");
  }
  const std::vector<std::int64_t> full(250, a_id);
  auto accepted = load_visual_targets_locked(library.state(), full);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), 250u);

  // The guard comes before the size check.
  library.exec("UPDATE settings SET password_hash = '$argon2id$x' WHERE id = 1");
  // Locks the session after a password hash has been stored, so that the library now asks for
  // authentication.
  library.state().library.set_unlocked(false);
  // An empty batch would be refused for its size on its own, so AuthenticationRequired can only
  // come from a check made earlier.
  auto locked = load_visual_targets_locked(library.state(), {});
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::AuthenticationRequired);
}

}  // namespace
}  // namespace korvane::files
