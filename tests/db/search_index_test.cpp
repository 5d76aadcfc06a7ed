/*
 * Checks that the search tables built from items give the same answers as a direct scan of its
 * rows. Each test changes the library, through indexed files on disk or plain SQL, then calls
 * expect_index_matches_rows, which compares item_search, item_chars and the text blocks with the
 * rows as they stand. The check measures agreement only: it does not say which paths the rows
 * should hold. The label passed with each call names the failing stage.
 */
#include "db/search_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "db/text_blocks.h"
#include "support/indexed_items.h"
#include "support/library.h"

namespace korvane::db {
namespace {

namespace fs = std::filesystem;

// Binds the term to ?1 and gathers column 0 of each row. The set drops order and duplicates, so
// two queries with different plans compare equal when they find the same ids.
std::set<std::int64_t> ids(Connection& c, const std::string& sql, const std::string& term) {
  auto statement = c.prepare_uncached(sql);
  EXPECT_TRUE(statement) << sql;
  statement->bind(1, term);
  std::set<std::int64_t> out;
  while (*statement->step()) out.insert(*statement->int64(0));
  return out;
}

// The index answers exactly what a scan of the rows answers.
void expect_index_matches_rows(Connection& c, const char* when) {
  // The scan folds the path but not the term, so terms here must already be in folded form:
  // "école" finds "École notes.pdf", while "École" would find nothing in the scan.
  for (const std::string term : {"école", "notes", "projet", "brouillon", "final.txt", "dossier-a", "/dossier-b/", "autre", ".pdf"}) {
    // The added double quotes make the term one phrase, so the dot, slash and hyphen in
    // "/dossier-b/" or "final.txt" are not read as query syntax.
    const auto indexed =
        ids(c, "SELECT rowid FROM item_search WHERE item_search MATCH '\"' || ?1 || '\"'", term);
    const auto scanned = ids(c, "SELECT id FROM items WHERE instr(korvane_case_fold(normalized_path), ?1) > 0", term);
    EXPECT_EQ(indexed, scanned) << when << ": " << term;
  }
  // Single characters go through their own table, item_chars, with the query built by
  // korvane_char_words.
  for (const std::string character : {"é", "n", "/", "b", "."}) {
    const auto listed = ids(c, "SELECT rowid FROM item_chars WHERE item_chars MATCH korvane_char_words(?1)", character);
    const auto scanned =
        ids(c, "SELECT id FROM items WHERE instr(korvane_case_fold(normalized_path), ?1) > 0", character);
    EXPECT_EQ(listed, scanned) << when << ": " << character;
  }
  // No noted work may remain once a write has finished; a leftover row here means a flush or a
  // trigger missed it.
  auto pending = c.prepare_uncached("SELECT COUNT(*) FROM item_search_pending");
  ASSERT_TRUE(pending && *pending->step());
  EXPECT_EQ(*pending->int64(0), 0) << when;
  // The text blocks too, each one not left pending as a fresh build of its
  // rows would make it.
  for (const std::string term : {"école", "notes", "dossier-b", "txt", "/"}) {
    // MAX over an empty table is NULL, so COALESCE gives 0 and the check still works after the
    // last item is deleted.
    auto largest = c.prepare_uncached("SELECT COALESCE(MAX(id), 0) FROM items");
    ASSERT_TRUE(largest && *largest->step());
    IdSet found(*largest->int64(0));
    ASSERT_TRUE(scan_text_blocks(c, term, found));
    std::set<std::int64_t> listed;
    for (std::int64_t id = 1; id <= found.range().largest; ++id)
      if (found.contains(id)) listed.insert(id);
    EXPECT_EQ(listed, ids(c, "SELECT id FROM items WHERE korvane_folded_contains(?1, normalized_path, extension)", term))
        << when << ": " << term;
  }
  // Ids share a block by id >> 7, so 1 to 127 fall in block 0 and 128 starts block 1. The FULL
  // JOIN keeps blocks found on one side only, and IS NOT counts NULL against data as a difference,
  // where <> would drop it.
  auto stale = c.prepare_uncached(
      "SELECT COUNT(*) FROM (SELECT id >> 7 AS block, korvane_text_block(id, normalized_path, extension, name) AS data "
      "FROM items GROUP BY id >> 7) fresh FULL JOIN item_text_blocks kept USING (block) "
      "WHERE fresh.data IS NOT kept.data AND block NOT IN (SELECT block FROM item_text_pending)");
  ASSERT_TRUE(stale) << "blocks";
  ASSERT_TRUE(*stale->step());
  EXPECT_EQ(*stale->int64(0), 0) << when << ": text blocks";
}

void write(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << path.filename().string();
}

// Batches keep the index in one bulk pass: inserts, a folder moved with its
// subtree, a file renamed, a file moved onto another item (whose row goes).
TEST(DeferredSearchIndex, BatchWritesLeaveTheIndexExact) {
  testing::TempLibrary library;
  Connection& c = library.connection();
  const fs::path root = fs::path(library.dir().path()) / "Projet";
  write(root / "dossier-a" / "École notes.pdf");
  write(root / "dossier-a" / "sous" / "brouillon.txt");
  write(root / "final.txt");
  write(root / "autre.txt");
  testing::index_path(library, root.string());
  testing::index_path(library, (root / "dossier-a").string());
  testing::index_path(library, (root / "dossier-a" / "École notes.pdf").string());
  testing::index_path(library, (root / "dossier-a" / "sous").string());
  testing::index_path(library, (root / "dossier-a" / "sous" / "brouillon.txt").string());
  testing::index_path(library, (root / "final.txt").string());
  const std::int64_t other = testing::index_path(library, (root / "autre.txt").string());
  expect_index_matches_rows(c, "inserted");

  // Only the folder is indexed again, so the entries beneath it must follow through that single
  // call.
  fs::rename(root / "dossier-a", root / "dossier-b");
  testing::index_path(library, (root / "dossier-b").string());
  expect_index_matches_rows(c, "folder moved");

  fs::rename(root / "final.txt", root / "FINAL-v2.txt");
  testing::index_path(library, (root / "FINAL-v2.txt").string());
  expect_index_matches_rows(c, "file renamed");

  // The rename replaces autre.txt on disk, so the path held by one item now belongs to the file of
  // another.
  fs::rename(root / "FINAL-v2.txt", root / "autre.txt");
  const std::int64_t moved = testing::index_path(library, (root / "autre.txt").string());
  // A different id shows the moved item took over the path, instead of the old row being reused.
  ASSERT_NE(moved, other);
  expect_index_matches_rows(c, "file moved onto another item");
}

// Outside a batch the triggers keep the index row by row; a deferral
// dropped without a flush leaves nothing noted behind its rollback.
TEST(DeferredSearchIndex, RolledBackDeferralLeavesNothingBehind) {
  testing::TempLibrary library;
  Connection& c = library.connection();
  library.exec(
      "INSERT INTO items (id, path, normalized_path, parent_path, name, extension, item_kind, added_at) VALUES "
      "(1, '/a/École notes.pdf', '/a/École notes.pdf', '/a', 'École notes.pdf', 'pdf', 'file', 1)");
  expect_index_matches_rows(c, "row by row");
  {
    // Neither a commit nor a flush is called. At the closing brace the deferral is destroyed first
    // and the transaction second, in reverse order of declaration.
    auto transaction = Transaction::begin(c);
    ASSERT_TRUE(transaction);
    auto deferred = DeferredSearchIndex::begin(c);
    ASSERT_TRUE(deferred);
    ASSERT_TRUE(c.exec("UPDATE items SET normalized_path = '/b/projet.txt', path = '/b/projet.txt' WHERE id = 1"));
  }
  // The row is back at '/a/École notes.pdf', so "école" must match again and "projet" must not.
  expect_index_matches_rows(c, "rolled back");
  // This write also shows that the triggers work again after the dropped deferral.
  library.exec("DELETE FROM items WHERE id = 1");
  expect_index_matches_rows(c, "deleted row by row");
}

}  // namespace
}  // namespace korvane::db
