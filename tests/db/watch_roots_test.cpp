/*
 * Checks which watched root owns a path, first on ownership computed from roots in memory, then on
 * stored items whose owner is corrected when the database opens. The in-memory tests run tables of
 * paths through the same normalization as the roots, under POSIX or Windows rules. The last test
 * writes items with outdated owners and opens the library twice, to see the owners settle after
 * the first open and stay put after the second.
 */
#include "db/watch_roots.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/library_database.h"
#include "support/library.h"
#include "support/library_fixture.h"

namespace korvane::db::queries {
namespace {

WatchRoot root(std::string path, std::int64_t id, bool recursive, bool enabled = true) {
  return WatchRoot{std::move(path), id, 1, recursive, enabled};
}

// Zero can stand for "no owner" because the roots in these tables have ids from 1 up.
struct OwnerCase {
  const char* path;
  std::int64_t owner;  // 0: none
};

void expect_owners(const std::vector<WatchRoot>& roots, const PathRules& rules, const std::vector<OwnerCase>& cases) {
  const RootOwnership ownership(roots, rules);
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Ownership is asked by normalized key, not by raw path, so the table can hold paths with
    // mixed case, doubled separators or "." segments.
    auto key = rules.normalize_key(c.path);
    ASSERT_TRUE(key);
    EXPECT_EQ(ownership.owner_id(*key).value_or(0), c.owner);
  }
}

TEST(RootOwnership, TheDeepestEnabledRootCoveringThePathOwnsIt) {
  // For "/a/b/e/f", root 2 is the deepest above it but takes only direct children, so the search
  // falls back to root 1. "/a/b/d/f" also ends at root 1: root 7 is disabled and root 2 does not
  // reach that deep.
  const std::vector<WatchRoot> roots = {
      root("/a", 1, true),         root("/a/b", 2, false),         root("/a/b/c", 3, true),
      root("/a/bc", 4, false),     root("/a/off", 5, true, false), root("/x", 6, false),
      root("/a/b/d", 7, false, false),
  };
  expect_owners(roots, posix_path_rules(),
                {
                    {"/a/f", 1},          {"/a", 1},             // a recursive root owns its own folder
                    {"/a/b", 1},                                 // a non-recursive one does not
                    {"/a/b/f", 2},        {"/a/b/e/f", 1},       // only its direct children
                    {"/a/b/c", 3},        {"/a/b/c/g/h", 3},     // a recursive root inside it
                    {"/a/bc/f", 4},       {"/a/bcd/f", 1},       // sibling prefixes
                    {"/a/bc", 1},         {"/a/off/f", 1},       // disabled roots own nothing
                    {"/a/b/d/f", 1},      {"/x/f", 6},
                    {"/x/y/f", 0},        {"/x", 0},             // nothing above the lone non-recursive root
                    {"/xy/f", 0},         {"/elsewhere", 0},
                    {"/a/./b//f", 2},                            // the key of a messy path
                });
}

TEST(RootOwnership, RootsAtTheTopOfAVolumeAndWindowsPaths) {
  // "/" already ends in the separator, so its direct children need care: "/etc" belongs to it,
  // "/etc/hosts" lies one level too deep, and "/" does not own itself.
  expect_owners({root("/", 1, false), root("/home/u", 2, true)}, posix_path_rules(),
                {{"/etc", 1}, {"/etc/hosts", 0}, {"/home/u/doc/x", 2}, {"/", 0}});
  // The roots mix case and trailing backslashes on purpose. "c:/data/photos/2024/b.jpg" is too
  // deep for root 2 and goes to root 4, while "C:\Database" only shares letters with "C:\Data".
  expect_owners({root("C:\\Data", 4, true), root("c:\\data\\photos\\", 2, false), root("D:\\", 3, false)},
                windows_path_rules(),
                {
                    {"C:\\Data\\Photos\\a.jpg", 2},
                    {"c:/data/photos/2024/b.jpg", 4},
                    {"C:\\Database\\c.txt", 0},
                    {"C:\\DATA\\PHOTOS", 4},
                    {"d:\\x", 3},
                    {"D:\\x\\y", 0},
                });
}

// Rows an earlier rule gave a non-recursive root below its direct children
// are given to their owner when the library opens, once.
TEST(RootOwnership, RowsAreReownedWhenTheLibraryOpens) {
  testing::TempLibrary library;
  testing::LibraryFixture fixture(library);
  library.exec(
      "INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) VALUES "
      "(1, '/r', '/r', 1, 1, 1), (2, '/r/n', '/r/n', 0, 1, 1), (3, '/solo', '/solo', 0, 1, 1), "
      "(4, '/r/off', '/r/off', 0, 0, 1)");
  struct Row {
    const char* path;
    std::optional<std::int64_t> before;
    std::optional<std::int64_t> after;
  };
  // "/r/n/sub/b.txt" moves from root 2 to the recursive root 1, and "/solo/x/y" loses its owner as
  // nothing else covers it. An item of the disabled root 4 stays as it is, and one without an
  // owner is not adopted, although root 1 covers both.
  const std::vector<Row> rows = {
      {"/r/n/a.txt", 2, 2},     {"/r/n/sub/b.txt", 2, 1}, {"/r/n", 2, 1},
      {"/r/nb/x", 2, 1},        {"/solo/z", 3, 3},        {"/solo/x/y", 3, std::nullopt},
      {"/r/off/q/w", 4, 4},     {"/r/c/d", 1, 1},         {"/r/n/sub/c.txt", std::nullopt, std::nullopt},
  };
  std::vector<std::int64_t> ids;
  // The ids are collected in the order of the rows, so one index serves both vectors below.
  for (const Row& row : rows) ids.push_back(fixture.item({.path = row.path, .watch_root_id = row.before}));

  auto owners = [&]() {
    std::vector<std::optional<std::int64_t>> out;
    for (std::int64_t id : ids) {
      auto statement = *library.connection().prepare_uncached("SELECT watch_root_id FROM items WHERE id = ?1");
      statement.bind(1, id);
      EXPECT_TRUE(statement.step_row());
      out.push_back(*statement.optional_int64(0));
    }
    return out;
  };
  // The second pass expects the same owners again: correcting rows that are already right must
  // change nothing.
  for (int open = 0; open < 2; ++open) {
    auto opened = open_database(library.db_path());
    ASSERT_TRUE(opened) << opened.error().message;
    const auto now = owners();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(std::string(rows[i].path) + (open == 0 ? "" : ", opened again"));
      EXPECT_EQ(now[i], rows[i].after);
    }
  }
}

}  // namespace
}  // namespace korvane::db::queries
