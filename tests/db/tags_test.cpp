/*
 * Drives the tag queries against a real temporary library, from creation and validation to
 * listing, renaming and deletion. Input goes through small builders that fill in defaults, and
 * results are checked both on the returned tag and by reading the database again, sometimes in
 * plain SQL. Table-driven tests open a new library for each case, so that names or damage from one
 * case cannot reach the next. Refusals are checked for their error code and, where validation is
 * at stake, for the field they name.
 */
#include "db/tags.h"

#include <gtest/gtest.h>

#include "db/item_tags.h"
#include "support/library.h"
#include "support/library_rows.h"

namespace korvane::db::queries {
namespace {

using records::TagIconName;

records::CreateTagInput tag_input(std::string name, std::string color = "#112233",
                              std::optional<TagIconName> icon = std::nullopt) {
  return records::CreateTagInput{std::move(name), std::move(color), icon};
}

// For tags a test needs as a starting point. The failure is reported with EXPECT because gtest's
// ASSERT macros return without a value and cannot be used in a function that returns a Tag.
Tag create(testing::TempLibrary& library, std::string name) {
  auto tag = create_tag(library.connection(), tag_input(std::move(name)));
  EXPECT_TRUE(tag) << tag.error().message;
  return *tag;
}

// Null both when the error has no "field" detail and when that detail holds something other than
// text, so callers test one pointer for both.
const std::string* field_of(const AppError& error) {
  const DetailValue* value = error.detail("field");
  return value ? std::get_if<std::string>(value) : nullptr;
}

// The ASSERT guards the dereference below it, but it leaves only this helper: the calling test
// goes on after a failure here.
void expect_validation(const AppError& error, std::string_view field) {
  EXPECT_EQ(error.code, ErrorCode::ValidationFailed);
  ASSERT_NE(field_of(error), nullptr);
  EXPECT_EQ(*field_of(error), field);
}

TEST(Tags, CreatedTagReadsBackCleanedAndUnused) {
  testing::TempLibrary library;
  // The trailing character is a no-break space, so trimming has to cover more than ASCII blanks.
  // The inner letters keep their case in the name and lose it in the key.
  auto tag = create_tag(library.connection(), tag_input("  Travail\u00A0", "#a1B2c3"));
  ASSERT_TRUE(tag) << tag.error().message;
  EXPECT_EQ(tag->name, "Travail");
  EXPECT_EQ(tag->normalized_name, "travail");
  EXPECT_EQ(tag->color, "#a1B2c3") << "stored as written";
  EXPECT_FALSE(tag->icon);
  EXPECT_EQ(tag->item_count, 0u);
  EXPECT_EQ(tag->created_at, tag->updated_at);
  EXPECT_GT(tag->created_at, 0);
  // A missing icon is stored as SQL NULL, not as empty text, which the list would refuse as
  // damage.
  EXPECT_EQ(testing::query_int(library, "SELECT icon IS NULL FROM tags"), 1);
  EXPECT_EQ(*get_tag(library.connection(), tag->id), *tag);
}

// Two names clash when their normalized keys are equal, whatever their spelling: "Straße" and
// "STRASSE" both fold to "strasse", while "Travaux" and "Travail" stay apart.
TEST(Tags, NamesAreUniqueUnderTheirKey) {
  struct Case {
    const char* existing;
    const char* added;
    bool clash;
  };
  const Case cases[] = {
      {"travail", "TRAVAIL", true},
      {"Travail", "  travail ", true},
      {"Straße", "STRASSE", true},
      {"tag", "\uFF34\uFF41\uFF47", true},            // fullwidth letters
      {"fichier", "\uFB01chier", true},               // ligature fi
      {"\u00C5", "\u212B", true},                     // Angstrom sign
      {"e\u0301t\u00E9", "\u00E9te\u0301", true},     // canonical equivalents
      {"Travail", "Travaux", false},
      {"projet", "projet 2", false},
      {"i", "\u0131", false},                         // dotless i is another letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + " / " + c.added);
    testing::TempLibrary library;
    const Tag first = create(library, c.existing);
    // The colour differs from the default "#112233" of the first tag, so an insert that overwrote
    // the existing row would show in the final comparison.
    auto second = create_tag(library.connection(), tag_input(c.added, "#000000"));
    if (!c.clash) {
      EXPECT_TRUE(second) << second.error().message;
      continue;
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ErrorCode::AlreadyExists);
    EXPECT_EQ(second.error().message, "Un tag avec ce nom existe déjà.");
    // A name clash carries no field, unlike the validation errors.
    EXPECT_FALSE(second.error().context);
    auto all = list_tags(library.connection());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front(), first) << "the existing tag is unchanged";
  }
}

TEST(Tags, NameAndColourAreValidatedOnCreateAndUpdate) {
  struct Case {
    const char* name;
    const char* color;
    const char* field;  // null: accepted
  };
  // Colours are taken literally: one blank on either side is enough for a refusal, although names
  // are trimmed. U+0085 is a control character, refused even in the middle of a name.
  const Case cases[] = {
      {"Projet", "#A1B2C3", nullptr},
      {"Projet", "#a1b2c3", nullptr},
      {"Projet", "#ABC", "color"},
      {"Projet", " #A1B2C3", "color"},
      {"Projet", "#A1B2C3 ", "color"},
      {"Projet", "A1B2C3", "color"},
      {"Projet", "#G1B2C3", "color"},
      {"Projet", "", "color"},
      {"   ", "#A1B2C3", "name"},
      {"a\u0085b", "#A1B2C3", "name"},
      {"Clients/2024", "#A1B2C3", nullptr},  // a slash is fine in a tag name
      {"   ", "#ABC", "name"},               // the name is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("[") + c.name + "] " + c.color);
    testing::TempLibrary library;
    auto created = create_tag(library.connection(), tag_input(c.name, c.color));
    // Must come after the first creation. In an accepted case that creation already holds the
    // name, so giving it to "base" ends in AlreadyExists, which proves the update got past
    // validation. In a refused case nothing else holds the name, and "base" must come through
    // unchanged.
    const Tag base = create(library, "base");
    records::UpdateTagInput update{base.id, std::string(c.name), std::string(c.color), std::nullopt};
    auto updated = update_tag(library.connection(), update);
    if (c.field == nullptr) {
      ASSERT_TRUE(created) << created.error().message;
      EXPECT_EQ(created->color, c.color);
      ASSERT_FALSE(updated) << "the first tag holds the name";
      EXPECT_EQ(updated.error().code, ErrorCode::AlreadyExists);
      continue;
    }
    ASSERT_FALSE(created);
    expect_validation(created.error(), c.field);
    ASSERT_FALSE(updated);
    expect_validation(updated.error(), c.field);
    EXPECT_EQ(*get_tag(library.connection(), base.id), base);
  }
}

TEST(Tags, UpdateKeepsWhatItIsNotGiven) {
  testing::TempLibrary library;
  auto created = create_tag(library.connection(), tag_input("Travail", "#112233", TagIconName::Briefcase));
  ASSERT_TRUE(created);
  // A stale key (written by another normalisation) is rewritten from the name.
  library.exec("UPDATE tags SET normalized_name = 'stale', updated_at = 5, created_at = 5");

  // All three optional fields are empty, so only the key and the update time may change. Both
  // times were set to 5 beforehand, which lets the test tell a kept creation time from a renewed
  // update time.
  auto updated = update_tag(library.connection(), records::UpdateTagInput{created->id, {}, {}, {}});
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(updated->name, "Travail");
  EXPECT_EQ(updated->normalized_name, "travail");
  EXPECT_EQ(updated->color, "#112233");
  EXPECT_EQ(updated->icon, TagIconName::Briefcase);
  EXPECT_EQ(updated->created_at, 5);
  EXPECT_GT(updated->updated_at, 5);
}

// The outer optional says whether the caller mentions the icon, the inner one whether there is an
// icon to set. An empty outer value keeps Star; a filled outer value around an empty inner one
// clears it.
TEST(Tags, IconHasThreeStatesOnUpdate) {
  using Icon = std::optional<std::optional<TagIconName>>;
  struct Case {
    const char* label;
    Icon given;
    std::optional<TagIconName> expected;
  };
  const Case cases[] = {
      {"absent keeps", Icon{}, TagIconName::Star},
      {"null removes", Icon{std::optional<TagIconName>{}}, std::nullopt},
      {"a key sets", Icon{TagIconName::ChartNoAxesColumnIncreasing},
       TagIconName::ChartNoAxesColumnIncreasing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempLibrary library;
    auto tag = create_tag(library.connection(), tag_input("Icône", "#112233", TagIconName::Star));
    ASSERT_TRUE(tag);
    auto updated = update_tag(library.connection(), records::UpdateTagInput{tag->id, {}, {}, c.given});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->icon, c.expected);
    // Read again from the database, since the returned tag alone would not prove that the icon was
    // stored.
    EXPECT_EQ(get_tag(library.connection(), tag->id)->icon, c.expected);
  }
}

TEST(Tags, RenameExcludesItsOwnRowOnly) {
  testing::TempLibrary library;
  const Tag travail = create(library, "Travail");
  const Tag perso = create(library, "Perso");
  // "TRAVAIL" has the same key as the row being renamed. A uniqueness check that counted that row
  // would make it impossible to change only the case of a name.
  auto recased = update_tag(library.connection(), records::UpdateTagInput{travail.id, "TRAVAIL", {}, {}});
  ASSERT_TRUE(recased) << recased.error().message;
  EXPECT_EQ(recased->name, "TRAVAIL");
  auto taken = update_tag(library.connection(), records::UpdateTagInput{perso.id, "travail", {}, {}});
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(*get_tag(library.connection(), perso.id), perso);
}

TEST(Tags, BadIdsFailBeforeAnythingElse) {
  testing::TempLibrary library;
  for (std::int64_t id : {0, -5}) {
    auto got = get_tag(library.connection(), id);
    ASSERT_FALSE(got);
    expect_validation(got.error(), "tagId");
    EXPECT_EQ(got.error().message, "L’identifiant doit être strictement positif.");
    auto deleted = delete_tag(library.connection(), id);
    ASSERT_FALSE(deleted);
    expect_validation(deleted.error(), "tagId");
  }
  // The library has no tag 42, and both the blank name and the colour "bad" would fail validation.
  // Getting not-found shows which check runs first.
  auto unknown = update_tag(library.connection(), records::UpdateTagInput{42, "   ", "bad", {}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), not_found_error("tag", 42)) << "existence comes before the name";
}

TEST(Tags, ListIsOrderedByKeyBytesWithCounts) {
  testing::TempLibrary library;
  for (const char* name : {"beta", "Éa", "alpha2", "Alpha"}) create(library, name);
  testing::insert_items(library, 3);
  const std::vector<std::int64_t> items{1, 2, 3};
  // "beta" is created first in an empty library, so its id is expected to be 1; the items are
  // likewise expected to be 1 to 3. Changing the creation order above would tag something else.
  const std::vector<std::int64_t> beta{1};
  ASSERT_TRUE(change_item_tags(library.connection(), items, beta, TagChangeMode::Assign));

  auto tags = list_tags(library.connection());
  ASSERT_TRUE(tags);
  std::vector<std::string> keys;
  for (const Tag& tag : *tags) keys.push_back(tag.normalized_name);
  // In UTF-8 "é" starts with byte 0xC3, above every ASCII letter, so "éa" comes last rather than
  // between "beta" and a later letter. "alpha" precedes "alpha2" as its prefix.
  EXPECT_EQ(keys, (std::vector<std::string>{"alpha", "alpha2", "beta", "éa"}));
  EXPECT_EQ(tags->at(2).item_count, 3u);
  EXPECT_EQ(tags->at(0).item_count, 0u);

  library.exec("DELETE FROM tags");
  EXPECT_TRUE(list_tags(library.connection())->empty());
}

// Row "a" stays sound in each case, so a list that skipped the bad row would return one tag and
// fail the test. An icon text that is no known key counts as corruption; a blob where text is
// expected gives DatabaseUnavailable.
TEST(Tags, DamagedRowsFailTheWholeList) {
  struct Case {
    const char* label;
    const char* sql;
    ErrorCode code;
  };
  const Case cases[] = {
      {"icon that is no key", "UPDATE tags SET icon = 'Folder' WHERE name = 'b'", ErrorCode::DatabaseCorrupt},
      {"empty icon", "UPDATE tags SET icon = '' WHERE name = 'b'", ErrorCode::DatabaseCorrupt},
      {"colour of another type", "UPDATE tags SET color = x'23' WHERE name = 'b'", ErrorCode::DatabaseUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempLibrary library;
    create(library, "a");
    create(library, "b");
    library.exec(c.sql);
    auto tags = list_tags(library.connection());
    ASSERT_FALSE(tags);
    EXPECT_EQ(tags.error().code, c.code);
  }
}

TEST(Tags, DeleteCountsLinksAndKeepsItems) {
  testing::TempLibrary library;
  const Tag tag = create(library, "Travail");
  const Tag other = create(library, "Perso");
  testing::insert_items(library, 4);
  const std::vector<std::int64_t> items{1, 2, 3};
  const std::vector<std::int64_t> both{tag.id, other.id};
  ASSERT_TRUE(change_item_tags(library.connection(), items, both, TagChangeMode::Assign));

  auto deleted = delete_tag(library.connection(), tag.id);
  ASSERT_TRUE(deleted) << deleted.error().message;
  // Three items carry two tags each, six links in all. The result counts only the three links of
  // the deleted tag, and the fourth item has none.
  EXPECT_EQ(*deleted, (DeleteTagResult{tag.id, 3}));
  EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM items"), 4);
  EXPECT_EQ(get_tag(library.connection(), other.id)->item_count, 3u);

  auto again = delete_tag(library.connection(), tag.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), not_found_error("tag", tag.id));
}

}  // namespace
}  // namespace korvane::db::queries
