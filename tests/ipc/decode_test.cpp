/*
 * Checks how JSON text is turned into typed input records and, where it cannot be, the exact
 * wording of the refusal. One set of helpers flattens the outcome of decode<T> into a string, so
 * refusals of different record types can be compared in plain tables; another hands back the
 * record so its fields can be compared. The tests then go rule by rule: order of judgement, array
 * form, numbers, null, enumerations, tagged scopes, nesting, password records and malformed text.
 * decode_input_argument adds one more step, finding the `input` member in an argument object, and
 * its errors carry a fault kind beside the message. The tests share no mutable state, so they can
 * run in any order.
 */
#include "ipc/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::ipc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Stands in for a message when decoding succeeds. A refusal row whose JSON is unexpectedly
// accepted then fails as an ordinary string mismatch that shows <decoded>, and error() is not read
// from a result that holds a value.
constexpr std::string_view kDecoded = "<decoded>";

// The refusal text of decoding `json` as T, or kDecoded when it decodes.
template <class T>
std::string refusal(std::string_view json) {
  auto result = decode<T>(json);
  return result ? std::string(kDecoded) : result.error();
}

// A row of a refusal table: how to decode, the text, the exact message.
struct Refused {
  // A plain function pointer hides the record type, so rows for different records fit in one
  // vector. The text is an owning string because some rows are built by concatenation and would
  // otherwise refer to a destroyed temporary.
  std::string (*decode_as)(std::string_view);
  std::string json;
  std::string message;
};

// Holds the address of refusal<T>, which lets a row name its record as as<ItemIdInput> and still
// store the common pointer type.
template <class T>
constexpr auto as = &refusal<T>;

// Uses EXPECT rather than ASSERT so that one wrong row does not hide the rows after it. All rows
// fail at the same source line, so the JSON is printed to tell which one it was.
void expect_refusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) EXPECT_EQ(c.decode_as(c.json), c.message) << c.json;
}

// The decoded record; a refusal fails the test and yields T{}.
template <class T>
T decoded(std::string_view json) {
  // The check is non-fatal because a function returning a value cannot use ASSERT. The test goes
  // on with T{}, so T must be default constructible, and a later comparison that happens to match
  // T{} does not undo the failure already recorded.
  auto result = decode<T>(json);
  EXPECT_TRUE(result.has_value()) << json << " -> " << (result ? "" : result.error());
  return result ? *result : T{};
}

// The first problem met decides the message. Members are taken in sorted key order and each is
// judged as unknown, badly typed or good; absent fields are looked for only when all members have
// passed.
TEST(InputDecoding, ObjectMembersAreJudgedInKeyOrderBeforeMissingFields) {
  EXPECT_EQ(decoded<ItemIdInput>(R"({"itemId": 7})").item_id, 7);
  // A repeated key is seen once, with its last value.
  EXPECT_EQ(decoded<ItemIdInput>(R"({"itemId": "x", "itemId": 7})").item_id, 7);
  // Two rows show the sorting at work. In {"zzz": 1, "itemId": "x"} the key itemId sorts first, so
  // its type is refused and zzz is not reached. In {"itemId": "x", "aaa": 1} the key aaa sorts
  // first, so the unknown field is reported instead. Upper case sorts before lower case in bytes,
  // so ItemId is met before itemId.
  expect_refusals({
      {as<ItemIdInput>, R"({"itemId": 7, "ItemId": 1})", "unknown field `ItemId`, expected `itemId`"},
      {as<ItemIdInput>, R"({"itemId": 7, "itemId": "x"})",
       "invalid type: string \"x\", expected i64 at `itemId`"},
      // Unknown keys are met before missing fields are counted.
      {as<ItemIdInput>, R"({"bogus": 1})", "unknown field `bogus`, expected `itemId`"},
      {as<ItemIdInput>, R"({})", "missing field `itemId`"},
      // Byte order of keys, not text order: itemIds sorts before tagIds.
      {as<AssignTagsInput>, R"({"tagIds": ["a"], "itemIds": ["b"]})",
       "invalid type: string \"b\", expected i64 at `itemIds[0]`"},
      // The refusal names the field by its path within the record.
      {as<AssignTagsInput>, R"({"tagIds": [true], "itemIds": ["a"]})",
       "invalid type: string \"a\", expected i64 at `itemIds[0]`"},
      {as<AssignTagsInput>, R"({"itemIds": [1], "tagIds": [2, true]})",
       "invalid type: boolean `true`, expected i64 at `tagIds[1]`"},
      {as<ItemIdInput>, R"({"zzz": 1, "itemId": "x"})", "invalid type: string \"x\", expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": "x", "aaa": 1})", "unknown field `aaa`, expected `itemId`"},
      {as<SetFavoriteInput>, R"({"x": 1})",
       "unknown field `x`, expected one of `itemIds`, `favorite`"},
      // Missing fields are reported in declaration order.
      {as<QueryItemsInput>, R"({"limit": 1})", "missing field `query`"},
      {as<SetFavoriteInput>, R"({"itemIds": []})", "missing field `favorite`"},
      {as<RemovePasswordInput>, R"({})", "missing field `currentPassword`"},
      // Each record has its own wire names.
      {as<AssignItemsToVirtualFolderInput>, R"({"itemIds": [1], "virtualFolderId": 2})",
       "unknown field `virtualFolderId`, expected one of `itemIds`, `folderId`"},
      {as<AddFilesInput>, R"({"paths": [], "folderId": 2})",
       "unknown field `folderId`, expected one of `paths`, `virtualFolderId`"},
      // Control characters in a quoted key are shown escaped.
      {as<ItemIdInput>, "{\"a\\nb\": 1}", "unknown field `a\\nb`, expected `itemId`"},
  });
}

// In the array form the position replaces the key, so changing the declaration order of a record's
// fields changes what callers must send. Optional fields keep their place and are given as null.
TEST(InputDecoding, ArrayFormTakesFieldsInDeclarationOrder) {
  // The raw literal holds two backslashes, which JSON reads as one. The ordinary literal it is
  // compared with below also stands for a single backslash.
  const auto organize = decoded<ExecuteOrganizationInput>(R"([[1, 2], "D:\\Rangement"])");
  EXPECT_EQ(organize.item_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(organize.destination_path, "D:\\Rangement");

  // Neighbouring flags have different values, so swapping two adjacent fields in the record or in
  // the decoder would show up here.
  const auto folder = decoded<AddFolderInput>(R"(["C:\\Docs", null, true, false, true, false])");
  EXPECT_EQ(folder, (AddFolderInput{"C:\\Docs", std::nullopt, true, false, true, false}));

  // One null element fills the only position. The empty array is refused further down, although
  // the empty object {} is accepted for the same record.
  EXPECT_EQ(decoded<RescanRootsInput>("[null]"), RescanRootsInput{});

  // Elements are decoded from the left and the length is judged afterwards. [[1.5]] is both too
  // short and wrongly typed, and the type wins. For UpdateTagInput the message speaks of 4
  // elements, yet three are accepted, because the trailing icon may be left off; with two, `color`
  // has no element and the array is refused.
  expect_refusals({
      {as<ExecuteOrganizationInput>, R"([[1, 2], "D:\\x", 3])",
       "invalid length 3, expected fewer elements in array"},
      {as<ExecuteOrganizationInput>, R"([[1, 2]])",
       "invalid length 1, expected struct ExecuteOrganizationInput with 2 elements"},
      // Each element is decoded before the end of the array is met.
      {as<ExecuteOrganizationInput>, R"([[1.5]])",
       "invalid type: floating point `1.5`, expected i64 at `itemIds[0]`"},
      // Fields are named by their wire names in this form too.
      {as<ExecuteOrganizationInput>, R"([[1], 5])",
       "invalid type: integer `5`, expected a string at `destinationPath`"},
      {as<QueryItemsInput>, R"(["", ["tag", "x"], ["name", "asc"], null, 5])",
       "invalid type: string \"x\", expected i64 at `scope.tagId`"},
      {as<QueryItemsInput>, R"(["", ["all"], ["name", 1], null, 5])",
       "invalid type: integer `1`, expected string or map at `sort.direction`"},
      {as<RescanRootsInput>, "[]", "invalid length 0, expected struct RescanRootsInput with 1 element"},
      {as<ItemIdInput>, "[]", "invalid length 0, expected struct ItemIdInput with 1 element"},
      {as<AddFolderInput>, R"(["C:\\Docs", null, true, false, true])",
       "invalid length 5, expected struct AddFolderInput with 6 elements"},
      {as<UpdateTagInput>, R"([5, "n"])",
       "invalid length 2, expected struct UpdateTagInput with 4 elements"},
      {as<UpdateTagInput>, R"([5, null, null, null, null])",
       "invalid length 5, expected fewer elements in array"},
  });
}

// Whether a number counts as an integer depends on how it is spelled, not on its value: 7.0, 1e3
// and 2E0 are whole numbers but are refused as floating point. An integer spelling outside the
// target's range is an invalid value, not an invalid type.
TEST(InputDecoding, IdsAndCountsAreJudgedByTheirWrittenForm) {
  EXPECT_EQ(decoded<ItemIdInput>(R"({"itemId": -3})").item_id, -3);
  EXPECT_EQ(decoded<ItemIdInput>(R"({"itemId": -0})").item_id, 0);
  // Both ends of the i64 range must decode exactly. Going through a double would not do, since
  // 9223372036854775807 has no exact double and would round up to 2^63.
  EXPECT_EQ(decoded<ItemIdInput>(R"({"itemId": 9223372036854775807})").item_id,
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decoded<ItemIdInput>(R"({"itemId": -9223372036854775808})").item_id,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decoded<ItemIdInput>(R"([1])").item_id, 1);

  // Ends right after the limit key, so each use appends a number and the closing brace:
  // query_prefix + "0}" is a complete record. The other fields are valid, which leaves the limit
  // as the one thing under test.
  const std::string query_prefix =
      R"({"query": "", "scope": {"kind": "all"}, "sort": {"field": "name", "direction": "asc"}, "limit": )";
  EXPECT_EQ(decoded<QueryItemsInput>(query_prefix + "0}").limit, 0u);
  EXPECT_EQ(decoded<QueryItemsInput>(query_prefix + "-0}").limit, 0u);
  EXPECT_EQ(decoded<QueryItemsInput>(query_prefix + "4294967295}").limit, 4294967295u);

  // The refused integers sit one step outside the range: 2^63 and -2^63 - 1 for i64, -1 and 2^32
  // for u32. The message repeats the digits as written even for 18446744073709551616, which is
  // 2^64 and fits no 64-bit integer, so the original spelling has to survive parsing.
  expect_refusals({
      {as<ItemIdInput>, R"({"itemId": "7"})", "invalid type: string \"7\", expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": 7.0})", "invalid type: floating point `7.0`, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": 1e3})", "invalid type: floating point `1e3`, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": 2E0})", "invalid type: floating point `2E0`, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": null})", "invalid type: null, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": true})", "invalid type: boolean `true`, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": [7]})", "invalid type: sequence, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": {}})", "invalid type: map, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": -9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at `itemId`"},
      {as<ItemIdInput>, R"({"itemId": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected i64 at `itemId`"},
      {as<QueryItemsInput>, query_prefix + "-1}", "invalid value: integer `-1`, expected u32 at `limit`"},
      {as<QueryItemsInput>, query_prefix + "4294967296}",
       "invalid value: integer `4294967296`, expected u32 at `limit`"},
      {as<QueryItemsInput>, query_prefix + "1.0}", "invalid type: floating point `1.0`, expected u32 at `limit`"},
      {as<ItemIdsInput>, R"({"itemIds": [1, 2, "3"]})", "invalid type: string \"3\", expected i64 at `itemIds[2]`"},
  });
}

// No kind is converted into another: 1 and "true" are not booleans, 5 is not a text, and null is
// not an empty list.
TEST(InputDecoding, BooleansTextsAndListsTakeOnlyTheirOwnJsonKind) {
  // Texts are kept exactly as received.
  const std::string texts[] = {"", " \t ", std::string("a\0b", 3), "é😀"};
  const char* wire[] = {R"("")", R"(" \t ")", R"("a\u0000b")", R"("é\ud83d\ude00")"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(decoded<RelinkItemInput>(std::string(R"({"itemId": 1, "newPath": )") + wire[i] + "}").new_path,
              texts[i]);
  }
  EXPECT_EQ(decoded<ItemIdsInput>(R"({"itemIds": []})").item_ids.size(), 0u);

  // Refusals about the whole record carry no `at` part, since the path is empty there; refusals
  // inside a field name the field and, for lists, the zero-based index.
  expect_refusals({
      {as<SetFavoriteInput>, R"({"itemIds": [], "favorite": 1})",
       "invalid type: integer `1`, expected a boolean at `favorite`"},
      {as<SetFavoriteInput>, R"({"itemIds": [], "favorite": "true"})",
       "invalid type: string \"true\", expected a boolean at `favorite`"},
      {as<CancelScanInput>, R"({"scanId": 5})", "invalid type: integer `5`, expected a string at `scanId`"},
      {as<ItemIdsInput>, R"({"itemIds": 5})", "invalid type: integer `5`, expected a sequence at `itemIds`"},
      {as<ItemIdsInput>, R"({"itemIds": null})", "invalid type: null, expected a sequence at `itemIds`"},
      {as<AddFilesInput>, R"({"paths": ["a", 1]})", "invalid type: integer `1`, expected a string at `paths[1]`"},
      // A record itself is an object or an array, never null, even when all
      // its fields are optional.
      {as<ItemIdInput>, "null", "invalid type: null, expected struct ItemIdInput"},
      {as<RescanRootsInput>, "null", "invalid type: null, expected struct RescanRootsInput"},
      {as<CreateBackupInput>, "5", "invalid type: integer `5`, expected struct CreateBackupInput"},
      {as<CancelScanInput>, R"("abc")", "invalid type: string \"abc\", expected struct CancelScanInput"},
  });
}

// For an optional field a missing key and a null give the same empty optional. Required fields get
// no such treatment: a null there is refused as a wrong type.
TEST(InputDecoding, OptionalFieldsTreatNullAsAbsent) {
  EXPECT_EQ(decoded<RescanRootsInput>("{}"), RescanRootsInput{});
  EXPECT_EQ(decoded<RescanRootsInput>(R"({"watchRootIds": null})"), RescanRootsInput{});
  // An empty list counts as given, so the optional holds a value that is an empty vector. The
  // inner vector is spelled out because empty braces alone would make an empty optional and test
  // the opposite.
  EXPECT_EQ(decoded<RescanRootsInput>(R"({"watchRootIds": []})").watch_root_ids,
            std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{}));
  EXPECT_EQ(decoded<CreateVirtualFolderInput>(
                R"({"name": "A", "parentId": null, "color": "#112233", "isPinned": false})"),
            (CreateVirtualFolderInput{"A", std::nullopt, "#112233", false}));
  EXPECT_EQ(decoded<AssignItemsToVirtualFolderInput>(R"({"itemIds": [4]})").folder_id, std::nullopt);
  EXPECT_EQ(decoded<SetPasswordInput>(R"({"newPassword": "abcdefgh"})"),
            (SetPasswordInput{std::nullopt, "abcdefgh"}));
  EXPECT_EQ(decoded<SetPasswordInput>(R"({"currentPassword": null, "newPassword": "abcdefgh"})"),
            (SetPasswordInput{std::nullopt, "abcdefgh"}));
  EXPECT_EQ(decoded<CreateTagInput>(R"({"name": "N", "color": "#000000", "icon": null})").icon,
            std::nullopt);
}

// The icon has three states, carried by two nested optionals: outer empty means the key was
// absent, outer set with inner empty means null was sent, and both set means a new icon.
// Collapsing them into one optional would lose the difference between keeping and removing the
// icon.
TEST(InputDecoding, TagUpdateTellsAbsentIconFromNullIcon) {
  using Icon = std::optional<std::optional<TagIconName>>;
  const Icon keep = std::nullopt;
  // in_place sets the outer optional and leaves the inner one empty. Initialising with nullopt
  // would empty the outer one and give the same value as `keep`.
  const Icon remove{std::in_place};
  const Icon star{std::in_place, TagIconName::Star};

  EXPECT_EQ(decoded<UpdateTagInput>(R"({"tagId": 3})"), (UpdateTagInput{3, {}, {}, keep}));
  EXPECT_EQ(decoded<UpdateTagInput>(R"({"tagId": 3, "icon": null})").icon, remove);
  EXPECT_EQ(decoded<UpdateTagInput>(R"({"tagId": 3, "icon": "star"})").icon, star);
  // Name does not share the icon's distinction: a null name decodes to the same empty optional as
  // a missing one.
  EXPECT_EQ(decoded<UpdateTagInput>(R"({"tagId": 3, "name": null, "color": "#aabbcc"})"),
            (UpdateTagInput{3, std::nullopt, "#aabbcc", keep}));
  // In the array form the length tells the two cases apart. Three elements leave the icon absent,
  // while a fourth element that is null asks for its removal.
  EXPECT_EQ(decoded<UpdateTagInput>(R"([3, "n", null])"), (UpdateTagInput{3, "n", {}, keep}));
  EXPECT_EQ(decoded<UpdateTagInput>(R"([3, "n", null, null])").icon, remove);
  EXPECT_EQ(decoded<UpdateTagInput>(R"([3, "n", null, {"star": null}])").icon, star);
}

// A variant can be written as its text or as an object with that text as the only key and null as
// the value, so "dark" and {"dark": null} are equal. Wherever an enumeration is accepted, both
// spellings are.
TEST(InputDecoding, EnumerationsTakeATextOrASingleKeyObject) {
  EXPECT_EQ(decoded<QuerySort>(R"({"field": "modifiedAt", "direction": "desc"})"),
            (QuerySort{SortField::ModifiedAt, SortDirection::Desc}));
  EXPECT_EQ(decoded<QuerySort>(R"([{"size": null}, "asc"])"), (QuerySort{SortField::Size, SortDirection::Asc}));
  // Null is accepted here because the theme is an optional field. The enumeration itself does not
  // take null, as the refused `direction` below shows.
  EXPECT_EQ(decoded<UpdateSettingsInput>(R"({"theme": null})").theme, std::nullopt);
  EXPECT_EQ(decoded<UpdateSettingsInput>(R"({"theme": "dark"})").theme, ThemePreference::Dark);
  EXPECT_EQ(decoded<UpdateSettingsInput>(R"({"theme": {"dark": null}})").theme, ThemePreference::Dark);
  EXPECT_EQ(decoded<UpdateSettingsInput>(R"({"language": "en"})").language, Language::En);
  EXPECT_EQ(decoded<CreateTagInput>(R"(["N", "#000000", "chartNoAxesColumnIncreasing"])").icon,
            TagIconName::ChartNoAxesColumnIncreasing);

  // Joins the icon keys in table order the way the message lists them: keys a and b become `a`,
  // `b`. Built from the table, the expected text follows when icons are added or reordered.
  std::string all_icons;
  for (std::string_view key : EnumWire<TagIconName>::kTexts) {
    all_icons += (all_icons.empty() ? "`" : ", `") + std::string(key) + "`";
  }
  // For the object spelling the number of keys is judged first, then the key, then the value.
  // {"Dark": 1} is therefore refused for its unknown key, while {"dark": 1} gets as far as the
  // value and is refused because that is not null.
  expect_refusals({
      {as<QuerySort>, R"({"field": "Size", "direction": "asc"})",
       "unknown variant `Size`, expected one of `name`, `addedAt`, `modifiedAt`, `size`"},
      {as<QuerySort>, R"({"field": "size", "direction": null})",
       "invalid type: null, expected string or map at `direction`"},
      {as<QuerySort>, R"({"field": 1, "direction": "asc"})",
       "invalid type: integer `1`, expected string or map at `field`"},
      {as<QuerySort>, R"({"field": ["size"], "direction": "asc"})",
       "invalid type: sequence, expected string or map at `field`"},
      {as<UpdateSettingsInput>, R"({"language": "de"})", "unknown variant `de`, expected one of `fr`, `en`"},
      {as<UpdateSettingsInput>, R"({"theme": {"dark": 1}})", "invalid type: integer `1`, expected unit at `theme`"},
      {as<UpdateSettingsInput>, R"({"theme": {"Dark": 1}})",
       "unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {as<UpdateSettingsInput>, R"({"theme": {}})", "invalid value: map, expected map with a single key at `theme`"},
      {as<UpdateSettingsInput>, R"({"theme": {"dark": null, "light": null}})",
       "invalid value: map, expected map with a single key at `theme`"},
      {as<UpdateSettingsInput>, R"({"theme": false})",
       "invalid type: boolean `false`, expected string or map at `theme`"},
      {as<CreateTagInput>, R"({"name": "N", "color": "#000000", "icon": "Tag"})",
       "unknown variant `Tag`, expected one of " + all_icons},
  });
}

// Ties the key table, the enumerators and both lookup directions together, so that none can be
// changed alone.
TEST(InputDecoding, TagIconKeysRoundTripInIndexOrder) {
  const auto& keys = EnumWire<TagIconName>::kTexts;
  // Pins the number of icons; adding or removing one means changing this figure too.
  ASSERT_EQ(keys.size(), 55u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto icon = parse<TagIconName>(keys[i]);
    ASSERT_TRUE(icon.has_value()) << keys[i];
    // The enumerator's numeric value must equal its position in the table. Reordering only one of
    // the two fails here, and so does a repeated key, because parse cannot return two different
    // positions for the same text.
    EXPECT_EQ(static_cast<std::size_t>(*icon), i);
    EXPECT_EQ(as_str(*icon), keys[i]);
  }
  // A round trip would also pass with a misspelled key, since both directions read the same
  // spelling. These literals fix the actual text for a few names, including one with a digit and
  // one with many capitals.
  EXPECT_EQ(as_str(TagIconName::Tag), "tag");
  EXPECT_EQ(as_str(TagIconName::Gamepad2), "gamepad2");
  EXPECT_EQ(as_str(TagIconName::ChartNoAxesColumnIncreasing), "chartNoAxesColumnIncreasing");
  // Matching is exact: no trimming, no case folding and no default for an empty text.
  for (std::string_view stored : {"Star", " star", "star ", "", "filetext"}) {
    EXPECT_EQ(parse<TagIconName>(stored), std::nullopt) << stored;
  }
  // The view covers five bytes, the four letters and a NUL. It must not match "star", which a
  // comparison stopping at the NUL would allow.
  EXPECT_EQ(parse<TagIconName>(std::string_view("star\0", 5)), std::nullopt);
  // The settings row stores these texts too; both spellings must agree.
  for (auto theme : {ThemePreference::System, ThemePreference::Light, ThemePreference::Dark}) {
    EXPECT_EQ(as_str(theme), theme_name(theme));
  }
  for (auto language : {Language::Fr, Language::En}) EXPECT_EQ(as_str(language), language_name(language));
}

// The kind decides which one further field is read, and other members are ignored even when their
// value would not fit, such as "tagId": "zz" under "all". This differs from the plain records,
// which refuse unknown keys.
TEST(InputDecoding, ScopeIsTaggedByKindAndIgnoresOtherMembers) {
  using S = LibraryScope;
  // The rows also show that the kind is found wherever it stands, even after folderId, and that
  // zero and negative ids decode, since no range narrower than i64 is applied. In the array form
  // the first element is the kind and the rest are that kind's fields.
  const std::vector<std::pair<std::string, LibraryScope>> accepted = {
      {R"({"kind": "tag", "tagId": 12, "color": "x"})", {S::Tag{12}}},
      {R"({"kind": "all", "tagId": "zz"})", {S::All{}}},
      {R"({"kind": "untagged"})", {S::Untagged{}}},
      {R"({"kind": "favorites"})", {S::Favorites{}}},
      {R"({"kind": "missing"})", {S::Missing{}}},
      {R"({"kind": "tag", "tagId": 0})", {S::Tag{0}}},
      {R"({"kind": "tag", "tagId": -5})", {S::Tag{-5}}},
      {R"({"folderId": 4, "kind": "folder"})", {S::Folder{4}}},
      {R"({"kind": "directory", "folderId": 0})", {S::Directory{0}}},
      {R"({"kind": "smart", "smartId": "pdf"})", {S::Smart{SmartScope::Pdf}}},
      {R"({"kind": "smart", "smartId": {"pdf": null}})", {S::Smart{SmartScope::Pdf}}},
      {R"({"kind": "smart", "smartId": "modifiedRecent"})", {S::Smart{SmartScope::ModifiedRecent}}},
      {R"(["tag", 7])", {S::Tag{7}}},
      {R"(["all"])", {S::All{}}},
      {R"(["smart", "large"])", {S::Smart{SmartScope::Large}}},
  };
  for (const auto& [json, scope] : accepted) EXPECT_EQ(decoded<LibraryScope>(json), scope) << json;

  // Array lengths are counted without the kind: ["tag", 7, 8] is reported as length 2 and ["tag"]
  // as length 0. An empty array has no kind at all, so it is refused as a missing field, not for
  // its length. As with records, ["tag", "7", 8] fails on the element's type before the surplus is
  // noticed.
  expect_refusals({
      {as<LibraryScope>, R"({"tagId": 12})", "missing field `kind`"},
      {as<LibraryScope>, R"({"kind": "Tag"})",
       "unknown variant `Tag`, expected one of `all`, `untagged`, `favorites`, `missing`, `tag`, "
       "`folder`, `directory`, `smart`"},
      {as<LibraryScope>, R"({"kind": 4})", "invalid type: integer `4`, expected variant identifier at `kind`"},
      {as<LibraryScope>, R"({"kind": null})", "invalid type: null, expected variant identifier at `kind`"},
      {as<LibraryScope>, R"({"kind": "tag"})", "missing field `tagId`"},
      {as<LibraryScope>, R"({"kind": "smart", "folderId": 1})", "missing field `smartId`"},
      {as<LibraryScope>, R"({"kind": "folder", "folderId": "5"})",
       "invalid type: string \"5\", expected i64 at `folderId`"},
      {as<LibraryScope>, R"({"kind": "folder", "folderId": 5.0})",
       "invalid type: floating point `5.0`, expected i64 at `folderId`"},
      {as<LibraryScope>, R"({"kind": "folder", "folderId": null})", "invalid type: null, expected i64 at `folderId`"},
      {as<LibraryScope>, R"({"kind": "tag", "tagId": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at `tagId`"},
      {as<LibraryScope>, R"({"kind": "smart", "smartId": {"pdf": 1}})",
       "invalid type: integer `1`, expected unit at `smartId`"},
      {as<LibraryScope>, R"({"kind": "smart", "smartId": null})",
       "invalid type: null, expected string or map at `smartId`"},
      {as<LibraryScope>, R"({"kind": "smart", "smartId": "PDF"})",
       "unknown variant `PDF`, expected one of `recent`, `pdf`, `large`, `modifiedRecent`"},
      {as<LibraryScope>, R"(["all", 1])", "invalid length 1, expected fewer elements in array"},
      {as<LibraryScope>, R"(["tag", 7, 8])", "invalid length 2, expected fewer elements in array"},
      {as<LibraryScope>, R"(["tag"])",
       "invalid length 0, expected struct variant LibraryScope::Tag with 1 element"},
      {as<LibraryScope>, R"(["folder"])",
       "invalid length 0, expected struct variant LibraryScope::Folder with 1 element"},
      {as<LibraryScope>, R"(["directory"])",
       "invalid length 0, expected struct variant LibraryScope::Directory with 1 element"},
      {as<LibraryScope>, R"(["smart"])",
       "invalid length 0, expected struct variant LibraryScope::Smart with 1 element"},
      {as<LibraryScope>, R"(["tag", "7", 8])", "invalid type: string \"7\", expected i64 at `tagId`"},
      {as<LibraryScope>, "[]", "missing field `kind`"},
      {as<LibraryScope>, "[4]", "invalid type: integer `4`, expected variant identifier at `kind`"},
      {as<LibraryScope>, "null", "invalid type: null, expected internally tagged enum LibraryScope"},
      {as<LibraryScope>, R"("all")",
       "invalid type: string \"all\", expected internally tagged enum LibraryScope"},
  });
}

// Each nested part may be an object or an array regardless of the form its parent uses, and it
// applies its own rules for missing, unknown and null members.
TEST(InputDecoding, NestedRecordsFollowTheirOwnRules) {
  const auto query = decoded<QueryItemsInput>(
      R"({"limit": 100, "cursor": "200", "query": "type:pdf",
          "scope": {"kind": "tag", "tagId": 3},
          "sort": {"direction": "desc", "field": "size"}})");
  EXPECT_EQ(query, (QueryItemsInput{"type:pdf", {LibraryScope::Tag{3}},
                                    {SortField::Size, SortDirection::Desc}, "200", 100}));
  // The empty braces stand for a default QuerySort, so this also fixes the default order as name
  // ascending.
  EXPECT_EQ(decoded<QueryItemsInput>(
                R"(["", ["all"], ["name", "asc"], null, 50])"),
            (QueryItemsInput{"", {LibraryScope::All{}}, {}, std::nullopt, 50}));

  // An empty indexing part is given, unlike a null one.
  const auto empty_part = decoded<UpdateSettingsInput>(R"({"indexing": {}})");
  // Fatal, because the next lines reach through the optional and would be undefined on an empty
  // one.
  ASSERT_TRUE(empty_part.indexing.has_value());
  EXPECT_EQ(empty_part.indexing->watch_changes, std::nullopt);
  EXPECT_EQ(empty_part.indexing->follow_reparse_points, std::nullopt);
  EXPECT_EQ(decoded<UpdateSettingsInput>(R"({"indexing": null})").indexing.has_value(), false);
  const auto nothing = decoded<UpdateSettingsInput>("{}");
  EXPECT_FALSE(nothing.theme || nothing.language || nothing.indexing || nothing.behavior);
  const auto flags = decoded<UpdateSettingsInput>(
      R"({"indexing": {"watchChanges": false, "followReparsePoints": true},
          "behavior": [true, null]})");
  // Comparing the optional with false passes only when a false was really sent; an empty optional
  // does not equal false. A plain truth test could not tell the two apart.
  EXPECT_EQ(flags.indexing->watch_changes, false);
  EXPECT_EQ(flags.indexing->follow_reparse_points, true);
  EXPECT_EQ(flags.indexing->rescan_on_startup, std::nullopt);
  ASSERT_TRUE(flags.behavior.has_value());
  EXPECT_EQ(flags.behavior->open_on_double_click, true);
  EXPECT_EQ(flags.behavior->confirm_before_remove, std::nullopt);

  // Type and value refusals carry the dotted path from the outer record, such as
  // `indexing.watchChanges`. Refusals about unknown fields, missing fields and lengths give no
  // path, even from a nested part. With the object spelling of an enumeration the path stops at
  // the field: the variant key `size` is not added to `sort.field`.
  expect_refusals({
      {as<UpdateSettingsInput>, R"({"indexing": 5})",
       "invalid type: integer `5`, expected struct UpdateIndexingSettingsInput at `indexing`"},
      {as<UpdateSettingsInput>, R"({"indexing": {"watchChanges": 1}})",
       "invalid type: integer `1`, expected a boolean at `indexing.watchChanges`"},
      {as<UpdateSettingsInput>, R"({"behavior": [true, 1]})",
       "invalid type: integer `1`, expected a boolean at `behavior.confirmBeforeRemove`"},
      {as<QueryItemsInput>,
       R"({"query": "", "scope": {"kind": "tag", "tagId": "3"}, "sort": ["name", "asc"], "limit": 1})",
       "invalid type: string \"3\", expected i64 at `scope.tagId`"},
      {as<QueryItemsInput>, R"({"query": "", "scope": {"kind": 1}, "sort": ["name", "asc"], "limit": 1})",
       "invalid type: integer `1`, expected variant identifier at `scope.kind`"},
      {as<QueryItemsInput>,
       R"({"query": "", "scope": ["all"], "sort": {"field": {"size": 2}, "direction": "asc"}, "limit": 1})",
       "invalid type: integer `2`, expected unit at `sort.field`"},
      {as<UpdateSettingsInput>, R"({"behavior": {"openOnDoubleClick": true, "x": 1}})",
       "unknown field `x`, expected one of `openOnDoubleClick`, `confirmBeforeRemove`"},
      {as<UpdateSettingsInput>, R"({"behavior": [true]})",
       "invalid length 1, expected struct UpdateBehaviorSettingsInput with 2 elements"},
      {as<QueryItemsInput>, R"({"query": "", "scope": {"kind": "all"}, "sort": {"field": "name"}, "limit": 1})",
       "missing field `direction`"},
      {as<QueryItemsInput>, R"({"query": "", "scope": null, "sort": ["name", "asc"], "limit": 1})",
       "invalid type: null, expected internally tagged enum LibraryScope at `scope`"},
      {as<QueryItemsInput>, R"({"query": "", "scope": {"kind": "all"}, "sort": ["name", "asc"]})",
       "missing field `limit`"},
  });
}

// A password may land anywhere a caller puts it; refusals about these
// records must not echo it back into a message the window shows.
TEST(InputDecoding, PasswordRecordRefusalsQuoteNoReceivedText) {
  // Compared with other records, a received string is named by its kind without its content, and
  // an unknown key is left out of the message. Declared field names still appear, since they come
  // from the record and not from the input.
  expect_refusals({
      {as<UnlockAppInput>, R"("hunter22")", "invalid type: string, expected struct UnlockAppInput"},
      {as<UnlockAppInput>, R"({"hunter22": "x"})", "unknown field, expected `password`"},
      {as<SetPasswordInput>, R"({"newPassword": "abcdefgh", "hunter22": 1})",
       "unknown field, expected one of `currentPassword`, `newPassword`"},
      {as<RemovePasswordInput>, R"(["hunter22", "again"])",
       "invalid length 2, expected fewer elements in array"},
      {as<UnlockAppInput>, R"({"password": 12345678})",
       "invalid type: integer `12345678`, expected a string at `password`"},
      {as<SetPasswordInput>, R"({"currentPassword": "hunter22", "newPassword": ["hunter22"]})",
       "invalid type: sequence, expected a string at `newPassword`"},
      {as<RemovePasswordInput>, R"([{"hunter22": 1}])", "invalid type: map, expected a string at `currentPassword`"},
  });
  // Three ways for parsing to break next to the password: a string that is not closed, a stray
  // token after it, and a raw control character inside it. A parser's own error text often quotes
  // what it last read, which here would be the password.
  for (std::string_view broken : {R"({"password": "hunter22)", R"({"password": "hunter22" x})",
                                  "{\"password\": \"hunter22\x01\"}"}) {
    const std::string message = refusal<UnlockAppInput>(broken);
    // Only the opening words are fixed, so the rest of the message may change as long as it does
    // not contain the password.
    EXPECT_THAT(message, StartsWith("invalid JSON text")) << broken;
    EXPECT_THAT(message, Not(HasSubstr("hunter22"))) << broken;
  }
  EXPECT_EQ(decoded<UnlockAppInput>(R"({"password": "hunter22"})").password, "hunter22");
  EXPECT_EQ(decoded<RemovePasswordInput>(R"(["hunter22"])").current_password, "hunter22");
}

TEST(InputDecoding, MalformedOrTooDeepTextIsRefused) {
  // The last two texts are arrays, which the record would otherwise judge by their element type.
  // The expected prefix shows that bad UTF-8 and a lone surrogate are refused before any record
  // rule applies. 1e400 is well-formed but too large for a double, and it is refused at the same
  // stage.
  for (std::string_view text : {"", "   ", "{", R"({"itemId": 7} x)", R"({"itemId": 7,})",
                                "{\"itemId\": 7 /* c */}", "{'itemId': 7}", R"({"itemId": 07})",
                                "{\"itemId\": 1e400}", "[\"\xff\"]", R"(["\ud800"])"}) {
    EXPECT_THAT(refusal<ItemIdInput>(text), StartsWith("invalid JSON text")) << text;
  }
  // A NUL byte would end nlohmann's input early and hide what follows.
  for (std::string_view text : {std::string_view("{\"itemId\": 7}\0garbage", 21),
                                std::string_view("{\"itemId\": 7\0}", 14),
                                std::string_view("\0", 1)}) {
    // Prints the size because the text contains a NUL. The lengths are counted by hand: 21 is 13
    // bytes of object, the NUL and 7 bytes of garbage, so an edited literal needs a new count.
    EXPECT_THAT(refusal<ItemIdInput>(text), StartsWith("invalid JSON text")) << text.size();
  }
  // The first 24 bytes form a complete argument object, followed by a NUL and an x. Cutting the
  // text at the NUL would make it decode; the whole must be refused instead, and as undecodable,
  // because `input` is not what is missing.
  auto with_nul = decode_input_argument<ItemIdInput>(std::string_view("{\"input\": {\"itemId\": 7}}\0x", 26));
  ASSERT_FALSE(with_nul.has_value());
  EXPECT_EQ(with_nul.error().fault, InputFault::kUndecodable);
  // The 200 brackets are balanced, so this is well-formed JSON and only its depth is refused. The
  // message is a separate one, without the prefix used for malformed text.
  const std::string deep = R"({"itemIds": )" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(refusal<ItemIdsInput>(deep), "recursion limit exceeded");
}

TEST(InputDecoding, EveryRecordNamesItselfWhenNotAnObjectOrArray) {
// #T turns the type name into text, so the expected message is built from the record's own name.
// LibraryScope is skipped because it announces itself as an internally tagged enum, not as a
// struct.
#define KORVANE_EXPECT_NAMED(T)                                                   \
  if (std::string_view(#T) != "LibraryScope") {                                   \
    EXPECT_EQ(refusal<T>("true"), "invalid type: boolean `true`, expected struct " #T); \
  }
  // Expands the check once for each type in the shared list, so a record added there is covered
  // without touching this test.
  KORVANE_IPC_DECODABLE_TYPES(KORVANE_EXPECT_NAMED)
#undef KORVANE_EXPECT_NAMED
}

// kMissing means that the arguments were readable but had no top-level `input`, which includes
// arguments that are null or an array. Once the key is there, even with null, a failure is
// kUndecodable.
TEST(InputArgument, MissingInputIsToldApartFromUndecodableInput) {
  // An empty message marks a row where the JSON itself is broken; just the opening words are
  // compared for it.
  struct Case {
    std::string args;
    InputFault fault;
    std::string message;
  };
  // In the last row the input object is complete and only the outer brace is missing. The whole
  // argument text has to parse, so it is refused although the record could have been read.
  const std::vector<Case> refused = {
      {"{}", InputFault::kMissing, "missing required key `input`"},
      {R"({"Input": {"itemId": 7}})", InputFault::kMissing, "missing required key `input`"},
      {R"({"other": {"input": {"itemId": 7}}})", InputFault::kMissing, "missing required key `input`"},
      {"null", InputFault::kMissing, "missing required key `input`"},
      {R"([{"itemId": 7}])", InputFault::kMissing, "missing required key `input`"},
      {R"({"input": null})", InputFault::kUndecodable, "invalid type: null, expected struct ItemIdInput"},
      {R"({"input": {"itemId": 7, "extra": 1}})", InputFault::kUndecodable,
       "unknown field `extra`, expected `itemId`"},
      {R"({"input": {"itemId": 7})", InputFault::kUndecodable, ""},
  };
  for (const Case& c : refused) {
    auto result = decode_input_argument<ItemIdInput>(c.args);
    // Fatal, since error() may be read only when there is no value.
    ASSERT_FALSE(result.has_value()) << c.args;
    EXPECT_EQ(result.error().fault, c.fault) << c.args;
    if (c.message.empty()) {
      EXPECT_THAT(result.error().message, StartsWith("invalid JSON text")) << c.args;
    } else {
      EXPECT_EQ(result.error().message, c.message) << c.args;
    }
  }

  // Nested 500 deep, well beyond the 200 levels refused inside a record, but under a different
  // key. The depth limit must not reach members that are not decoded.
  const std::string deep_sibling = std::string(R"({"input": {"itemId": 7}, "other": )") +
                                   std::string(500, '[') + std::string(500, ']') + "}";
  // The last of several `input` keys counts, so the earlier 5 is not judged. An `input` nested
  // inside another member is passed over, and the value may use the array form.
  for (const std::string& args : {std::string(R"({"input": {"itemId": 7}})"),
                                  std::string(R"({"input": 5, "input": {"itemId": 7}})"),
                                  std::string(R"({"x": [1, {"input": 2}], "input": [7], "y": null})"),
                                  deep_sibling}) {
    auto result = decode_input_argument<ItemIdInput>(args);
    ASSERT_TRUE(result.has_value()) << args << " -> " << result.error().message;
    EXPECT_EQ(result->item_id, 7);
  }

  // Optional fields do not make the argument itself optional: an empty object is accepted as
  // input, but leaving out the key is still a missing input.
  auto all_optional = decode_input_argument<RescanRootsInput>(R"({"input": {}})");
  EXPECT_TRUE(all_optional.has_value());
  auto absent = decode_input_argument<RescanRootsInput>("{}");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().fault, InputFault::kMissing);
}

}  // namespace
}  // namespace korvane::ipc
