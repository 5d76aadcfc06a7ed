/*
 * Reads items back in three ways (the full detail, the tags of a list of items, and the short
 * record used before an action) and compares them with rows the fixture inserted. Damaged rows are
 * made by switching off the CHECK constraints and updating the tables directly, which separates
 * errors about stored content from errors about a bad or absent id. The last test covers the
 * conversions between enumerations and texts by themselves.
 */
#include "db/items.h"

#include <gtest/gtest.h>

#include "support/library.h"
#include "support/library_fixture.h"

namespace korvane::db::queries {
namespace {

using testing::ItemSpec;
using testing::LibraryFixture;
using testing::TempLibrary;

TEST(ItemDetail, CarriesTheRowItsTagsByNormalizedNameAndItsIdentity) {
  TempLibrary library;
  LibraryFixture fx(library);
  const auto root = fx.root("/lib");
  const auto id = fx.item({.path = "/lib/Rapport.PDF",
                           .watch_root_id = root,
                           .size_bytes = 2048,
                           .modified_at = 1'600'000'000,
                           .added_at = 1'700'000'000,
                           .status = "volume_offline",
                           .favorite = true});
  // Ids and display names sort the other way round from the keys.
  fx.tag("beta", "star", 9);
  fx.tag("Alpha", std::nullopt, 12);
  fx.link(id, 9);
  fx.link(id, 12);

  auto detail = get_item_detail(library.connection(), id);
  ASSERT_TRUE(detail) << detail.error().message;
  EXPECT_EQ(detail->id, id);
  EXPECT_EQ(detail->name, "Rapport.PDF");
  // The name keeps its capitals, while the extension is held in lower case.
  EXPECT_EQ(detail->extension, "pdf");
  EXPECT_EQ(detail->item_kind, ItemKind::File);
  EXPECT_EQ(detail->display_path, "/lib/Rapport.PDF");
  EXPECT_EQ(detail->parent_path, "/lib");
  EXPECT_EQ(detail->size_bytes, 2048);
  EXPECT_EQ(detail->modified_at, 1'600'000'000);
  EXPECT_EQ(detail->added_at, 1'700'000'000);
  // The spec gives no last seen time; the fixture's row carries the added_at value there too.
  EXPECT_EQ(detail->last_seen_at, 1'700'000'000);
  EXPECT_EQ(detail->status, ItemStatus::VolumeOffline);
  EXPECT_TRUE(detail->is_favorite);
  EXPECT_EQ(detail->watch_root_id, root);
  ASSERT_EQ(detail->tags.size(), 2u);
  // Tag 12 comes before tag 9 because the names decide the order; by id it would be the reverse.
  // The colour is the fixture's, since the test passes none, and a tag made without an icon reads
  // back as nullopt.
  EXPECT_EQ(detail->tags[0], (TagSummary{12, "Alpha", "#336699", std::nullopt}));
  EXPECT_EQ(detail->tags[1], (TagSummary{9, "beta", "#336699", records::TagIconName::Star}));
  EXPECT_EQ(detail->identity_kind, IdentityKind::Fallback);
  EXPECT_FALSE(detail->has_stable_identity);
}

TEST(ItemDetail, StableIdentityNeedsWindowsKindAndAllThreeKeys) {
  struct Case {
    const char* kind;
    std::optional<std::string> volume;
    std::optional<std::string> file;
    IdentityKind expected_kind;
    bool expected_stable;
  };
  // Each row after the first changes one thing: the file id is absent, then the volume id, then
  // the kind is fallback. Any one of these makes the identity unstable, but the kind is still
  // reported as stored.
  const Case cases[] = {
      {"windows", "v1", "f1", IdentityKind::Windows, true},
      {"windows", "v1", std::nullopt, IdentityKind::Windows, false},
      {"windows", std::nullopt, "f1", IdentityKind::Windows, false},
      {"fallback", "v1", "f1", IdentityKind::Fallback, false},
  };
  TempLibrary library;
  LibraryFixture fx(library);
  int n = 0;
  for (const auto& c : cases) {
    // The cases share one library, so the counter gives each item its own path, /lib/f1 to
    // /lib/f4. It also labels the failures.
    const auto id = fx.item({.path = "/lib/f" + std::to_string(++n),
                             .identity_kind = c.kind,
                             .volume_id = c.volume,
                             .file_id = c.file});
    auto detail = get_item_detail(library.connection(), id);
    ASSERT_TRUE(detail) << n;
    EXPECT_EQ(detail->identity_kind, c.expected_kind) << n;
    EXPECT_EQ(detail->has_stable_identity, c.expected_stable) << n;
    EXPECT_TRUE(detail->tags.empty());
  }
}

TEST(ItemDetail, RefusesIdsBelowOneAndReportsAbsentItems) {
  TempLibrary library;
  // The library is empty, so a lookup could only answer "not found". Getting a validation error
  // instead shows that the id is judged before its row matters.
  for (std::int64_t id : {0, -5}) {
    auto detail = get_item_detail(library.connection(), id);
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(detail.error().message, "L’identifiant doit être strictement positif.");
    EXPECT_EQ(*detail.error().detail("field"), DetailValue{std::string("itemId")});
  }
  auto detail = get_item_detail(library.connection(), 999);
  ASSERT_FALSE(detail);
  EXPECT_EQ(detail.error(), not_found_error("item", 999));
}

// Rows that the schema's CHECK constraints keep out; another program, or a
// damaged file, may still hold them.
TEST(ItemDetail, StoredTextsOutsideTheirSetAreIntegrityErrors) {
  struct Case {
    const char* sql;
    ErrorCode code;
  };
  // The refused texts are near misses: another letter case, a trailing space, the wire name in
  // place of the stored one, an empty icon. Reading must match exactly and not repair them. In the
  // last case the type is right, but the byte ff cannot occur in UTF-8.
  const Case cases[] = {
      {"UPDATE items SET item_kind = 'File'", ErrorCode::DatabaseCorrupt},
      {"UPDATE items SET status = 'missing '", ErrorCode::DatabaseCorrupt},
      {"UPDATE items SET status = 'volumeOffline'", ErrorCode::DatabaseCorrupt},
      {"UPDATE items SET identity_kind = 'Windows'", ErrorCode::DatabaseCorrupt},
      {"UPDATE tags SET icon = 'Folder'", ErrorCode::DatabaseCorrupt},
      {"UPDATE tags SET icon = ''", ErrorCode::DatabaseCorrupt},
      // A column of the wrong type is the access layer's failure instead.
      {"UPDATE items SET added_at = 'yesterday'", ErrorCode::DatabaseUnavailable},
      {"UPDATE items SET extension = x'00ff'", ErrorCode::DatabaseUnavailable},
      {"UPDATE items SET name = CAST(x'ff' AS TEXT)", ErrorCode::DatabaseUnavailable},
  };
  for (const auto& c : cases) {
    TempLibrary library;
    LibraryFixture fx(library);
    const auto id = fx.item({.path = "/lib/a.txt"});
    // The link makes the detail read the tag as well; without it the two icon cases would never
    // meet their damaged text.
    fx.link(id, fx.tag("Travail"));
    // This has to come before the update, or SQLite would reject the texts that break a CHECK
    // constraint and the row would stay sound.
    library.exec("PRAGMA ignore_check_constraints = 1");
    library.exec(c.sql);
    auto detail = get_item_detail(library.connection(), id);
    ASSERT_FALSE(detail) << c.sql;
    EXPECT_EQ(detail.error().code, c.code) << c.sql;
    // Every text outside its set gives the same error, which is not recoverable. The access
    // layer's failures are checked by code only.
    if (c.code == ErrorCode::DatabaseCorrupt) {
      EXPECT_EQ(detail.error(), integrity_error()) << c.sql;
      EXPECT_FALSE(detail.error().recoverable);
    }
  }
}

TEST(ItemTagsForItems, BindsIdsInTheOrderGivenAndLeavesUntaggedItemsOut) {
  TempLibrary library;
  LibraryFixture fx(library);
  const auto a = fx.item({.path = "/lib/a"});
  const auto b = fx.item({.path = "/lib/b"});
  const auto c = fx.item({.path = "/lib/c"});
  const auto t1 = fx.tag("Zèbre");
  const auto t2 = fx.tag("avion");
  fx.link(c, t1);
  fx.link(c, t2);
  fx.link(a, t1);

  // The ids run against the order in which the items were made, with the untagged one in the
  // middle.
  const std::int64_t ids[] = {c, b, a};
  auto tags = item_tags_for_items(library.connection(), ids);
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->size(), 2u);
  // An item without tags has no entry at all, not an empty list, so callers must test for the key
  // before using at().
  EXPECT_FALSE(tags->contains(b));
  ASSERT_EQ(tags->at(c).size(), 2u);
  // The order is that of the normalized names. A byte comparison of the names as displayed would
  // put the capital Z before the small a.
  EXPECT_EQ(tags->at(c)[0].name, "avion");
  EXPECT_EQ(tags->at(c)[1].name, "Zèbre");
  EXPECT_EQ(tags->at(a).size(), 1u);

  auto none = item_tags_for_items(library.connection(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ItemForAction, ReadsTheRowWithoutTouchingTheDisk) {
  TempLibrary library;
  LibraryFixture fx(library);
  const auto root = fx.root("/lib");
  // Nothing is created at this path and the status is already "missing", yet the load below
  // succeeds: it answers from the row alone.
  const auto folder = fx.item({.path = "/lib/gone", .kind = "folder", .watch_root_id = root, .status = "missing"});
  const auto loose = fx.item({.path = "/elsewhere/a.txt"});
  library.exec("UPDATE items SET stable_key = NULL WHERE id = " + std::to_string(loose));

  auto item = load_item_for_action(library.connection(), folder);
  ASSERT_TRUE(item);
  // The two equal paths are the stored and the displayed one. The key is the one the fixture gave
  // the row, "key:" followed by the path.
  EXPECT_EQ(*item, (ActionItem{folder, "key:/lib/gone", "/lib/gone", "/lib/gone", ItemKind::Folder, root}));
  // The column admits NULL, and such a row is no damage.
  auto keyless = load_item_for_action(library.connection(), loose);
  ASSERT_TRUE(keyless);
  EXPECT_FALSE(keyless->stable_key);
  EXPECT_FALSE(keyless->watch_root_id);

  auto zero = load_item_for_action(library.connection(), 0);
  ASSERT_FALSE(zero);
  // The field is the same as for get_item_detail, but the message is worded differently, so the
  // two texts cannot be merged without changing one of these tests.
  EXPECT_EQ(zero.error().message, "L’identifiant d’élément doit être strictement positif.");
  EXPECT_EQ(*zero.error().detail("field"), DetailValue{std::string("itemId")});
  auto absent = load_item_for_action(library.connection(), 777);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), not_found_error("item", 777));

  library.exec("PRAGMA ignore_check_constraints = 1");
  // Without a WHERE clause this spoils both rows, including the folder that loaded correctly
  // above.
  library.exec("UPDATE items SET item_kind = 'dossier'");
  auto damaged = load_item_for_action(library.connection(), folder);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), integrity_error());
}

TEST(ItemEnumerations, StoredTextsAndWireNamesRoundTrip) {
  // Whatever is written for a status must be read back as the same status.
  for (auto status : {ItemStatus::Available, ItemStatus::Missing, ItemStatus::VolumeOffline,
                      ItemStatus::PermissionDenied})
    EXPECT_EQ(parse_item_status(stored_text(status)), status);
  EXPECT_EQ(stored_text(ItemStatus::VolumeOffline), "volume_offline");
  EXPECT_EQ(wire_name(ItemStatus::VolumeOffline), "volumeOffline");
  EXPECT_EQ(stored_text(ItemStatus::PermissionDenied), "permission_denied");
  EXPECT_EQ(wire_name(ItemStatus::PermissionDenied), "permissionDenied");
  // The parsers accept only the stored form. The wire name "volumeOffline" is refused, and so is
  // "Folder" with a capital.
  EXPECT_FALSE(parse_item_status("volumeOffline"));
  EXPECT_FALSE(parse_item_kind("Folder"));
  EXPECT_EQ(parse_identity_kind("windows"), IdentityKind::Windows);
}

}  // namespace
}  // namespace korvane::db::queries
