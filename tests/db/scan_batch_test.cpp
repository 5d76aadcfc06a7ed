#include "db/scan_batch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.h"
#include "support/library.h"
#include "support/library_rows.h"
#include "watcher/candidate_store.h"
#include "watcher/scan_engine.h"

namespace korvane::db::queries {
namespace {

using Kind = CandidateOutcomeKind;

// How a test file is identified: a native id (0 = none, use the fallback key).
struct Cand {
  std::string path;
  int native = 0;
  std::uint64_t size = 10;
  std::int64_t mtime_ms = 5000;
  EntryKind kind = EntryKind::File;
};

ScanCandidate make_candidate(const Cand& c, std::optional<std::int64_t> root = std::nullopt) {
  ScanCandidate out;
  out.entry.path = c.path;
  out.entry.name = c.path.substr(c.path.rfind('/') + 1);
  auto dot = out.entry.name.rfind('.');
  if (dot != std::string::npos && dot > 0 && dot + 1 < out.entry.name.size()) {
    out.entry.extension = out.entry.name.substr(dot + 1);
  }
  out.entry.size = c.size;
  out.entry.modified = c.mtime_ms;
  out.entry.kind = c.kind;
  out.normalized_path = c.path;
  out.parent_path = c.path.substr(0, c.path.rfind('/'));
  if (out.parent_path.empty()) out.parent_path = "/";
  if (c.native != 0) {
    std::array<std::uint8_t, 16> id{};
    id[15] = static_cast<std::uint8_t>(c.native);
    id[14] = static_cast<std::uint8_t>(c.native >> 8);
    out.identity = format_windows_identity(0x1a2b, id);
  } else {
    out.identity = fallback_identity(c.path, c.size, c.mtime_ms);
  }
  out.identity_source = IdentitySource::Native;
  out.watch_root_id = root;
  return out;
}

std::vector<ScanCandidate> make_batch(const std::vector<Cand>& cands) {
  std::vector<ScanCandidate> out;
  for (const Cand& c : cands) out.push_back(make_candidate(c));
  return out;
}

struct StoredItem {
  std::int64_t id = 0;
  std::optional<std::string> stable_key;
  std::string normalized_path;
  std::string identity_kind;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_seen_at;
  bool favorite = false;
  std::int64_t tags = 0;
  bool in_folder = false;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modified_at;
  std::optional<std::string> extension;
  std::string status;
  std::optional<std::int64_t> watch_root_id;
};

std::optional<StoredItem> stored(Connection& connection, std::int64_t id) {
  auto s = connection.prepare(
      "SELECT id, stable_key, normalized_path, identity_kind, added_at, last_seen_at, is_favorite, "
      "(SELECT COUNT(*) FROM item_tags WHERE item_id = items.id), "
      "EXISTS(SELECT 1 FROM item_virtual_folders WHERE item_id = items.id), size_bytes, modified_at, extension, "
      "status, watch_root_id FROM items WHERE id = ?1");
  EXPECT_TRUE(s.has_value());
  s->bind(1, id);
  if (!*s->step()) return std::nullopt;
  StoredItem out;
  out.id = *s->int64(0);
  out.stable_key = *s->optional_text(1);
  out.normalized_path = *s->text(2);
  out.identity_kind = *s->text(3);
  out.added_at = *s->int64(4);
  out.last_seen_at = *s->optional_int64(5);
  out.favorite = *s->boolean(6);
  out.tags = *s->int64(7);
  out.in_folder = *s->boolean(8);
  out.size = *s->optional_int64(9);
  out.modified_at = *s->optional_int64(10);
  out.extension = *s->optional_text(11);
  out.status = *s->text(12);
  out.watch_root_id = *s->optional_int64(13);
  return out;
}

std::int64_t item_count(Connection& connection) {
  auto s = connection.prepare("SELECT COUNT(*) FROM items");
  EXPECT_TRUE(s->step_row().has_value());
  return *s->int64(0);
}

// Every existing item gets one tag, a folder, the favourite mark and an old
// date added, so that a test sees whether a write kept or reset them.
void attach_links(testing::TempLibrary& library, const std::vector<std::int64_t>& ids) {
  library.exec(
      "INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) "
      "VALUES (1, 'Work', 'work', '#112233', NULL, 1, 1)");
  library.exec(
      "INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at) "
      "VALUES (1, NULL, 'Box', 'box', 1, 1)");
  for (std::int64_t id : ids) {
    const std::string n = std::to_string(id);
    library.exec("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (" + n + ", 1, 1)");
    library.exec("INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) VALUES (" + n + ", 1, 1)");
    library.exec("UPDATE items SET is_favorite = 1, added_at = 100, last_seen_at = 100 WHERE id = " + n);
  }
}

// An outcome's item: an item present before the batch (0...), one created by
// the batch (kNew), the same item as an earlier outcome (kSameAs + k), none.
constexpr int kNone = -1;
constexpr int kNew = 99;
constexpr int kSameAs = 100;

struct Expected {
  Kind kind;
  int item;
  std::uint64_t removed = 0;
};

// What became of an item present before the batch.
struct After {
  int before;
  std::string path;     // empty: the item is gone
  bool keeps_links;     // tags, folder, favourite and date added
  int key_of = kNone;   // whose stable key it holds: a batch candidate's, or its own (kNone)
};

struct DecisionCase {
  const char* name;
  std::vector<Cand> before;
  std::vector<Cand> batch;
  std::vector<Expected> outcomes;
  std::vector<After> after;
};

TEST(ScanBatch, DecisionTableOneRowPerCase) {
  const std::vector<DecisionCase> cases = {
      {"a new file is inserted", {}, {{"/r/a.txt", 1}}, {{Kind::Inserted, kNew}}, {}},
      {"a file scanned again unchanged keeps everything",
       {{"/r/a.txt", 1}}, {{"/r/a.txt", 1}}, {{Kind::Updated, 0}}, {{0, "/r/a.txt", true}}},
      {"a file changed in place keeps everything",
       {{"/r/a.txt", 1}}, {{"/r/a.txt", 1, 99, 9000}}, {{Kind::Updated, 0}}, {{0, "/r/a.txt", true}}},
      {"a renamed file is moved with its links",
       {{"/r/a.txt", 1}}, {{"/r/b.txt", 1}}, {{Kind::Moved, 0}}, {{0, "/r/b.txt", true}}},
      {"a file moved to another folder keeps its links",
       {{"/r/a.txt", 1}}, {{"/r/sub/a.txt", 1}}, {{Kind::Moved, 0}}, {{0, "/r/sub/a.txt", true}}},
      {"two files that exchanged their names are both parked and moved",
       {{"/r/a", 1}, {"/r/b", 2}}, {{"/r/b", 1}, {"/r/a", 2}},
       {{Kind::Moved, 0}, {Kind::Moved, 1}}, {{0, "/r/b", true}, {1, "/r/a", true}}},
      {"a chain of moves into each other's places",
       {{"/r/a", 1}, {"/r/b", 2}}, {{"/r/b", 1}, {"/r/c", 2}},
       {{Kind::Moved, 0}, {Kind::Moved, 1}}, {{0, "/r/b", true}, {1, "/r/c", true}}},
      {"another native file at a known path takes the old item's place and keeps its links",
       {{"/r/a.txt", 1}}, {{"/r/a.txt", 2}}, {{Kind::Replaced, 0}}, {{0, "/r/a.txt", true, 0}}},
      {"a fallback candidate at a native row refreshes only the location",
       {{"/r/a.txt", 1}}, {{"/r/a.txt", 0, 77}}, {{Kind::Updated, 0}}, {{0, "/r/a.txt", true}}},
      {"a fallback row upgraded in place when its volume starts reporting ids",
       {{"/r/a.txt", 0}}, {{"/r/a.txt", 3}}, {{Kind::Updated, 0}}, {{0, "/r/a.txt", true, 0}}},
      {"a fallback row met by a native file of another time is replaced, links kept",
       {{"/r/a.txt", 0}}, {{"/r/a.txt", 3, 10, 6000}}, {{Kind::Replaced, 0}}, {{0, "/r/a.txt", true, 0}}},
      {"a fallback file whose size changed is replaced, links kept",
       {{"/r/a.txt", 0}}, {{"/r/a.txt", 0, 11}}, {{Kind::Replaced, 0}}, {{0, "/r/a.txt", true, 0}}},
      // Both carry the same tag: the displaced item's link is the one dropped.
      {"a known file moved onto another item's path takes that item's place",
       {{"/r/a", 1}, {"/r/b", 2}}, {{"/r/b", 1}}, {{Kind::Moved, 0, 1}}, {{0, "/r/b", true}, {1, "", false}}},
      {"two names of one file: the first holds the item, the second writes nothing",
       {}, {{"/r/x", 5}, {"/r/y", 5}}, {{Kind::Inserted, kNew}, {Kind::Updated, kSameAs + 0}}, {}},
      {"two names of a known file: the item stays with the name that has it",
       {{"/r/y", 5}}, {{"/r/x", 5}, {"/r/y", 5}},
       {{Kind::Updated, 0}, {Kind::Updated, 0}}, {{0, "/r/y", true}}},
      {"two new names of a known file: the first takes the item",
       {{"/r/a", 5}}, {{"/r/x", 5}, {"/r/y", 5}},
       {{Kind::Moved, 0}, {Kind::Updated, 0}}, {{0, "/r/x", true}}},
      // jdupes -L, rdfind: a duplicate replaced by a link to the other copy.
      {"a path that became a second name keeps its own row",
       {{"/r/a", 5}, {"/r/b", 6}}, {{"/r/a", 5}, {"/r/b", 5}},
       {{Kind::Updated, 0}, {Kind::Updated, 1}}, {{0, "/r/a", true}, {1, "/r/b", true}}},
      {"an entry that is not a file or folder is ignored",
       {}, {{"/r/link", 1, 10, 5000, EntryKind::ReparsePointNotFollowed}}, {{Kind::Ignored, kNone}}, {}},
      // A save that keeps the old file as a backup: the new file has an
      // identity nothing knows, the backup the item's.
      {"a backup kept beside: the item stays with the new file, the backup is new",
       {{"/r/f", 1}}, {{"/r/f", 2}, {"/r/f~", 1}},
       {{Kind::Replaced, 0}, {Kind::Inserted, kNew}}, {{0, "/r/f", true, 0}}},
      {"a backup listed before the new file",
       {{"/r/f", 1}}, {{"/r/f.orig", 1}, {"/r/f", 2}},
       {{Kind::Inserted, kNew}, {Kind::Replaced, 0}}, {{0, "/r/f", true, 1}}},
      {"a backup over the item of an older backup",
       {{"/r/f", 1}, {"/r/f~", 3}}, {{"/r/f", 2}, {"/r/f~", 1}},
       {{Kind::Replaced, 0}, {Kind::Replaced, 1}}, {{0, "/r/f", true, 0}, {1, "/r/f~", true, 1}}},
      {"a rotation: each file moves one place on and a new one takes the first",
       {{"/r/log", 1}, {"/r/log.1", 2}}, {{"/r/log", 3}, {"/r/log.1", 1}, {"/r/log.2", 2}},
       {{Kind::Replaced, 0}, {Kind::Inserted, kNew}, {Kind::Moved, 1}}, {{0, "/r/log", true, 0}, {1, "/r/log.2", true}}},
      {"a known file taking the place another one leaves moves by identity",
       {{"/r/a", 1}, {"/r/b", 2}}, {{"/r/a", 2}, {"/r/c", 1}},
       {{Kind::Moved, 1}, {Kind::Moved, 0}}, {{0, "/r/c", true}, {1, "/r/a", true}}},
      {"a folder renamed aside and made again is not a backup",
       {{"/r/d", 1, 0, 5000, EntryKind::Folder}}, {{"/r/d", 2, 0, 5000, EntryKind::Folder}, {"/r/d~", 1, 0, 5000, EntryKind::Folder}},
       {{Kind::Inserted, kNew}, {Kind::Moved, 0}}, {{0, "/r/d~", true}}},
  };

  for (const DecisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    std::vector<std::int64_t> before_ids;
    if (!c.before.empty()) {
      auto seeded = apply_scan_batch(connection, make_batch(c.before));
      ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
      for (const auto& o : seeded->outcomes) before_ids.push_back(*o.item_id);
      attach_links(library, before_ids);
    }
    const std::vector<ScanCandidate> batch = make_batch(c.batch);
    const std::int64_t start = *now_unix_seconds();
    auto outcome = apply_scan_batch(connection, batch);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

    ASSERT_EQ(outcome->outcomes.size(), c.outcomes.size());
    std::array<std::uint64_t, 6> counts{};
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      const CandidateOutcome& got = outcome->outcomes[i];
      const Expected& want = c.outcomes[i];
      EXPECT_EQ(got.candidate_index, i);
      EXPECT_EQ(got.kind, want.kind) << "outcome " << i;
      EXPECT_EQ(got.removed_associations, want.removed) << "outcome " << i;
      ++counts[static_cast<std::size_t>(want.kind)];
      removed += want.removed;
      if (want.item == kNone) {
        EXPECT_FALSE(got.item_id.has_value());
      } else if (want.item == kNew) {
        ASSERT_TRUE(got.item_id.has_value());
        EXPECT_EQ(std::count(before_ids.begin(), before_ids.end(), *got.item_id), 0);
        auto item = stored(connection, *got.item_id);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->added_at, item->last_seen_at);
        EXPECT_GE(item->added_at, start);
        EXPECT_FALSE(item->favorite);
        EXPECT_EQ(item->status, "available");
      } else if (want.item >= kSameAs) {
        EXPECT_EQ(got.item_id, outcome->outcomes[want.item - kSameAs].item_id);
      } else {
        EXPECT_EQ(got.item_id, before_ids[want.item]) << "outcome " << i;
      }
      if (got.kind == Kind::Ignored) {
        EXPECT_EQ(got.rejection, EntryRejection::NotIndexable);
      } else {
        EXPECT_FALSE(got.rejection.has_value());
      }
    }
    EXPECT_EQ(outcome->inserted, counts[0]);
    EXPECT_EQ(outcome->updated, counts[1]);
    EXPECT_EQ(outcome->moved, counts[2]);
    EXPECT_EQ(outcome->replaced, counts[3]);
    EXPECT_EQ(outcome->ignored, counts[4]);
    EXPECT_EQ(outcome->rejected, counts[5]);
    EXPECT_EQ(outcome->removed_associations, removed);

    for (const After& a : c.after) {
      SCOPED_TRACE("item present before: " + std::to_string(a.before));
      auto item = stored(connection, before_ids[a.before]);
      if (a.path.empty()) {
        EXPECT_FALSE(item.has_value());
        continue;
      }
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->normalized_path, a.path);
      EXPECT_EQ(item->tags, a.keeps_links ? 1 : 0);
      EXPECT_EQ(item->in_folder, a.keeps_links);
      EXPECT_EQ(item->favorite, a.keeps_links);
      if (a.keeps_links) {
        EXPECT_EQ(item->added_at, 100);
      } else {
        EXPECT_GE(item->added_at, start);
      }
      EXPECT_GE(*item->last_seen_at, start);
      const std::string expected_key = a.key_of == kNone ? make_candidate(c.before[a.before]).identity.stable_key
                                                         : batch[a.key_of].identity.stable_key;
      EXPECT_EQ(item->stable_key, expected_key);
    }
    // A successful batch leaves nothing at a temporary path.
    auto parked = connection.prepare("SELECT COUNT(*) FROM items WHERE instr(normalized_path, char(0)) > 0");
    ASSERT_TRUE(parked->step_row().has_value());
    EXPECT_EQ(*parked->int64(0), 0);
  }
}

// A file moved aside by one batch is taken back by a new file at its old
// path in a later one, while it is missing or still where it went.
// A key read from the inode number alone, as on a volume that keeps no
// birth time and no generation (NTFS, FUSE): numbers come back for new files.
ScanCandidate with_inode_only_key(ScanCandidate candidate, std::uint8_t inode) {
  std::array<std::uint8_t, 16> id{};
  id[7] = inode;
  candidate.identity = format_windows_identity(0x1a2b, id);
  return candidate;
}

// A match by stable key that would take an item to another path: the entry
// must be of the item's kind, and an inode number alone is not enough.
TEST(ScanBatch, AMatchThatWouldMoveAnItemNeedsItsKindAndMoreThanAnInodeNumber) {
  struct Case {
    const char* name;
    Cand before;          // the item, missing from its path since
    Cand found;           // the entry found elsewhere with the same key
    bool inode_only;      // the key is the inode number alone
    bool rename_seen;     // the watcher reported before -> found
    bool moves;           // the item follows (else the entry is a new item)
  };
  const std::vector<Case> cases = {
      {"a new file given a freed inode number", {"/r/old.txt", 7}, {"/r/new.txt", 7, 99, 9000}, true, false, false},
      {"a file renamed while closed, same size and time", {"/r/a.txt", 7}, {"/r/b.txt", 7}, true, false, true},
      {"a folder renamed as the watcher saw, its time changed",
       {"/r/d", 7, 0, 5000, EntryKind::Folder}, {"/r/e", 7, 0, 9000, EntryKind::Folder}, true, true, true},
      {"a folder found with a freed number, rename unseen",
       {"/r/d", 7, 0, 5000, EntryKind::Folder}, {"/r/e", 7, 0, 9000, EntryKind::Folder}, true, false, false},
      {"a birth time that agrees is enough", {"/r/a.txt", 7}, {"/r/b.txt", 7, 99, 9000}, false, false, true},
      {"never onto an entry of another kind", {"/r/a.txt", 7}, {"/r/b", 7, 0, 5000, EntryKind::Folder}, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    auto prepare = [&](const Cand& cand) {
      ScanCandidate one = make_candidate(cand);
      if (cand.kind == EntryKind::Folder) one.entry.size.reset();
      return c.inode_only ? with_inode_only_key(std::move(one), 7) : one;
    };
    const std::vector<ScanCandidate> first{prepare(c.before)};
    ASSERT_TRUE(apply_scan_batch(connection, first).has_value());
    attach_links(library, {1});
    library.exec("UPDATE items SET status = 'missing' WHERE id = 1");

    const std::vector<ScanCandidate> batch{prepare(c.found)};
    ASSERT_EQ(batch[0].identity.stable_key, first[0].identity.stable_key);
    std::vector<SeenRename> renames;
    if (c.rename_seen) renames.push_back({c.before.path, c.found.path, c.found.path});
    BatchContext context;
    context.renames = renames;
    auto outcome = apply_scan_batch(connection, CandidateSpan(batch), context);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    auto item = stored(connection, 1);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->tags, 1);
    EXPECT_TRUE(item->favorite);
    if (c.moves) {
      EXPECT_EQ(outcome->outcomes[0].kind, Kind::Moved);
      EXPECT_EQ(item->normalized_path, c.found.path);
      EXPECT_EQ(item->status, "available");
    } else {
      EXPECT_EQ(outcome->outcomes[0].kind, Kind::Inserted);
      EXPECT_EQ(item->normalized_path, c.before.path);
      EXPECT_EQ(item->status, "missing");
      auto other = stored(connection, *outcome->outcomes[0].item_id);
      ASSERT_TRUE(other.has_value());
      EXPECT_EQ(other->tags, 0);
      EXPECT_FALSE(other->favorite);
    }
  }
}

TEST(ScanBatch, RecentMoveIsTakenBackByANewFileAtItsPath) {
  struct Case {
    const char* name;
    std::vector<Cand> second;  // the later batch
    const char* between;       // SQL run between the batches
    Kind kind;                 // outcome of the new file at /r/f
    bool taken;                // the item is back at /r/f
  };
  const std::vector<Case> cases = {
      {"moved aside, then a new file", {{"/r/f", 2}}, "", Kind::Replaced, true},
      {"the backup is still there", {{"/r/f", 2}, {"/r/f~", 1}}, "", Kind::Replaced, true},
      {"moved on, then missing", {{"/r/f", 2}},
       "UPDATE items SET status = 'missing', normalized_path = '/r/g', path = '/r/g'", Kind::Replaced, true},
      {"moved on since", {{"/r/f", 2}}, "UPDATE items SET normalized_path = '/r/g', path = '/r/g'",
       Kind::Inserted, false},
      {"a known file takes the path", {{"/r/f", 3}}, "", Kind::Moved, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    ASSERT_TRUE(apply_scan_batch(connection, make_batch({{"/r/f", 1}, {"/r/x", 3}})).has_value());
    const std::int64_t id = 1;
    attach_links(library, {id});
    auto first = apply_scan_batch(connection, make_batch({{"/r/f~", 1}}));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->moves, (std::vector<ItemMove>{{id, false, "/r/f", "/r/f~", "", "/r/f~"}}));
    if (*c.between != '\0') library.exec(std::string(c.between) + " WHERE id = " + std::to_string(id));

    const std::vector<ScanCandidate> batch = make_batch(c.second);
    auto second = apply_scan_batch(connection, CandidateSpan(batch), first->moves);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(second->outcomes[0].kind, c.kind);
    auto item = stored(connection, id);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->tags, 1);
    EXPECT_TRUE(item->favorite);
    EXPECT_EQ(item->normalized_path == "/r/f", c.taken);
    if (c.taken) {
      EXPECT_EQ(item->stable_key, batch[0].identity.stable_key);
      EXPECT_EQ(item->status, "available");
    }
    if (c.second.size() > 1) {
      EXPECT_EQ(second->outcomes[1].kind, Kind::Inserted);
      auto backup = stored(connection, *second->outcomes[1].item_id);
      ASSERT_TRUE(backup.has_value());
      EXPECT_EQ(backup->normalized_path, "/r/f~");
      EXPECT_EQ(backup->tags, 0);
    }
  }
}

std::set<std::int64_t> tags_of(testing::TempLibrary& library, std::int64_t id) {
  std::set<std::int64_t> out;
  auto s = library.connection().prepare("SELECT tag_id FROM item_tags WHERE item_id = ?1");
  s->bind(1, id);
  while (*s->step()) out.insert(*s->int64(0));
  return out;
}

std::optional<std::int64_t> folder_of(testing::TempLibrary& library, std::int64_t id) {
  auto s = library.connection().prepare("SELECT folder_id FROM item_virtual_folders WHERE item_id = ?1");
  s->bind(1, id);
  if (!*s->step()) return std::nullopt;
  return *s->int64(0);
}

// What one item carries: tags, favourite mark, virtual folder, date added.
struct Marks {
  std::set<std::int64_t> tags;
  bool favorite = false;
  std::optional<std::int64_t> folder;
  std::int64_t added_at = 0;
};

void put_marks(testing::TempLibrary& library, std::int64_t id, const Marks& marks) {
  const std::string n = std::to_string(id);
  for (std::int64_t tag : marks.tags) {
    library.exec("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (" + n + ", " + std::to_string(tag) + ", 1)");
  }
  if (marks.folder) {
    library.exec("INSERT INTO item_virtual_folders (item_id, folder_id, assigned_at) VALUES (" + n + ", " +
                 std::to_string(*marks.folder) + ", 1)");
  }
  library.exec("UPDATE items SET is_favorite = " + std::to_string(marks.favorite ? 1 : 0) +
               ", added_at = " + std::to_string(marks.added_at) + " WHERE id = " + n);
}

void make_tags_and_folders(testing::TempLibrary& library) {
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    library.exec("INSERT INTO tags (id, name, normalized_name, color, icon, created_at, updated_at) VALUES (" + n +
                 ", 'T" + n + "', 't" + n + "', '#112233', NULL, 1, 1)");
    library.exec("INSERT INTO virtual_folders (id, parent_id, name, normalized_name, created_at, updated_at) VALUES (" +
                 n + ", NULL, 'F" + n + "', 'f" + n + "', 1, 1)");
  }
}

// A file that takes another item's path (a temporary file renamed over the
// original, a file moved onto another): the displaced item's row goes, and
// what the user attached to it moves to the item that now holds the path.
TEST(ScanBatch, AnItemDisplacedFromItsPathHandsItsMarksToTheOneTakingIt) {
  struct Case {
    const char* name;
    Marks arriving;   // the item found by key, coming from /r/.doc.tmp
    Marks displaced;  // the item at /r/doc
    Marks after;
    std::uint64_t removed;
  };
  const std::vector<Case> cases = {
      {"a temporary file with nothing of its own", {{}, false, {}, 500}, {{1, 2}, true, 1, 100},
       {{1, 2}, true, 1, 100}, 0},
      {"both classified: a union, the arriving item's folder and the earlier date",
       {{2, 3}, false, 2, 100}, {{1, 2}, true, 1, 300}, {{1, 2, 3}, true, 2, 100}, 1},
      {"only the arriving item classified", {{3}, true, 2, 300}, {{}, false, {}, 100}, {{3}, true, 2, 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    make_tags_and_folders(library);
    auto seeded = apply_scan_batch(connection, make_batch({{"/r/.doc.tmp", 1}, {"/r/doc", 2}}));
    ASSERT_TRUE(seeded.has_value());
    const std::int64_t arriving = *seeded->outcomes[0].item_id;
    const std::int64_t displaced = *seeded->outcomes[1].item_id;
    put_marks(library, arriving, c.arriving);
    put_marks(library, displaced, c.displaced);

    auto outcome = apply_scan_batch(connection, make_batch({{"/r/doc", 1}}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->outcomes[0].kind, Kind::Moved);
    EXPECT_EQ(outcome->outcomes[0].item_id, arriving);
    EXPECT_EQ(outcome->removed_associations, c.removed);
    EXPECT_FALSE(stored(connection, displaced).has_value());
    auto item = stored(connection, arriving);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->normalized_path, "/r/doc");
    EXPECT_EQ(tags_of(library, arriving), c.after.tags);
    EXPECT_EQ(item->favorite, c.after.favorite);
    EXPECT_EQ(folder_of(library, arriving), c.after.folder);
    EXPECT_EQ(item->added_at, c.after.added_at);
  }
}

struct Row {
  std::string path;
  std::string parent_path;
  std::string normalized_path;
  std::optional<std::int64_t> watch_root_id;
  std::string status;
};

Row row_of(Connection& connection, std::int64_t id) {
  auto s = connection.prepare("SELECT path, parent_path, normalized_path, watch_root_id, status FROM items WHERE id = ?1");
  s->bind(1, id);
  if (!*s->step()) return {};
  return {*s->text(0), *s->text(1), *s->text(2), *s->optional_int64(3), *s->text(4)};
}

// A folder's rows below it follow the folder when it moves: one prefix
// rewrite, ids and attachments kept, the root of the new place (the deepest
// enabled one); a row already at a destination path is merged into the one
// arriving there, and look-alike names beside the folder stay where they are.
TEST(ScanBatch, AMovedFolderTakesItsSubtreeAlong) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  make_tags_and_folders(library);
  for (auto [id, path, enabled] : {std::tuple{1, "/r", 1}, {2, "/q", 1}, {3, "/q/d/s", 1}, {4, "/q/d/off", 0}}) {
    library.exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) VALUES (" +
                 std::to_string(id) + ", '" + path + "', '" + path + "', 1, " + std::to_string(enabled) + ", 1)");
  }
  const Cand folder{"/r/d", 1, 0, 5000, EntryKind::Folder};
  std::vector<ScanCandidate> seed;
  for (const Cand& c : std::vector<Cand>{folder,
                                         {"/r/d/a", 2},
                                         {"/r/d/s", 3, 0, 5000, EntryKind::Folder},
                                         {"/r/d/s/b", 4},
                                         {"/r/d/off/c", 5},
                                         {"/r/dx/c", 6},
                                         {"/r/d.txt", 7},
                                         {"/q/d/a", 8}}) {
    seed.push_back(make_candidate(c, c.path.starts_with("/q") ? 2 : 1));
  }
  auto seeded = apply_scan_batch(connection, seed);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  std::vector<std::int64_t> ids;
  for (const auto& o : seeded->outcomes) ids.push_back(*o.item_id);
  put_marks(library, ids[1], {{1}, true, 1, 100});
  put_marks(library, ids[7], {{1, 2}, false, 2, 50});  // a stale row where /r/d/a is going
  library.exec("UPDATE items SET status = 'missing' WHERE id = " + std::to_string(ids[7]));

  ScanCandidate moved = make_candidate({"/q/d", 1, 0, 5000, EntryKind::Folder}, 2);
  auto outcome = apply_scan_batch(connection, std::span(&moved, 1));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->outcomes[0].kind, Kind::Moved);
  EXPECT_EQ(outcome->removed_associations, 1u);  // the stale row's tag 1, which /r/d/a had

  struct Want {
    std::size_t seed;
    Row row;
  };
  const std::vector<Want> wants = {
      {0, {"/q/d", "/q", "/q/d", 2, "available"}},
      {1, {"/q/d/a", "/q/d", "/q/d/a", 2, "available"}},
      {2, {"/q/d/s", "/q/d", "/q/d/s", 3, "available"}},
      {3, {"/q/d/s/b", "/q/d/s", "/q/d/s/b", 3, "available"}},
      {4, {"/q/d/off/c", "/q/d/off", "/q/d/off/c", 2, "available"}},  // a disabled root owns nothing
      {5, {"/r/dx/c", "/r/dx", "/r/dx/c", 1, "available"}},
      {6, {"/r/d.txt", "/r", "/r/d.txt", 1, "available"}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.row.path);
    const Row got = row_of(connection, ids[w.seed]);
    EXPECT_EQ(got.path, w.row.path);
    EXPECT_EQ(got.parent_path, w.row.parent_path);
    EXPECT_EQ(got.normalized_path, w.row.normalized_path);
    EXPECT_EQ(got.watch_root_id, w.row.watch_root_id);
    EXPECT_EQ(got.status, w.row.status);
  }
  EXPECT_FALSE(stored(connection, ids[7]).has_value());
  EXPECT_EQ(tags_of(library, ids[1]), (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(folder_of(library, ids[1]), 1);
  EXPECT_EQ(stored(connection, ids[1])->added_at, 50);
  EXPECT_TRUE(stored(connection, ids[1])->favorite);
}

// A non-recursive root the moved folder now holds takes only its direct
// children; what lies deeper, and its own folder, stay with the roots above.
TEST(ScanBatch, AMovedFolderGivesANonRecursiveRootOnlyItsDirectChildren) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  library.exec(
      "INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) VALUES "
      "(1, '/r', '/r', 1, 1, 1), (2, '/q', '/q', 1, 1, 1), (3, '/q/d/n', '/q/d/n', 0, 1, 1)");
  std::vector<ScanCandidate> seed;
  for (const Cand& c : std::vector<Cand>{{"/r/d", 1, 0, 5000, EntryKind::Folder},
                                         {"/r/d/n", 2, 0, 5000, EntryKind::Folder},
                                         {"/r/d/n/a", 3},
                                         {"/r/d/n/s", 4, 0, 5000, EntryKind::Folder},
                                         {"/r/d/n/s/b", 5}}) {
    seed.push_back(make_candidate(c, 1));
  }
  auto seeded = apply_scan_batch(connection, seed);
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message;

  ScanCandidate moved = make_candidate({"/q/d", 1, 0, 5000, EntryKind::Folder}, 2);
  auto outcome = apply_scan_batch(connection, std::span(&moved, 1));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->outcomes[0].kind, Kind::Moved);
  const std::vector<std::pair<std::string, std::int64_t>> wants = {
      {"/q/d", 2}, {"/q/d/n", 2}, {"/q/d/n/a", 3}, {"/q/d/n/s", 3}, {"/q/d/n/s/b", 2}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(wants[i].first);
    const Row got = row_of(connection, *seeded->outcomes[i].item_id);
    EXPECT_EQ(got.normalized_path, wants[i].first);
    EXPECT_EQ(got.watch_root_id, wants[i].second);
  }
}

// A folder moved into a non-recursive root's folder is that root's, its
// subtree is not: each row below takes the root that covers it there, or none.
TEST(ScanBatch, AFolderMovedIntoANonRecursiveRootsFolderLeavesItsSubtreeToTheRootsAbove) {
  struct Case {
    const char* name;
    const char* roots;  // rows of watch_roots; root 1 is /r, recursive
    std::string to;     // where the folder goes, a direct child of non-recursive root 3
    std::optional<std::int64_t> below;  // the root of every row below it
  };
  const std::vector<Case> cases = {
      {"no root above", "(3, '/n', '/n', 0, 1, 1)", "/n/d", std::nullopt},
      {"inside a recursive root", "(2, '/t', '/t', 1, 1, 1), (3, '/t/n', '/t/n', 0, 1, 1)", "/t/n/d", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    library.exec(std::string("INSERT INTO watch_roots (id, path, normalized_path, recursive, enabled, created_at) "
                             "VALUES (1, '/r', '/r', 1, 1, 1), ") + c.roots);
    std::vector<ScanCandidate> seed;
    for (const Cand& cand : std::vector<Cand>{{"/r/d", 1, 0, 5000, EntryKind::Folder},
                                              {"/r/d/a", 2},
                                              {"/r/d/s", 3, 0, 5000, EntryKind::Folder},
                                              {"/r/d/s/b", 4}}) {
      seed.push_back(make_candidate(cand, 1));
    }
    auto seeded = apply_scan_batch(connection, seed);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().message;

    ScanCandidate moved = make_candidate({c.to, 1, 0, 5000, EntryKind::Folder}, 3);
    auto outcome = apply_scan_batch(connection, std::span(&moved, 1));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->outcomes[0].kind, Kind::Moved);
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> wants = {
        {c.to, 3}, {c.to + "/a", c.below}, {c.to + "/s", c.below}, {c.to + "/s/b", c.below}};
    for (std::size_t i = 0; i < wants.size(); ++i) {
      SCOPED_TRACE(wants[i].first);
      const Row got = row_of(connection, *seeded->outcomes[i].item_id);
      EXPECT_EQ(got.normalized_path, wants[i].first);
      EXPECT_EQ(got.watch_root_id, wants[i].second);
    }
  }
}

// Folders that exchanged their names, and a folder whose old place got a new
// folder and file at once: every subtree ends below its own folder.
TEST(ScanBatch, SubtreesOfFoldersMovedInOneBatchStayWithTheirFolders) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  auto folder = [](const char* path, int native) { return Cand{path, native, 0, 5000, EntryKind::Folder}; };
  auto seeded = apply_scan_batch(
      connection, make_batch({folder("/r/x", 1), {"/r/x/f", 2}, folder("/r/y", 3), {"/r/y/g", 4}, folder("/r/a", 5),
                              {"/r/a/old", 6}, folder("/r/a/in", 7), {"/r/a/in/deep", 8}}));
  ASSERT_TRUE(seeded.has_value());
  std::vector<std::int64_t> ids;
  for (const auto& o : seeded->outcomes) ids.push_back(*o.item_id);

  // One folder moving, a new folder and file at its old place.
  auto outcome = apply_scan_batch(connection, make_batch({folder("/r/a", 9), {"/r/a/old", 10}, folder("/r/b", 5)}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->outcomes[0].kind, Kind::Inserted);
  EXPECT_EQ(outcome->outcomes[1].kind, Kind::Inserted);
  // Two folders exchanging names.
  outcome = apply_scan_batch(connection, make_batch({folder("/r/x", 3), folder("/r/y", 1)}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const std::vector<std::pair<std::size_t, std::string>> wants = {
      {1, "/r/y/f"}, {3, "/r/x/g"}, {4, "/r/b"}, {5, "/r/b/old"}, {6, "/r/b/in"}, {7, "/r/b/in/deep"}};
  for (const auto& [seed, path] : wants) EXPECT_EQ(row_of(connection, ids[seed]).normalized_path, path);
  auto parked = connection.prepare("SELECT COUNT(*) FROM items WHERE instr(normalized_path, char(0)) > 0");
  ASSERT_TRUE(parked->step_row().has_value());
  EXPECT_EQ(*parked->int64(0), 0);
}

TEST(ScanBatch, ChangedMetadataReachesTheRow) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  auto first = apply_scan_batch(connection, make_batch({{"/r/Report.PDF", 1, 10, 5000}}));
  ASSERT_TRUE(first.has_value());
  const std::int64_t id = *first->outcomes[0].item_id;
  auto item = stored(connection, id);
  EXPECT_EQ(item->extension, "pdf");
  EXPECT_EQ(item->modified_at, 5);

  // The rescan must not take a changed row for an unchanged one.
  auto second = apply_scan_batch(connection, make_batch({{"/r/Report.PDF", 1, 4096, -1}}));
  ASSERT_TRUE(second.has_value());
  item = stored(connection, id);
  EXPECT_EQ(item->size, 4096);
  EXPECT_EQ(item->modified_at, -1);  // floor of -1 ms

  ScanCandidate moved_root = make_candidate({"/r/Report.PDF", 1, 4096, -1});
  library.exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, created_at) VALUES (7, '/r', '/r', 1, 1)");
  moved_root.watch_root_id = 7;
  ASSERT_TRUE(apply_scan_batch(connection, std::span(&moved_root, 1)).has_value());
  EXPECT_EQ(stored(connection, id)->watch_root_id, 7);
}

// A modification time that changes while the size stays: the row holds the
// new time in whole seconds, floored (computed here from the milliseconds,
// not by the writer), whatever identity the file has, and stays the same
// item. A fallback identity is made of the metadata, so its key changes too.
TEST(ScanBatch, ATimeOnlyChangeReachesTheRow) {
  struct Case {
    const char* label;
    int native;  // 0: a fallback identity
    std::int64_t before_ms, after_ms;
    std::int64_t want_seconds;
  };
  const Case cases[] = {
      {"native, later", 1, 5000, 1'800'000'123'456, 1'800'000'123},
      {"native, earlier", 1, 1'800'000'123'456, 999, 0},
      {"native, before 1970", 1, 5000, -1500, -2},
      {"fallback, later", 0, 5000, 1'800'000'123'456, 1'800'000'123},
      {"fallback, same second", 0, 5000, 5999, 5},
      {"fallback, before 1970", 0, 5000, -1500, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    auto first = apply_scan_batch(connection, make_batch({{"/r/notes.txt", c.native, 12, c.before_ms}}));
    ASSERT_TRUE(first.has_value());
    const std::int64_t id = *first->outcomes[0].item_id;
    auto again = apply_scan_batch(connection, make_batch({{"/r/notes.txt", c.native, 12, c.after_ms}}));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM items"), 1);
    auto item = stored(connection, id);
    ASSERT_TRUE(item.has_value()) << "the same item";
    EXPECT_EQ(item->modified_at, c.want_seconds);
    EXPECT_EQ(item->size, 12);
  }
}

TEST(ScanBatch, CandidateNotAvailableKeepsLastSeen) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  auto first = apply_scan_batch(connection, make_batch({{"/r/a", 1}}));
  const std::int64_t id = *first->outcomes[0].item_id;
  library.exec("UPDATE items SET last_seen_at = 42");
  ScanCandidate c = make_candidate({"/r/a", 1});
  c.status = ItemStatus::Missing;
  ASSERT_TRUE(apply_scan_batch(connection, std::span(&c, 1)).has_value());
  EXPECT_EQ(stored(connection, id)->last_seen_at, 42);
  EXPECT_EQ(stored(connection, id)->status, "missing");

  c.status = ItemStatus::Available;
  ASSERT_TRUE(apply_scan_batch(connection, std::span(&c, 1)).has_value());
  EXPECT_GT(*stored(connection, id)->last_seen_at, 42);
}

TEST(ScanBatch, InvalidCandidatesAreReportedAndTheOthersWritten) {
  struct Case {
    const char* name;
    void (*spoil)(ScanCandidate&);
    EntryRejection rejection;
  };
  const std::vector<Case> cases = {
      {"special entry", [](ScanCandidate& c) { c.entry.kind = EntryKind::Special; }, EntryRejection::NotIndexable},
      {"empty path", [](ScanCandidate& c) { c.entry.path.clear(); }, EntryRejection::EmptyPath},
      {"empty normalized path", [](ScanCandidate& c) { c.normalized_path.clear(); }, EntryRejection::EmptyNormalizedPath},
      {"NUL in name", [](ScanCandidate& c) { c.entry.name += '\0'; }, EntryRejection::NulByte},
      {"NUL in parent", [](ScanCandidate& c) { c.parent_path += '\0'; }, EntryRejection::NulByte},
      {"NUL in extension", [](ScanCandidate& c) { c.entry.extension = std::string("p\0f", 3); }, EntryRejection::NulByte},
      {"empty name", [](ScanCandidate& c) { c.entry.name.clear(); }, EntryRejection::EmptyName},
      {"empty identity", [](ScanCandidate& c) { c.identity.stable_key.clear(); }, EntryRejection::EmptyIdentity},
      {"native without file id", [](ScanCandidate& c) { c.identity.file_id.reset(); },
       EntryRejection::IncompleteNativeIdentity},
      {"native with empty volume id", [](ScanCandidate& c) { c.identity.volume_id = ""; },
       EntryRejection::IncompleteNativeIdentity},
      {"size beyond SQLite", [](ScanCandidate& c) { c.entry.size = std::uint64_t{1} << 63; },
       EntryRejection::SizeTooLarge},
      {"root id zero", [](ScanCandidate& c) { c.watch_root_id = 0; }, EntryRejection::InvalidRootId},
      {"root deleted meanwhile", [](ScanCandidate& c) { c.watch_root_id = 404; }, EntryRejection::RootMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    std::vector<ScanCandidate> batch = make_batch({{"/r/good", 1}, {"/r/bad.pdf", 2}});
    c.spoil(batch[1]);
    auto outcome = apply_scan_batch(library.connection(), batch);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const CandidateOutcome& bad = outcome->outcomes[1];
    EXPECT_EQ(bad.rejection, c.rejection);
    EXPECT_EQ(bad.kind, c.rejection == EntryRejection::NotIndexable ? Kind::Ignored : Kind::Rejected);
    EXPECT_FALSE(bad.item_id.has_value());
    EXPECT_EQ(outcome->outcomes[0].kind, Kind::Inserted);
    EXPECT_EQ(item_count(library.connection()), 1);
  }
  EXPECT_EQ(rejection_message(EntryRejection::RootMissing), "La racine surveillée n’existe plus.");
  EXPECT_EQ(rejection_message(EntryRejection::NotIndexable), "Ce type d’entrée n’est pas indexable.");
}

TEST(ScanBatch, TwoCandidatesForOnePathFailTheWholeBatch) {
  testing::TempLibrary library;
  auto outcome = apply_scan_batch(library.connection(), make_batch({{"/r/a", 1}, {"/r/b", 2}, {"/r/a", 3}}));
  ASSERT_FALSE(outcome.has_value());
  const AppError& error = outcome.error();
  EXPECT_EQ(error.code, ErrorCode::ValidationFailed);
  EXPECT_TRUE(error.recoverable);
  EXPECT_EQ(error.message, kDuplicatePathInBatchMessage);
  EXPECT_EQ(*error.detail("field"), DetailValue(std::string("candidates")));
  EXPECT_EQ(*error.detail("candidateIndex"), DetailValue(std::uint64_t{2}));
  EXPECT_EQ(*error.detail("conflictingCandidateIndex"), DetailValue(std::uint64_t{0}));
  EXPECT_EQ(item_count(library.connection()), 0);
}

TEST(ScanBatch, AFailureLateInTheBatchUndoesTheEarlierWrites) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  auto seeded = apply_scan_batch(connection, make_batch({{"/r/damaged", 1}, {"/r/moving", 2}}));
  ASSERT_TRUE(seeded.has_value());
  // A row whose identity kind is outside its set (the CHECK bypassed, as a
  // damaged file could hold it).
  library.exec("PRAGMA ignore_check_constraints = ON");
  library.exec("UPDATE items SET identity_kind = 'other' WHERE normalized_path = '/r/damaged'");
  library.exec("PRAGMA ignore_check_constraints = OFF");

  auto outcome = apply_scan_batch(connection, make_batch({{"/r/new", 3}, {"/r/moved", 2}, {"/r/damaged", 9}}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, ErrorCode::DatabaseCorrupt);
  EXPECT_FALSE(outcome.error().recoverable);
  EXPECT_EQ(item_count(connection), 2);
  auto moving = stored(connection, *seeded->outcomes[1].item_id);
  EXPECT_EQ(moving->normalized_path, "/r/moving");  // neither moved nor left parked
}

TEST(ScanBatch, TextsThatNeedEscapingAreStillFound) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  const auto batch = make_batch({{"/r/quote \" back \\ tab \t nl \n \u00e9\u4e2d.txt", 0}, {"/r/[1,2]", 2}});
  ASSERT_TRUE(apply_scan_batch(connection, batch).has_value());
  auto again = apply_scan_batch(connection, batch);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->updated, 2u);
  EXPECT_EQ(item_count(connection), 2);
}

TEST(ScanBatch, ARescanLargerThanOneLookupRoundRecognisesEveryFile) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  std::vector<Cand> cands;
  for (int i = 0; i < 5000; ++i) cands.push_back({"/r/f" + std::to_string(i), i + 1});
  const auto batch = make_batch(cands);
  auto first = apply_scan_batch(connection, batch);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->inserted, 5000u);
  auto again = apply_scan_batch(connection, batch);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->updated, 5000u);
  for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(again->outcomes[i].item_id, first->outcomes[i].item_id);
}

// New files are written many rows to a statement; each still gets the row
// holding its own path, with ids in input order as one row at a time gives
// them, among candidates that meet rows, are refused or share a key.
TEST(ScanBatch, NewFilesAmongOtherCandidatesGetTheirOwnRowsInInputOrder) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  auto seeded = apply_scan_batch(connection, make_batch({{"/r/kept", 1}, {"/r/moving", 2}}));
  ASSERT_TRUE(seeded.has_value());
  std::vector<Cand> cands;
  for (int i = 0; i < 600; ++i) {  // a run of new files longer than a group after the others
    if (i == 70) cands.push_back({"/r/kept", 1});
    if (i == 140) cands.push_back({"/r/moved", 2});
    if (i == 150) cands.push_back({"/r/one name", 999});
    if (i == 151) cands.push_back({"/r/other name", 999});
    if (i == 200) cands.push_back({"/r/link", 998, 10, 5000, EntryKind::ReparsePointNotFollowed});
    cands.push_back({"/r/new/" + std::to_string(i) + ".TXT", 1000 + i});
  }
  std::vector<ScanCandidate> batch = make_batch(cands);
  batch[10].entry.name.clear();  // refused

  auto outcome = apply_scan_batch(connection, batch);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_EQ(outcome->outcomes.size(), batch.size());
  EXPECT_EQ(outcome->inserted, 600u);  // 599 new files and the first name
  EXPECT_EQ(outcome->updated, 2u);     // a seeded file, and the second name
  EXPECT_EQ(outcome->moved, 1u);
  EXPECT_EQ(outcome->rejected, 1u);
  EXPECT_EQ(outcome->ignored, 1u);
  std::int64_t last = *seeded->outcomes[1].item_id;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const CandidateOutcome& one = outcome->outcomes[i];
    EXPECT_EQ(one.candidate_index, i);
    if (one.kind != Kind::Inserted) continue;
    EXPECT_GT(*one.item_id, last) << i;
    last = *one.item_id;
    auto row = stored(connection, *one.item_id);
    ASSERT_TRUE(row.has_value()) << i;
    if (!batch[i].normalized_path.starts_with("/r/new/")) continue;  // the first name
    EXPECT_EQ(row->normalized_path, batch[i].normalized_path);
    EXPECT_EQ(row->stable_key, batch[i].identity.stable_key);
    EXPECT_EQ(row->extension, "txt");
  }
  EXPECT_EQ(item_count(connection), 602);
  auto found = connection.prepare("SELECT COUNT(*) FROM item_search WHERE item_search MATCH '\"/r/new/\"'");
  ASSERT_TRUE(found.has_value() && found->step_row().has_value());
  EXPECT_EQ(*found->int64(0), 599);
}

TEST(ScanBatch, AnEmptyBatchThroughTheStateOpensNoTransaction) {
  testing::TempLibrary library;
  // Another connection holds the write lock: a BEGIN IMMEDIATE would wait.
  auto other = Connection::open(library.db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").has_value());
  auto outcome = watcher::apply_scan_batch(library.state(), std::span<const ScanCandidate>{});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, BatchOutcome{});
  ASSERT_TRUE(other->exec("ROLLBACK").has_value());

  // And a batch through the state lands like one on the connection.
  auto written = watcher::apply_scan_batch(library.state(), make_batch({{"/r/a", 1}}));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->inserted, 1u);
}

// Every column the writer sets but the times, one line per row.
std::string rows_without_times(Connection& connection) {
  auto s = connection.prepare(
      "SELECT coalesce(group_concat(line, char(10)), '') FROM (SELECT id || '|' || quote(stable_key) || '|' || "
      "quote(volume_id) || '|' || quote(file_id) || '|' || path || '|' || normalized_path || '|' || "
      "quote(parent_path) || '|' || name || '|' || quote(extension) || '|' || item_kind || '|' || identity_kind || "
      "'|' || quote(size_bytes) || '|' || quote(modified_at) || '|' || status || '|' || quote(watch_root_id) || "
      "'|' || is_favorite AS line FROM items ORDER BY id)");
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s->step_row().has_value());
  return *s->text(0);
}

watcher::CandidateStore store_of(const std::vector<ScanCandidate>& candidates) {
  watcher::CandidateStore store;
  for (const ScanCandidate& c : candidates) store.push_back(c);
  return store;
}

// The store is what a scan hands the writer; the records are the reference.
TEST(ScanBatch, CandidatesReadFromAStoreAreWrittenAsTheRecordsAre) {
  auto folder = [](const char* path, int native) { return Cand{path, native, 0, 5000, EntryKind::Folder}; };
  const std::vector<ScanCandidate> seed = make_batch({folder("/r/d", 1), {"/r/d/a.txt", 2}, folder("/r/d/s", 3),
                                                      {"/r/d/s/b.PDF", 4}, {"/r/x.txt", 5}, {"/r/one", 6},
                                                      {"/r/two", 7}, {"/r/fb", 0}});
  std::vector<ScanCandidate> next = make_batch({folder("/r/e", 1), {"/r/x.txt", 9}, {"/r/one", 7}, {"/r/two", 6},
                                                {"/r/new.Md", 10}, {"/r/fb", 12}, {"/r/bad", 13},
                                                {"/r/link", 14, 10, 5000, EntryKind::ReparsePointNotFollowed}});
  next[6].entry.name.clear();

  testing::TempLibrary from_records;
  testing::TempLibrary from_store;
  for (testing::TempLibrary* library : {&from_records, &from_store}) {
    ASSERT_TRUE(apply_scan_batch(library->connection(), seed).has_value());
  }
  auto want = apply_scan_batch(from_records.connection(), next);
  auto got = apply_scan_batch(from_store.connection(), store_of(next));
  ASSERT_TRUE(want.has_value()) << want.error().message;
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(want->moved, 3u);
  EXPECT_EQ(want->rejected, 1u);
  EXPECT_EQ(rows_without_times(from_store.connection()), rows_without_times(from_records.connection()));
}

// A generated tree as a scan sees it: entries by path.
struct TreeEntry {
  int native = 0;  // 0: fallback identity
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 10;
  std::int64_t mtime_ms = 5000;
};
using Tree = std::map<std::string, TreeEntry>;

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Moves an entry and, for a folder, everything below it; false when the
// place is taken or lies inside what moves.
bool move_entry(Tree& tree, const std::string& from, const std::string& to) {
  if (tree.contains(to) || !tree.contains(from) || to == from || below(to, from)) return false;
  Tree moved;
  for (auto it = tree.begin(); it != tree.end();) {
    if (it->first == from || below(it->first, from)) {
      moved.emplace(to + it->first.substr(from.size()), it->second);
      it = tree.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [path, entry] : moved) {
    if (tree.contains(path)) return false;
    tree.emplace(path, entry);
  }
  return true;
}

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// The rescan's changes, each kind several times: new, modified, moved,
// renamed, deleted and replaced files, files moved over others; renamed, moved and deleted folders
// (subtrees along), a folder made again where one left with a file brought
// back, names exchanged; everything else unchanged.
Tree changed_tree(Tree tree, std::mt19937& rng, int& next_id) {
  auto pick = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto folders = [&] {
    std::vector<std::string> out;
    for (const auto& [path, entry] : tree) {
      if (entry.kind == EntryKind::Folder) out.push_back(path);
    }
    return out;
  };
  std::vector<std::string> files;
  for (const auto& [path, entry] : tree) {
    if (entry.kind == EntryKind::File) files.push_back(path);
  }
  for (const std::string& path : files) {
    if (!tree.contains(path)) continue;
    const int roll = static_cast<int>(rng() % 100);
    const auto places = folders();
    if (roll < 5) {
      tree[path].size += 1;
      tree[path].mtime_ms += 7000;
    } else if (roll < 10) {
      (void)move_entry(tree, path, places[rng() % places.size()] + "/m" + std::to_string(next_id++));
    } else if (roll < 15) {
      // Half of them with a new file in their place (a save that kept the
      // old file as a backup).
      if (move_entry(tree, path, parent_of(path) + "/ren" + std::to_string(next_id++)) && rng() % 2 == 0) {
        tree[path] = TreeEntry{next_id++, EntryKind::File};
      }
    } else if (roll < 20) {
      tree.erase(path);
    } else if (roll < 25) {
      tree[path].native = tree[path].native == 0 ? 0 : next_id++;
      if (tree[path].native == 0) tree[path].size += 3;  // a fallback key follows the metadata
    } else if (roll < 30) {
      // Moved over another file, which is gone.
      const std::string target = files[rng() % files.size()];
      if (target == path || !tree.contains(target)) continue;
      tree.erase(target);
      (void)move_entry(tree, path, target);
    }
  }
  for (int k = 0; k < 6; ++k) {
    const auto places = folders();
    tree["" + places[rng() % places.size()] + "/new" + std::to_string(next_id)] = TreeEntry{next_id, EntryKind::File};
    ++next_id;
  }
  for (int k = 0; k < 3; ++k) {
    auto places = folders();
    places.erase(places.begin());  // the root stays
    if (places.empty()) break;
    const std::string folder = places[rng() % places.size()];
    const int roll = static_cast<int>(rng() % 4);
    if (roll == 0) {
      (void)move_entry(tree, folder, parent_of(folder) + "/dir" + std::to_string(next_id++));
    } else if (roll == 1) {
      const auto all = folders();
      (void)move_entry(tree, folder, all[rng() % all.size()] + "/into" + std::to_string(next_id++));
    } else if (roll == 2) {
      for (auto it = tree.begin(); it != tree.end();) {
        it = it->first == folder || below(it->first, folder) ? tree.erase(it) : std::next(it);
      }
    } else {
      // Renamed, a new folder of the old name, one of its files moved back.
      const std::string renamed = parent_of(folder) + "/was" + std::to_string(next_id++);
      if (!move_entry(tree, folder, renamed)) continue;
      tree[folder] = TreeEntry{next_id++, EntryKind::Folder};
      for (const auto& [path, entry] : Tree(tree)) {
        if (entry.kind == EntryKind::File && parent_of(path) == renamed) {
          (void)move_entry(tree, path, folder + path.substr(renamed.size()));
          break;
        }
      }
    }
  }
  if (pick(50)) {
    // Two files of one folder exchange their names.
    for (const auto& [path, entry] : Tree(tree)) {
      auto next = tree.upper_bound(path);
      if (entry.kind != EntryKind::File || next == tree.end() || next->second.kind != EntryKind::File ||
          parent_of(next->first) != parent_of(path)) {
        continue;
      }
      std::swap(tree[path], tree[next->first]);
      break;
    }
  }
  return tree;
}

std::vector<ScanCandidate> walk_of(const Tree& tree, std::mt19937& rng, bool shuffled) {
  std::vector<ScanCandidate> out;
  for (const auto& [path, entry] : tree) {
    out.push_back(make_candidate(Cand{path, entry.native, entry.size, entry.mtime_ms, entry.kind}, 1));
  }
  if (shuffled) std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// Every row and link, the times the batch wrote shown as "now".
std::string library_rows(Connection& connection) {
  auto s = connection.prepare(
      "SELECT coalesce(group_concat(line, char(10)), '') FROM (SELECT id || '|' || quote(stable_key) || '|' || "
      "quote(volume_id) || '|' || quote(file_id) || '|' || path || '|' || normalized_path || '|' || "
      "quote(parent_path) || '|' || name || '|' || quote(extension) || '|' || item_kind || '|' || identity_kind || "
      "'|' || quote(size_bytes) || '|' || quote(modified_at) || '|' || status || '|' || quote(watch_root_id) || "
      "'|' || is_favorite || '|' || iif(added_at > 1000, 'now', added_at) || '|' || "
      "iif(last_seen_at > 1000, 'now', quote(last_seen_at)) AS line FROM items "
      "UNION ALL SELECT 'tag ' || item_id || ' ' || tag_id FROM item_tags "
      "UNION ALL SELECT 'folder ' || item_id || ' ' || folder_id FROM item_virtual_folders ORDER BY 1)");
  EXPECT_TRUE(s.has_value());
  EXPECT_TRUE(s->step_row().has_value());
  return *s->text(0);
}

// The writer recognises unchanged rows in one pass and touches them in one
// statement (except where told they lie in a new folder); the row-at-a-time
// form is the reference. Both write the same
// rescans of generated trees into two copies of one library.
TEST(ScanBatch, RescansGiveTheRowsOutcomesAndCountersOfTheRowAtATimeForm) {
  BatchOutcome totals;
  for (unsigned seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    int next_id = 1;
    Tree tree{{"/r", TreeEntry{next_id++, EntryKind::Folder}}};
    // The last tree has more unchanged rows than one list of ids carries.
    const int folders = seed == 24 ? 60 : 5;
    const int files = seed == 24 ? 48 : 8;
    for (int f = 0; f < folders; ++f) {
      const std::string folder = "/r/d" + std::to_string(f);
      tree[folder] = TreeEntry{next_id++, EntryKind::Folder};
      tree[folder + "/s"] = TreeEntry{next_id++, EntryKind::Folder};
      for (int k = 0; k < files; ++k) {
        const std::string name = (k % 2 == 0 ? folder : folder + "/s") + "/f" + std::to_string(k) + ".txt";
        tree[name] = TreeEntry{k == 7 ? 0 : next_id++, EntryKind::File, 10 + static_cast<std::uint64_t>(k)};
      }
    }
    const Tree changed = changed_tree(tree, rng, next_id);
    const bool shuffled = seed % 3 == 0;
    const std::vector<ScanCandidate> first = walk_of(tree, rng, shuffled);
    std::vector<ScanCandidate> again = walk_of(changed, rng, shuffled);
    if (seed % 4 == 0) again[rng() % again.size()].entry.name.clear();  // a rejected one among them

    testing::TempLibrary fast;
    testing::TempLibrary reference;
    for (testing::TempLibrary* library : {&fast, &reference}) {
      library->exec("INSERT INTO watch_roots (id, path, normalized_path, recursive, created_at) "
                    "VALUES (1, '/r', '/r', 1, 1)");
      ASSERT_TRUE(apply_scan_batch(library->connection(), first).has_value());
      std::vector<std::int64_t> linked;
      for (std::int64_t id = 1; id <= static_cast<std::int64_t>(first.size()); id += 3) linked.push_back(id);
      attach_links(*library, linked);
      library->exec("UPDATE items SET added_at = 100, last_seen_at = 100");
    }
    // The changes; more changes, with new files where files left in the
    // first (taken back through the moves the first reported); the same
    // tree unchanged.
    std::vector<ItemMove> recent;
    Tree current = changed;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // So that each round shows which rows it saw.
      for (testing::TempLibrary* library : {&fast, &reference}) library->exec("UPDATE items SET last_seen_at = 100");
      auto want = apply_scan_batch_row_by_row(reference.connection(), CandidateSpan(again), recent);
      // Candidates said to lie in a new folder are not looked for unchanged:
      // one that is unchanged all the same is written as the plain form does.
      std::vector<std::uint8_t> in_new_folder;
      for (std::size_t i = 0; i < again.size(); ++i) in_new_folder.push_back(seed % 2 == 0 && rng() % 3 == 0);
      BatchContext context;
      context.recent = recent;
      context.in_new_folder = in_new_folder;
      auto got = apply_scan_batch(fast.connection(), store_of(again), context);
      ASSERT_TRUE(want.has_value()) << want.error().message;
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(library_rows(fast.connection()), library_rows(reference.connection()));
      totals.inserted += want->inserted;
      totals.updated += want->updated;
      totals.moved += want->moved;
      totals.replaced += want->replaced;
      totals.rejected += want->rejected;
      totals.removed_associations += want->removed_associations;
      recent = want->moves;
      if (round == 0) {
        current = changed_tree(current, rng, next_id);
        for (const ItemMove& move : recent) {
          if (!move.folder && !current.contains(move.from_key) && current.contains(parent_of(move.from_key)) &&
              rng() % 2 == 0) {
            current[move.from_key] = TreeEntry{next_id++, EntryKind::File};
          }
        }
        again = walk_of(current, rng, shuffled);
      }
    }
  }
  // The trees held every kind of change.
  for (std::uint64_t count : {totals.inserted, totals.updated, totals.moved, totals.replaced, totals.rejected,
                              totals.removed_associations}) {
    EXPECT_GT(count, 0u);
  }
}

TEST(ScanBatch, AStoreWithRepeatedPathsNamesTheFirstRepeatInInputOrder) {
  const std::vector<ScanCandidate> batch =
      make_batch({{"/r/a", 1}, {"/r/b", 2}, {"/r/c", 3}, {"/r/b", 4}, {"/r/a", 5}, {"/r/b", 6}});
  testing::TempLibrary library;
  auto outcome = apply_scan_batch(library.connection(), store_of(batch));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, kDuplicatePathInBatchMessage);
  EXPECT_EQ(*outcome.error().detail("candidateIndex"), DetailValue(std::uint64_t{3}));
  EXPECT_EQ(*outcome.error().detail("conflictingCandidateIndex"), DetailValue(std::uint64_t{1}));
  EXPECT_EQ(item_count(library.connection()), 0);
}


// A file that left the library (its path gone, in this batch or a recent
// one) and a new file with its name, size and modification time, each the
// other's only match, are one file moved where its identity could not
// follow: the new file takes the item over. Anything less certain leaves
// both as they are, the new file an item of its own.
TEST(ScanBatchDepartures, AFileThatLeftIsTakenOverOnlyByItsOneCertainMatch) {
  constexpr int kOwn = -2;  // the candidate's own new row
  struct Case {
    const char* name;
    std::vector<Cand> before;  // items 1, 2, ... each with a tag, a folder and the favourite mark
    std::string sql;           // run before the batch, on item 1
    std::vector<int> departing;
    std::vector<int> departed;
    bool moved_first = false;  // an earlier batch moved item 1 to its path + "~"
    std::vector<Cand> batch;
    std::vector<int> ends_on;  // per candidate: the index of the item it is written to, or kOwn
  };
  const std::string damaged = "PRAGMA ignore_check_constraints = ON; UPDATE items SET identity_kind = 'other'";
  const std::vector<Case> cases = {
      {"one departure, one arrival alike", {{"/r/a/x.txt", 1}}, "", {0}, {}, false, {{"/r/b/x.txt", 9}}, {0}},
      {"a time within the same second", {{"/r/a/x.txt", 1}}, "", {0}, {}, false, {{"/r/b/x.txt", 9, 10, 5999}},
       {0}},
      {"a recent departure still missing", {{"/r/a/x.txt", 1}}, "UPDATE items SET status = 'missing'", {}, {0},
       false, {{"/r/b/x.txt", 9}}, {0}},
      {"a recent departure found again since", {{"/r/a/x.txt", 1}}, "", {}, {0}, false, {{"/r/b/x.txt", 9}},
       {kOwn}},
      {"an arrival like two departures", {{"/r/a/x.txt", 1}, {"/r/c/x.txt", 2}}, "", {0, 1}, {}, false,
       {{"/r/b/x.txt", 9}}, {kOwn}},
      {"two arrivals like one departure", {{"/r/a/x.txt", 1}}, "", {0}, {}, false,
       {{"/r/b/x.txt", 9}, {"/r/d/x.txt", 8}}, {kOwn, kOwn}},
      {"another time", {{"/r/a/x.txt", 1}}, "", {0}, {}, false, {{"/r/b/x.txt", 9, 10, 6000}}, {kOwn}},
      {"another size", {{"/r/a/x.txt", 1}}, "", {0}, {}, false, {{"/r/b/x.txt", 9, 11}}, {kOwn}},
      {"another name", {{"/r/a/x.txt", 1}}, "", {0}, {}, false, {{"/r/b/y.txt", 9}}, {kOwn}},
      {"a departure of damaged identity", {{"/r/a/x.txt", 1}}, damaged, {0}, {}, false, {{"/r/b/x.txt", 9}},
       {kOwn}},
      {"a recent departure of damaged identity", {{"/r/a/x.txt", 1}}, damaged + ", status = 'missing'", {}, {0},
       false, {{"/r/b/x.txt", 9}}, {kOwn}},
      {"a recent move of damaged identity, a new file at its old path", {{"/r/a/x.txt", 1}}, damaged, {}, {},
       true, {{"/r/a/x.txt", 9}}, {kOwn}},
      {"an arrival at a path another item holds", {{"/r/a/x.txt", 1}, {"/r/b/x.txt", 2}}, "", {0}, {}, false,
       {{"/r/b/x.txt", 9}}, {1}},
      {"a recent departure its old path took back first", {{"/r/f", 1}}, "UPDATE items SET status = 'missing'",
       {}, {0}, true, {{"/r/f", 2}, {"/r/g/f~", 3}}, {0, kOwn}},
      {"a departure its old path took back first, and a file like the one taking it", {{"/r/f", 1}}, "", {0}, {},
       true, {{"/r/f", 2}, {"/r/g/f", 3}}, {0, kOwn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    ASSERT_TRUE(apply_scan_batch(connection, make_batch(c.before)).has_value());
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < c.before.size(); ++i) ids.push_back(static_cast<std::int64_t>(i) + 1);
    attach_links(library, ids);
    std::vector<ItemMove> recent;
    if (c.moved_first) {
      Cand aside = c.before[0];
      aside.path += "~";
      auto first = apply_scan_batch(connection, make_batch({aside}));
      ASSERT_TRUE(first.has_value());
      recent = first->moves;
      ASSERT_EQ(recent.size(), 1u);
    }
    if (!c.sql.empty()) library.exec(c.sql + " WHERE id = 1");
    std::vector<std::int64_t> departing;
    std::vector<std::int64_t> departed;
    for (int i : c.departing) departing.push_back(ids[static_cast<std::size_t>(i)]);
    for (int i : c.departed) departed.push_back(ids[static_cast<std::size_t>(i)]);
    BatchContext context;
    context.recent = recent;
    context.departing = departing;
    context.departed = departed;
    const std::vector<ScanCandidate> batch = make_batch(c.batch);
    auto outcome = apply_scan_batch(connection, CandidateSpan(batch), context);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    std::set<std::int64_t> taken;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE("candidate " + std::to_string(i));
      const std::optional<std::int64_t> got = outcome->outcomes[i].item_id;
      ASSERT_TRUE(got.has_value());
      auto item = stored(connection, *got);
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->normalized_path, batch[i].normalized_path);
      EXPECT_EQ(item->stable_key, batch[i].identity.stable_key);
      if (c.ends_on[i] == kOwn) {
        EXPECT_EQ(std::count(ids.begin(), ids.end(), *got), 0) << "a row of its own";
        EXPECT_EQ(item->tags, 0);
      } else {
        EXPECT_EQ(*got, ids[static_cast<std::size_t>(c.ends_on[i])]);
        taken.insert(*got);
      }
    }
    // Every item no candidate took is where and who it was, with its marks.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (taken.contains(ids[k])) continue;
      SCOPED_TRACE("item " + std::to_string(ids[k]));
      auto item = stored(connection, ids[k]);
      ASSERT_TRUE(item.has_value());
      EXPECT_EQ(item->stable_key, make_candidate(c.before[k]).identity.stable_key);
      EXPECT_EQ(item->tags, 1);
      EXPECT_TRUE(item->favorite);
    }
  }
}

// The time seen of a rescan's unchanged rows is written window by window
// over their ids: no id at a window's edge, near or far from the others, is
// left out.
TEST(ScanBatchUnchanged, EveryUnchangedRowIsSeenWhateverItsId) {
  constexpr std::int64_t kWindow = std::int64_t{1} << 15;
  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;  // beyond 2100 consecutive ones from 1
  };
  const std::vector<Case> cases = {
      {"around the edges of the first windows",
       {kWindow - 1, kWindow, kWindow + 1, 2 * kWindow, 2 * kWindow + 1, 3 * kWindow + 5}},
      {"far apart", {kWindow, kWindow + 1, 2 * kWindow + 1, std::int64_t{1} << 40, (std::int64_t{1} << 40) + 1}},
  };
  constexpr int kDense = 2100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempLibrary library;
    Connection& connection = library.connection();
    std::vector<Cand> files;
    for (int i = 0; i < kDense + static_cast<int>(c.ids.size()); ++i)
      files.push_back({"/r/f" + std::to_string(i), i + 1});
    const std::vector<ScanCandidate> batch = make_batch(files);
    ASSERT_TRUE(apply_scan_batch(connection, batch).has_value());
    for (std::size_t k = 0; k < c.ids.size(); ++k)
      library.exec("UPDATE items SET id = " + std::to_string(c.ids[k]) + " WHERE id = " +
                   std::to_string(kDense + 1 + static_cast<int>(k)));
    library.exec("UPDATE items SET last_seen_at = 7");
    auto again = apply_scan_batch(connection, store_of(batch), BatchContext{});
    ASSERT_TRUE(again.has_value()) << again.error().message;
    auto unseen = connection.prepare("SELECT group_concat(id) FROM items WHERE last_seen_at = 7");
    ASSERT_TRUE(unseen->step_row().has_value());
    EXPECT_EQ(*unseen->optional_text(0), std::nullopt) << "rows left unseen";
    EXPECT_EQ(item_count(connection), kDense + static_cast<std::int64_t>(c.ids.size()));
  }
}

// A known file moving onto a path whose row belongs to another file of the
// batch, still there as the disk says, cannot be written safely: the batch
// fails and nothing is written.
TEST(ScanBatchCollisions, AMoveOntoTheRowOfAFileStillThereFailsTheBatch) {
  testing::TempLibrary library;
  Connection& connection = library.connection();
  ASSERT_TRUE(apply_scan_batch(connection, make_batch({{"/r/a", 1}, {"/r/y", 5}})).has_value());
  library.exec("UPDATE items SET last_seen_at = 7");
  // File 5 has a second name /r/x; /r/y still holds it. File 1 says it is at /r/y.
  const std::vector<ScanCandidate> batch = make_batch({{"/r/x", 5}, {"/r/y", 1}});
  BatchContext context;
  const std::string key5 = batch[0].identity.stable_key;
  context.still_there = [&](const std::string& path, std::string_view key) { return path == "/r/y" && key == key5; };
  auto outcome = apply_scan_batch(connection, CandidateSpan(batch), context);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, kPathCollisionMessage);
  EXPECT_EQ(*outcome.error().detail("candidateIndex"), DetailValue(std::uint64_t{1}));
  auto rows = connection.prepare("SELECT group_concat(normalized_path, ',') FROM (SELECT normalized_path FROM items "
                                 "WHERE last_seen_at = 7 ORDER BY id)");
  ASSERT_TRUE(rows->step_row().has_value());
  EXPECT_EQ(*rows->optional_text(0), std::optional<std::string>("/r/a,/r/y"));
}

}  // namespace
}  // namespace korvane::db::queries
