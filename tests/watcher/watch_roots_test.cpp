/*
 * Checks how watched folders are added, reused, listed, deleted and chosen for a rescan, against a
 * temporary library and real folders. Some tests call the queries on a connection and others go
 * through the application state, which adds the check that a library is open. Roots are compared
 * by a key derived from the path, while the path itself is stored as typed; that key decides both
 * duplicates and listing order. Refusals are checked by error code, message or detail, and the
 * table is then often read directly to show what was or was not written.
 */
#include "watcher/watch_roots.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/paths.h"
#include "support/library.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"

namespace korvane::watcher {
namespace {

using db::queries::insert_watch_root;
using db::queries::resolve_watch_roots;
using db::queries::select_watch_roots;

// SQLite's running total of rows changed on this connection. It only grows, so equal values before
// and after a call prove that the call changed no row.
std::int64_t total_changes(db::Connection& connection) { return sqlite3_total_changes64(connection.raw()); }

// Answers "" when the detail is absent, which lets a table of cases expect "no field" with an
// empty string. The detail must hold text: `std::get` throws on another type.
std::string text_of(const AppError& error, const char* key) {
  const DetailValue* value = error.detail(key);
  return value == nullptr ? "" : std::get<std::string>(*value);
}

TEST(WatchRoots, InsertRefusesWhatIsNotAPlainExistingFolder) {
  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  const std::string file = trees.write("notes.txt", "x");
  const std::string folder = trees.make_dir("data");
  const std::string link = trees.join("link");
  std::filesystem::create_directory_symlink(folder, link);

  struct Case {
    std::string path;
    ErrorCode code;
    std::string message;
    std::string field;
  };
  // The NUL case is built with `std::string(1, '\0')` because a NUL inside a literal would end the
  // string there. A missing folder is an `Io` error without a field, while the others blame the
  // "path" field. The link is refused although it leads to a real folder.
  const std::vector<Case> cases = {
      {"", ErrorCode::ValidationFailed, std::string(db::queries::kInvalidRootPathMessage), "path"},
      {folder + std::string(1, '\0') + "x", ErrorCode::ValidationFailed,
       std::string(db::queries::kInvalidRootPathMessage), "path"},
      {"data/x", ErrorCode::ValidationFailed, std::string(kPosixNotAbsoluteText), "path"},
      {trees.join("absent"), ErrorCode::Io, std::string(messages::kIo), ""},
      {file, ErrorCode::ValidationFailed, std::string(db::queries::kRootNotFolderMessage), "path"},
      {link, ErrorCode::ValidationFailed, std::string(db::queries::kRootNotFolderMessage), "path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto root = insert_watch_root(library.connection(), c.path, true);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().code, c.code);
    EXPECT_EQ(root.error().message, c.message);
    EXPECT_EQ(text_of(root.error(), "field"), c.field);
  }
  // Each refusal has to come before anything is written, so after all the cases the table is still
  // empty.
  EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM watch_roots"), 0);
}

TEST(WatchRoots, OneFolderIsWatchedOnceWhateverItsSpelling) {
  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  const std::string folder = trees.make_dir("Data");
  auto first = insert_watch_root(library.connection(), folder + "/", false);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->path, folder + "/");  // kept as supplied
  EXPECT_TRUE(first->enabled);
  EXPECT_FALSE(first->recursive);

  // Both the spelling and the recursive flag differ from the first call, and it is still a
  // duplicate: only the folder counts. Changing the flag of a known root is the work of
  // `ensure_watch_root`.
  auto again = insert_watch_root(library.connection(), folder, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(again.error().message, db::queries::kRootAlreadyWatchedMessage);

  // Letter case tells folders apart here.
  const std::string other = trees.make_dir("data");
  EXPECT_TRUE(insert_watch_root(library.connection(), other, true).has_value());
  EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM watch_roots"), 2);
}

TEST(WatchRoots, NestedRootsAreListedByKeyThenId) {
  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  const std::string outer = trees.make_dir("a");
  const std::string inner = trees.make_dir("a/b");
  const std::string sibling = trees.make_dir("a-b");
  // Inserted in an order that differs from the expected listing, so a list sorted by id would
  // fail. It also shows that a root inside another root is accepted.
  auto r_inner = insert_watch_root(library.connection(), inner, true);
  auto r_sibling = insert_watch_root(library.connection(), sibling, true);
  auto r_outer = insert_watch_root(library.connection(), outer, false);
  ASSERT_TRUE(r_inner && r_sibling && r_outer);

  auto roots = list_watch_roots(library.state());
  ASSERT_TRUE(roots.has_value());
  ASSERT_EQ(roots->size(), 3u);
  // Byte order of the keys: ".../a" < ".../a-b" < ".../a/b".
  EXPECT_EQ((*roots)[0], *r_outer);
  EXPECT_EQ((*roots)[1], *r_sibling);
  EXPECT_EQ((*roots)[2], *r_inner);
}

TEST(WatchRoots, EnsureReusesUpdatesOrInserts) {
  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  db::Connection& connection = library.connection();
  const std::string folder = trees.make_dir("docs");
  auto made = insert_watch_root(connection, folder, true);
  ASSERT_TRUE(made.has_value());

  // Taken after the first insertion, so that only the writes of the next call are measured.
  const std::int64_t before = total_changes(connection);
  auto same = db::queries::ensure_watch_root(connection, folder + "/", true);
  ASSERT_TRUE(same.has_value());
  // The whole row is compared: the path stays as first stored, without the slash given this time.
  EXPECT_EQ(*same, *made);
  EXPECT_EQ(total_changes(connection), before);  // nothing written

  // Sets up values that the next call must treat differently: the disabled root has to be enabled
  // again, while the odd creation time has to survive, which proves an update rather than a delete
  // and a new insertion.
  library.exec("UPDATE watch_roots SET enabled = 0, created_at = 5");
  auto flipped = db::queries::ensure_watch_root(connection, folder, false);
  ASSERT_TRUE(flipped.has_value());
  EXPECT_EQ(flipped->id, made->id);
  EXPECT_FALSE(flipped->recursive);
  EXPECT_TRUE(flipped->enabled);
  EXPECT_EQ(flipped->created_at, 5);
  // Packs both flags into one number: 10 means enabled and not recursive, 11 would mean the
  // recursive flag was not changed, and 0 that the root stayed disabled.
  EXPECT_EQ(testing::query_int(library, "SELECT enabled * 10 + recursive FROM watch_roots"), 10);

  // The disk is not examined for a known root.
  std::filesystem::remove(folder);
  EXPECT_TRUE(db::queries::ensure_watch_root(connection, folder, false).has_value());

  // An unknown folder goes through the full insertion, checks included.
  auto absent = ensure_watch_root(library.state(), trees.join("absent"), true);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().code, ErrorCode::Io);
  const std::string fresh = trees.make_dir("fresh");
  auto added = ensure_watch_root(library.state(), fresh, true);
  ASSERT_TRUE(added.has_value());
  EXPECT_NE(added->id, made->id);
}

// Deleting a root must not take its items along, since what is attached to them would go too. The
// item stays and only its link to the root is cleared.
TEST(WatchRoots, DeleteKeepsTheItemsWithoutTheirRoot) {
  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  testing::LibraryFixture rows(library);
  const std::int64_t root = rows.root("/lib");
  const std::int64_t item = rows.item({.path = "/lib/a.txt", .watch_root_id = root});

  // An id of 0 is refused as invalid input, unlike a positive id that no root has, which is
  // reported as not found with the id asked for.
  auto zero = delete_watch_root(library.state(), 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(text_of(zero.error(), "field"), "watchRootId");

  auto unknown = delete_watch_root(library.state(), root + 10);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(text_of(unknown.error(), "entity"), "watchRoot");
  EXPECT_EQ(*unknown.error().detail("id"), DetailValue(root + 10));

  ASSERT_TRUE(delete_watch_root(library.state(), root).has_value());
  EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM watch_roots"), 0);
  // Gives 1 only if the item's row still exists and its root is null.
  EXPECT_EQ(testing::query_int(library, "SELECT watch_root_id IS NULL FROM items WHERE id = " + std::to_string(item)),
            1);
}

TEST(WatchRoots, ResolveNamesTheRootsOfARescan) {
  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  testing::LibraryFixture rows(library);
  // Created as /z, /a, /m, so the order of the ids differs from that of the paths and the results
  // below show which one is used.
  const std::int64_t zed = rows.root("/z");
  const std::int64_t alpha = rows.root("/a");
  const std::int64_t off = rows.root("/m");
  library.exec("UPDATE watch_roots SET enabled = 0 WHERE id = " + std::to_string(off));
  db::Connection& connection = library.connection();

  auto ids_of = [](const std::vector<WatchRoot>& roots) {
    std::vector<std::int64_t> ids;
    for (const auto& r : roots) ids.push_back(r.id);
    return ids;
  };
  // No list at all means each enabled root; /m was disabled above and is left out.
  auto all = resolve_watch_roots(connection, std::nullopt);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(ids_of(*all), (std::vector<std::int64_t>{alpha, zed}));

  // Roots named by id are taken even when disabled, a repeated id counts once, and the answer is
  // in path order whatever the order of the request.
  auto named = resolve_watch_roots(connection, std::vector<std::int64_t>{zed, zed, alpha, off});
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(ids_of(*named), (std::vector<std::int64_t>{alpha, off, zed}));

  // One bad id refuses the whole request, though the other is valid.
  auto bad = resolve_watch_roots(connection, std::vector<std::int64_t>{0, zed});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, db::queries::kRootIdsNotPositiveMessage);
  EXPECT_EQ(text_of(bad.error(), "field"), "watchRootIds");

  // Both 90 and 70 are unknown. The error names 70, the smaller one and not the first given, so
  // the report does not depend on the order of the request.
  auto missing = resolve_watch_roots(connection, std::vector<std::int64_t>{90, 70, alpha});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  EXPECT_EQ(*missing.error().detail("id"), DetailValue(std::int64_t{70}));

  // An empty list is not the same as no list: it selects nothing, where `std::nullopt` selects the
  // enabled roots. Mixing them up would turn a request for no root into a full rescan.
  auto none = resolve_watch_roots(connection, std::vector<std::int64_t>{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(WatchRoots, StateCallsApplyTheLibraryGuard) {
  // A state in which no library was ever opened: the call must answer with an error instead of an
  // empty list, which would read as "no roots".
  state::AppState empty;
  auto listed = list_watch_roots(empty);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().code, ErrorCode::AppNotInitialized);

  testing::TempLibrary library;
  testing::TempDir trees;  // roots live outside the library's own folder
  const std::string folder = trees.make_dir("w");
  auto added = add_watch_root(library.state(), records::AddWatchRootInput{folder, true});
  ASSERT_TRUE(added.has_value());
  // Brings the settings and the roots together in one call. In a new library watching is on, and
  // the root just added comes back equal to what the insertion answered.
  auto config = load_watcher_config(library.state());
  ASSERT_TRUE(config.has_value());
  EXPECT_TRUE(config->settings.indexing.watch_changes);
  ASSERT_EQ(config->roots.size(), 1u);
  EXPECT_EQ(config->roots[0], *added);
}

}  // namespace
}  // namespace korvane::watcher
