/*
 * Encodes sample output records with to_json_text and compares the whole text with what the front
 * end expects, so key names, key order, nulls and enum spellings are all fixed. goldens builds a
 * table of encoded and expected texts, and one test walks through it. Records that also appear
 * inside others share a builder and an expected text, which have to be changed together. A second
 * test feeds in text that is not UTF-8 and checks that the answer can still be parsed.
 */
#include "ipc/outputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace korvane::ipc {
namespace {

using db::queries::IdentityKind;
using db::queries::ItemKind;
using db::queries::ItemStatus;

// The encoded answer of one record next to the text the front end expects.
struct Golden {
  // Printed when the comparison fails, to tell which entry of the table it was.
  std::string record;
  std::string actual;
  std::string expected;
};

// A tag without an icon. full_detail puts it in its tag list, so its values also appear in
// kFullDetailJson.
db::queries::TagSummary factures() { return {7, "Factures", "#FF8800", std::nullopt}; }

// Every optional member empty: all five must still be written, as null.
db::queries::LibraryItem bare_folder() {
  // Left unset are extension, size_bytes, modified_at, last_seen_at and watch_root_id. tags is a
  // list and not an optional, so when empty it is written as [] and not as null.
  db::queries::LibraryItem item;
  item.id = 42;
  item.name = "Projets";
  item.item_kind = ItemKind::Folder;
  item.display_path = "/home/ana/Projets";
  item.parent_path = "/home/ana";
  item.added_at = 1700000100;
  item.status = ItemStatus::Missing;
  return item;
}
// Adjacent literals join into one string with no space or line break between them, as the
// comparison is exact. Used for the item alone and again inside a page of results.
constexpr const char* kBareFolderJson =
    R"({"id":42,"name":"Projets","extension":null,"itemKind":"folder","displayPath":"/home/ana/Projets",)"
    R"("parentPath":"/home/ana","sizeBytes":null,"modifiedAt":null,"addedAt":1700000100,"lastSeenAt":null,)"
    R"("status":"missing","isFavorite":false,"watchRootId":null,"tags":[]})";

// The counterpart of bare_folder: the five members it leaves empty have values here. One tag has
// an icon and the other has none, so both forms appear within one list.
db::queries::ItemDetail full_detail() {
  db::queries::ItemDetail item;
  item.id = 9;
  item.name = "facture.pdf";
  item.extension = "pdf";
  item.item_kind = ItemKind::File;
  item.display_path = "/d/facture.pdf";
  item.parent_path = "/d";
  item.size_bytes = 2048;
  item.modified_at = -86400;  // before the epoch: the sign must survive
  item.added_at = 1700000000;
  item.last_seen_at = 1700000300;
  item.status = ItemStatus::VolumeOffline;
  item.is_favorite = true;
  item.watch_root_id = 3;
  item.tags = {factures(), {8, "Travail", "#00AA00", TagIconName::Briefcase}};
  item.identity_kind = IdentityKind::Windows;
  item.has_stable_identity = true;
  return item;
}
// Expected for the detail alone, in a list and inside RelinkItemResult. The two identity keys come
// after tags, following the same keys in the same order as a LibraryItem.
constexpr const char* kFullDetailJson =
    R"({"id":9,"name":"facture.pdf","extension":"pdf","itemKind":"file","displayPath":"/d/facture.pdf",)"
    R"("parentPath":"/d","sizeBytes":2048,"modifiedAt":-86400,"addedAt":1700000000,"lastSeenAt":1700000300,)"
    R"("status":"volumeOffline","isFavorite":true,"watchRootId":3,"tags":[)"
    R"({"id":7,"name":"Factures","color":"#FF8800","icon":null},)"
    R"({"id":8,"name":"Travail","color":"#00AA00","icon":"briefcase"}],)"
    R"("identityKind":"windows","hasStableIdentity":true})";

// A search that was not parsed from anything is still written as an object with two empty lists.
constexpr const char* kEmptySearchJson = R"({"filters":[],"diagnostics":[]})";

std::vector<Golden> goldens() {
  std::vector<Golden> g;

  // The initialiser follows the order of the struct's members, not that of the JSON: path, id,
  // creation time, recursive, enabled. The two flags differ, so swapping them would show.
  g.push_back({"WatchRoot", to_json_text(db::queries::WatchRoot{"/home/ana/Documents", 3, 1700000000, true, false}),
               R"({"id":3,"displayPath":"/home/ana/Documents","recursive":true,"enabled":false,"createdAt":1700000000})"});
  g.push_back({"list of WatchRoot, empty", to_json_text(std::vector<db::queries::WatchRoot>{}), "[]"});

  // 12, 100 and 200 end up as itemCount, createdAt and updatedAt. Numbers that differ make a
  // mix-up between these keys visible.
  db::queries::Tag tag{7, "Factures", "factures", "#FF8800", std::nullopt, 12, 100, 200};
  g.push_back({"Tag without icon", to_json_text(tag),
               R"({"id":7,"name":"Factures","normalizedName":"factures","color":"#FF8800","icon":null,)"
               R"("itemCount":12,"createdAt":100,"updatedAt":200})"});
  // The first entry already holds its encoded text, so changing tag here does not affect it.
  tag.icon = TagIconName::ChartNoAxesColumnIncreasing;
  g.push_back({"Tag with the last icon", to_json_text(tag),
               R"({"id":7,"name":"Factures","normalizedName":"factures","color":"#FF8800",)"
               R"("icon":"chartNoAxesColumnIncreasing","itemCount":12,"createdAt":100,"updatedAt":200})"});
  g.push_back({"TagSummary with the first icon",
               to_json_text(db::queries::TagSummary{8, "Travail", "#00AA00", TagIconName::Tag}),
               R"({"id":8,"name":"Travail","color":"#00AA00","icon":"tag"})"});

  // The empty second member is the parent: a folder at the top level writes parentId as null. 4 is
  // the item count and 2 the child count.
  db::folders::VirtualFolder folder{5, std::nullopt, "Clients", "clients", "#123456", true, 4, 2, 300, 400};
  g.push_back({"VirtualFolder at the top level", to_json_text(folder),
               R"({"id":5,"parentId":null,"name":"Clients","normalizedName":"clients","color":"#123456",)"
               R"("isPinned":true,"itemCount":4,"childCount":2,"createdAt":300,"updatedAt":400})"});

  g.push_back({"LibraryItem with nothing optional", to_json_text(bare_folder()), kBareFolderJson});
  g.push_back({"ItemDetail", to_json_text(full_detail()), kFullDetailJson});
  g.push_back({"list of ItemDetail", to_json_text(std::vector<db::queries::ItemDetail>{full_detail()}),
               std::string("[") + kFullDetailJson + "]"});

  Settings settings;
  settings.theme = ThemePreference::Dark;
  settings.language = Language::En;
  // Five flags told apart by position alone: watchChanges false, rescanOnStartup true,
  // includeHiddenFiles true, includeSystemFiles false, followReparsePoints true. A new flag in the
  // middle would shift the ones after it.
  settings.indexing = {false, true, true, false, true};
  settings.behavior = {false, true};
  settings.updated_at = 1700000000;
  g.push_back({"Settings", to_json_text(settings),
               R"({"theme":"dark","language":"en","indexing":{"watchChanges":false,"rescanOnStartup":true,)"
               R"("includeHiddenFiles":true,"includeSystemFiles":false,"followReparsePoints":true},)"
               R"("behavior":{"openOnDoubleClick":false,"confirmBeforeRemove":true},"updatedAt":1700000000})"});

  // The largest 32-bit value must come out as 4294967295; passed through a signed 32-bit integer
  // it would turn into -1.
  g.push_back({"DatabaseStatus",
               to_json_text(db::DatabaseStatus{std::numeric_limits<std::uint32_t>::max(), db::Integrity::Recovered, true}),
               R"({"schemaVersion":4294967295,"integrity":"recovered","recoveredFromBackup":true})"});
  g.push_back({"LibraryStats", to_json_text(db::queries::LibraryStats{10, 4, 3, 2, 6}),
               R"({"totalItems":10,"untaggedItems":4,"favoriteItems":3,"missingItems":2,"totalTags":6})"});

  // A default result still writes its four keys, with null for the cursor that marks a following
  // page.
  g.push_back({"QueryItemsResult, empty page", to_json_text(db::queries::QueryItemsResult{}),
               std::string(R"({"items":[],"total":0,"nextCursor":null,"parsedSearch":)") + kEmptySearchJson + "}"});
  // total is 51 although the page holds one item: it is written from its own member and not from
  // the length of items.
  g.push_back({"QueryItemsResult, one page of more",
               to_json_text(db::queries::QueryItemsResult{{bare_folder()}, 51, "c2", {}}),
               std::string(R"({"items":[)") + kBareFolderJson + R"(],"total":51,"nextCursor":"c2","parsedSearch":)" +
                   kEmptySearchJson + "}"});

  g.push_back({"RemoveItemsResult", to_json_text(db::queries::RemoveItemsResult{2, 5}),
               R"({"removedItems":2,"removedAssociations":5})"});
  g.push_back({"DeleteTagResult", to_json_text(db::queries::DeleteTagResult{7, 12}),
               R"({"deletedTagId":7,"removedAssociations":12})"});
  // 3 requested, of which 2 changed and 1 did not. The three values differ, so each can be traced
  // to its key.
  g.push_back({"TagAssignmentResult", to_json_text(db::queries::TagAssignmentResult{3, 2, 1}),
               R"({"requestedItems":3,"changedAssociations":2,"unchangedAssociations":1})"});
  g.push_back({"FolderAssignmentResult", to_json_text(db::folders::FolderAssignmentResult{3, 1, 2}),
               R"({"requestedItems":3,"changedItems":1,"unchangedItems":2})"});
  // Counts are unsigned 64-bit: the largest must not wrap to a negative.
  g.push_back({"DeleteVirtualFolderResult",
               to_json_text(db::folders::DeleteVirtualFolderResult{std::numeric_limits<std::uint64_t>::max(), 0}),
               R"({"deletedFolders":18446744073709551615,"removedAssignments":0})"});
  g.push_back({"CancelScanResult", to_json_text(CancelScanResult{true}), R"({"cancellationRequested":true})"});

  files::OrganizationPlan plan{"/home/ana/Rangé",
                               {{9, "facture.pdf", "/d/facture.pdf", "/home/ana/Rangé/Factures/2024/facture.pdf",
                                 "Factures/2024"}},
                               1,
                               2,
                               {"/home/ana/Rangé/Factures/2024/facture.pdf"}};
  g.push_back({"OrganizationPlan with one move", to_json_text(plan),
               R"({"destinationPath":"/home/ana/Rangé","moves":[{"itemId":9,"itemName":"facture.pdf",)"
               R"("sourcePath":"/d/facture.pdf","destinationPath":"/home/ana/Rangé/Factures/2024/facture.pdf",)"
               R"("relativeFolder":"Factures/2024"}],"skippedFolders":1,"skippedUnavailable":2,)"
               R"("conflicts":["/home/ana/Rangé/Factures/2024/facture.pdf"]})"});
  // Empty lists are written as [] and zero counts as 0; no key is dropped for lack of content.
  g.push_back({"OrganizationPlan with nothing to do", to_json_text(files::OrganizationPlan{"/x", {}, 0, 0, {}}),
               R"({"destinationPath":"/x","moves":[],"skippedFolders":0,"skippedUnavailable":0,"conflicts":[]})"});
  g.push_back({"ExecuteOrganizationResult", to_json_text(files::ExecuteOrganizationResult{2, 1}),
               R"({"movedItems":2,"createdFolders":1})"});

  g.push_back({"ScanStarted", to_json_text(ScanStarted{"scan-7"}), R"({"scanId":"scan-7"})"});
  g.push_back({"CopyPathPayload", to_json_text(CopyPathPayload{"/d/facture.pdf"}), R"({"text":"/d/facture.pdf"})"});
  g.push_back({"RelinkItemResult", to_json_text(files::RelinkItemResult{full_detail(), false}),
               std::string(R"({"item":)") + kFullDetailJson + R"(,"identityMatched":false})"});
  // The slashes in the data URLs must stay unescaped, and each of the two items has a different
  // kind.
  g.push_back({"list of ItemVisualInfo",
               to_json_text(std::vector<files::ItemVisualInfo>{
                   {9, "data:image/png;base64,iVBORw0KGgo=", files::VisualKind::Thumbnail},
                   {10, "data:image/png;base64,AAAA", files::VisualKind::NativeIcon}}),
               R"([{"itemId":9,"dataUrl":"data:image/png;base64,iVBORw0KGgo=","kind":"thumbnail"},)"
               R"({"itemId":10,"dataUrl":"data:image/png;base64,AAAA","kind":"nativeIcon"}])"});
  return g;
}

TEST(OutputRecords, GoldenJson) {
  // EXPECT lets the loop go on after a mismatch, so one run reports every record that differs.
  for (const Golden& g : goldens()) EXPECT_EQ(g.actual, g.expected) << g.record;
}

// Paths come from the disk and need not be UTF-8; the answer must still be
// valid JSON, with U+FFFD in place of what cannot be represented.
TEST(OutputRecords, IllFormedUtf8IsReplacedNotRefused) {
  // The byte FF cannot occur in UTF-8. It is replaced by the three bytes EF BF BD, which encode
  // U+FFFD, and the text on both sides of it stays.
  EXPECT_EQ(to_json_text(db::queries::WatchRoot{"a\xff.txt", 1, 0, false, true}),
            "{\"id\":1,\"displayPath\":\"a\xEF\xBF\xBD.txt\",\"recursive\":false,\"enabled\":true,\"createdAt\":0}");

  // Lone continuation, cut sequence at the end, surrogate, overlong form.
  for (const std::string bad : {"x\x80y", "x\xE2\x82", "x\xED\xA0\x80y", "x\xC0\xAFy"}) {
    const std::string json = to_json_text(CopyPathPayload{bad});
    ASSERT_TRUE(is_valid_utf8(json)) << json;
    // The last argument turns exceptions off, so a parse error gives a discarded value that the
    // next line can report along with the text.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    const std::string text = parsed["text"].get<std::string>();
    // The good character before the bad bytes must survive. How many replacement characters follow
    // is left open; one is enough.
    EXPECT_EQ(text.front(), 'x') << json;
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos) << json;
  }
}

}  // namespace
}  // namespace korvane::ipc
