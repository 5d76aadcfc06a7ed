/*
 * Checks that a CandidateStore gives back what was pushed, using the original vector as the
 * measure. One test compares every element by index, by view and by iteration over a large store;
 * the other filters, changes root ids and reuses the store after clear().
 */
#include "watcher/candidate_store.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace korvane::watcher {
namespace {

// The path needs a slash, as name and parent are cut at the last one: "/data/a.txt" gives "a.txt"
// and "/data".
ScanCandidate native_candidate(std::string path) {
  ScanCandidate c;
  c.entry.path = path;
  c.entry.name = path.substr(path.rfind('/') + 1);
  c.entry.extension = "txt";
  c.entry.size = 42;
  c.entry.modified = -1500;
  c.normalized_path = path;
  c.parent_path = path.substr(0, path.rfind('/'));
  std::array<std::uint8_t, 16> id{};
  // The file id follows the path's length, 11 for "/data/a.txt", so paths of equal length share an
  // identity.
  id[0] = static_cast<std::uint8_t>(path.size());
  c.identity = format_windows_identity(0xfeedULL, id);
  c.identity_source = IdentitySource::Native;
  c.watch_root_id = 7;
  return c;
}

// Candidates whose texts are and are not found inside one another, and
// every optional field present and absent.
std::vector<ScanCandidate> assorted() {
  std::vector<ScanCandidate> out;
  out.push_back(native_candidate("/data/a.txt"));

  ScanCandidate odd = native_candidate("/Data/Odd.TXT");
  odd.normalized_path = "/data/odd.txt";
  // Parent, name and extension do not occur in the path, so they cannot be rebuilt from it.
  odd.parent_path = "/elsewhere";
  odd.entry.name = "not-in-path";
  odd.entry.extension = "md";
  odd.identity.volume_id = "0123456789abcdef";  // not the key's
  odd.entry.hidden = true;
  odd.entry.system = true;
  odd.entry.kind = EntryKind::Folder;
  odd.status = ItemStatus::Missing;
  out.push_back(odd);

  // Path, name and normalized path are the same single character, and the identity is a fallback
  // one with an error beside it.
  ScanCandidate fallback;
  fallback.entry.path = "/";
  fallback.entry.name = "/";
  fallback.entry.kind = EntryKind::ReparsePointNotFollowed;
  fallback.normalized_path = "/";
  fallback.identity = fallback_identity("/", std::nullopt, std::nullopt);
  fallback.identity_error = IdentityError{true, 13};
  out.push_back(fallback);

  ScanCandidate empty;  // every text empty, nothing optional set
  out.push_back(empty);

  // One text of over 600,000 characters, far longer than the rest.
  ScanCandidate huge = native_candidate("/big/" + std::string(600'000, 'x') + ".bin");
  huge.entry.extension = "bin";
  out.push_back(huge);
  return out;
}

TEST(CandidateStore, GivesBackEachCandidateAndItsViewAsStored) {
  std::vector<ScanCandidate> originals = assorted();
  // Enough to fill several record chunks and text blocks.
  for (int i = 0; i < 20'000; ++i) {
    // The files spread over 97 folders, so many share a parent: i = 100 gives "/tree/d3/f100.txt".
    originals.push_back(native_candidate("/tree/d" + std::to_string(i % 97) + "/f" + std::to_string(i) + ".txt"));
  }
  // Repeats an earlier candidate after the bulk: duplicates are kept, and unusual texts must still
  // come back right this far in.
  originals.push_back(assorted()[1]);

  CandidateStore store;
  for (const ScanCandidate& c : originals) store.push_back(c);
  // Fatal on a mismatch, because the loop below indexes both by the same i.
  ASSERT_EQ(store.size(), originals.size());
  for (std::size_t i = 0; i < originals.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(store[i], originals[i]);
    const CandidateView got = store.view(i);
    const CandidateView want = view_of(originals[i]);
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.extension, want.extension);
    EXPECT_EQ(got.normalized_path, want.normalized_path);
    EXPECT_EQ(got.parent_path, want.parent_path);
    EXPECT_EQ(got.stable_key, want.stable_key);
    EXPECT_EQ(got.volume_id, want.volume_id);
    EXPECT_EQ(got.file_id, want.file_id);
    EXPECT_EQ(store.normalized_path(i), originals[i].normalized_path);
  }
  // The count shows that iteration reached the end; a loop that stopped early would pass the
  // comparisons alone.
  std::size_t seen = 0;
  for (const ScanCandidate& c : store) EXPECT_EQ(c, originals[seen++]);
  EXPECT_EQ(seen, originals.size());
}

TEST(CandidateStore, KeepsTheFlaggedCandidatesInOrderAndChangesRootsInPlace) {
  const std::vector<ScanCandidate> originals = assorted();
  CandidateStore store;
  for (const ScanCandidate& c : originals) store.push_back(c);
  // Covers both directions: candidate 0 loses its root id 7, and candidate 2, which had none, gets
  // 11.
  store.set_watch_root_id(0, std::nullopt);
  store.set_watch_root_id(2, 11);
  // One flag for each of the five candidates. Indexes 0, 2 and 4 close up to 0, 1 and 2, so the
  // root id 11 set at index 2 is expected at index 1.
  store.keep_only({1, 0, 1, 0, 1});

  std::vector<ScanCandidate> want = {originals[0], originals[2], originals[4]};
  want[0].watch_root_id.reset();
  want[1].watch_root_id = 11;
  ASSERT_EQ(store.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(store[i], want[i]);

  store.clear();
  EXPECT_TRUE(store.empty());
  // After clear() the store takes candidates again, starting from index 0.
  store.push_back(originals[1]);
  EXPECT_EQ(store[0], originals[1]);
}

}  // namespace
}  // namespace korvane::watcher
