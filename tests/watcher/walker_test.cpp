// The walker on real temporary trees.
#include "watcher/walker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/faulty_file_system.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace korvane::watcher {
namespace {

namespace fs = std::filesystem;

// Carries what one walk left behind out of `walk`, whose application state and event sink die when
// it returns. The tests read this copy only.
struct WalkRun {
  WalkResult result;
  ScanProgressState progress;
  std::vector<nlohmann::json> events;  // the progress payloads
  // Held exactly as given to `walk`: `relative_paths` cuts it off by length, so a trailing slash
  // here would shift each result by one character.
  std::string root;

  // Candidate paths below the root, "" for the root itself.
  std::vector<std::string> relative_paths() const {
    // The root has to be told apart first, since `substr` past the end of a string throws. For the
    // others the extra 1 drops the separator: with the root "/tmp/t", "/tmp/t/sub/x.txt" becomes
    // "sub/x.txt".
    std::vector<std::string> out;
    for (const auto& c : progress.candidates) {
      std::string p = c.entry.path;
      out.push_back(p == root ? "" : p.substr(root.size() + 1));
    }
    return out;
  }
};

// Runs one walk against a new application state, so no counter or event carries over between
// calls. Without a `flag` the walk gets a local one that nobody sets; with one, the caller keeps
// it alive and may set it during the walk.
WalkRun walk(const std::string& root, const WalkOptions& options,
             platform::FileSystem& files = platform::default_file_system(), const CancelFlag* flag = nullptr) {
  state::AppState app;
  testing::RecordingEventSink sink;
  WalkRun run;
  run.root = root;
  run.progress.scan_id = "scan-1";
  // Flushes put their candidates into `run.progress`, which is where the tests find them. The 3 is
  // an arbitrary watch root id that the first test expects to see on each candidate.
  FlushContext flush{run.progress, 3, app, sink};
  CancelFlag never;
  run.result = walk_root(root, options, flag ? *flag : never, flush, files);
  for (const auto& e : sink.named(events::kScanProgress)) run.events.push_back(nlohmann::json::parse(e.payload));
  return run;
}

using Paths = std::vector<std::string>;

// Order is by bytes, not by locale or by number: "A.txt" precedes "a.txt" because 0x41 < 0x61, and
// "file10" precedes "file2" because '1' < '2'. A folder comes just before its contents, and a walk
// that is not recursive still lists "sub" but nothing below it.
TEST(Walker, EntriesComePreOrderWithChildrenInByteOrder) {
  testing::TempDir dir;
  for (const char* f : {"b.txt", "A.txt", "a.txt", "file10", "file2", "sub/x.txt", "sub/deeper/y.txt"}) dir.write(f);
  struct Case {
    bool recursive;
    Paths expected;
  };
  const std::vector<Case> cases = {
      {true, {"", "A.txt", "a.txt", "b.txt", "file10", "file2", "sub", "sub/deeper", "sub/deeper/y.txt", "sub/x.txt"}},
      {false, {"", "A.txt", "a.txt", "b.txt", "file10", "file2", "sub"}},
  };
  for (const Case& c : cases) {
    WalkOptions options;
    options.recursive = c.recursive;
    const WalkRun run = walk(dir.path(), options);
    EXPECT_EQ(run.relative_paths(), c.expected) << "recursive " << c.recursive;
    // The root counts as an entry, so the totals are 10 and 7. Nothing is skipped in this tree,
    // which is why visited and emitted agree; the tests further down make them differ.
    EXPECT_EQ(run.result.counters.entries_emitted, c.expected.size());
    EXPECT_EQ(run.result.counters.paths_visited, c.expected.size());
    EXPECT_TRUE(run.result.issues.empty());
    EXPECT_FALSE(run.result.cancelled);
    for (const auto& candidate : run.progress.candidates) EXPECT_EQ(candidate.watch_root_id, 3);
  }
}

// Walks one tree twice, first leaving links alone and then following them. Only folders are held
// to a single visit: the same file may appear under several names, as "link_dir/t.txt" and
// "link_file" show.
TEST(Walker, LinksAreSkippedOrFollowedOnceEach) {
  testing::TempDir dir;
  dir.write("target/t.txt", "12345");
  fs::create_directory_symlink(dir.join("target"), dir.join("link_dir"));
  fs::create_symlink(dir.join("target/t.txt"), dir.join("link_file"));
  fs::create_directory_symlink("..", dir.join("target/loop"));  // back to the root
  fs::create_symlink(dir.join("nowhere"), dir.join("dangling"));

  WalkOptions options;
  const WalkRun skipped = walk(dir.path(), options);
  EXPECT_EQ(skipped.relative_paths(), (Paths{"", "target", "target/t.txt"}));
  // The four are dangling, link_dir, link_file and target/loop. The broken link raises no issue
  // here, because its target is looked at only when links are followed.
  EXPECT_EQ(skipped.result.counters.reparse_points_not_followed, 4u);
  EXPECT_TRUE(skipped.result.issues.empty());

  options.follow_reparse_points = true;
  const WalkRun followed = walk(dir.path(), options);
  // link_dir sorts first, so the target folder is walked under its name; the
  // loop back to the root and the target itself are already visited.
  EXPECT_EQ(followed.relative_paths(), (Paths{"", "link_dir", "link_dir/t.txt", "link_file"}));
  // One is the loop, met as link_dir/loop and leading to the root; the other is target, already
  // walked under the name link_dir. Without this check the loop would make the walk endless.
  EXPECT_EQ(followed.result.counters.folders_already_visited, 2u);
  ASSERT_EQ(followed.result.issues.size(), 1u);
  const WalkIssue& dangling = followed.result.issues[0];
  EXPECT_EQ(dangling.path, dir.join("dangling"));
  // The stage tells which read failed: the link's own metadata was fine, its target's was not. An
  // entry that fails on its own metadata carries `OwnMetadata` instead, as the failure test below
  // shows.
  EXPECT_EQ(dangling.stage, WalkStage::FollowedMetadata);
  EXPECT_EQ(dangling.kind, WalkIssueKind::NotFound);
  EXPECT_EQ(dangling.system_code, ENOENT);
  EXPECT_EQ(dangling.message, "No such file or directory (os error 2)");

  // A followed link takes its target's kind and size, and its own identity.
  const ScanCandidate& link_file = followed.progress.candidates[3];
  EXPECT_EQ(link_file.entry.kind, EntryKind::File);
  EXPECT_EQ(link_file.entry.size, 5u);
  EXPECT_EQ(link_file.identity, read_file_identity(dir.join("link_file")).value_or(FileIdentity{}));
  EXPECT_NE(link_file.identity, read_file_identity(dir.join("target/t.txt")).value_or(FileIdentity{}));
}

// The program's data folder inside a home with hidden files on, and links
// that would lead a walk into it, onto the whole disk or around its root.
TEST(Walker, OwnFoldersAndLinksAroundTheRootAreNeverWalked) {
  testing::TempDir dir;
  const std::string home = dir.join("home");
  for (const char* f : {"home/docs/a.txt", "home/.local/share/dev.korvane.desktop/korvane.sqlite3",
                        "home/.local/share/dev.korvane.desktop/korvane.sqlite3-wal",
                        "home/.local/share/dev.korvane.desktop/backups/Korvane-1.korvane-backup",
                        "home/.local/share/other/o.txt", "elsewhere/e.txt"})
    dir.write(f);
  const std::string data = dir.join("home/.local/share/dev.korvane.desktop");
  fs::create_directory_symlink("/", dir.join("home/up"));
  fs::create_directory_symlink(dir.path(), dir.join("home/parent"));
  fs::create_directory_symlink(data, dir.join("home/data_link"));
  fs::create_directory_symlink("/proc", dir.join("home/proc"));
  fs::create_directory_symlink(dir.join("elsewhere"), dir.join("home/elsewhere"));
  const OwnFolders own = OwnFolders::around_library(data + "/korvane.sqlite3");

  WalkOptions options;
  options.include_hidden = true;
  options.follow_reparse_points = true;
  // The options take an address, so `own` has to outlive each walk made with them, including the
  // refused ones at the end.
  options.own_folders = &own;
  const WalkRun run = walk(home, options);
  // ".local/share" is walked although it holds the data folder: only that folder is left out, not
  // its parents or its neighbour "other". The "elsewhere" link is followed because its target
  // neither contains the root nor belongs to the program.
  EXPECT_EQ(run.relative_paths(), (Paths{"", ".local", ".local/share", ".local/share/other",
                                         ".local/share/other/o.txt", "docs", "docs/a.txt", "elsewhere",
                                         "elsewhere/e.txt"}));
  // The data folder, and the links to it, to "/", to /proc and to the
  // folder around the root.
  EXPECT_EQ(run.result.counters.own_folders_skipped, 5u);
  EXPECT_TRUE(run.result.issues.empty());

  // Roots that may not be walked at all.
  for (const std::string& root : {data, data + "/backups", std::string("/"), std::string("/proc")}) {
    // The same folders that are quietly counted when met inside a walk give an issue when asked
    // for as the root, so the caller learns why nothing came back. A folder inside the data
    // folder, such as backups, is refused too.
    const WalkRun refused = walk(root, options);
    EXPECT_TRUE(refused.progress.candidates.empty()) << root;
    ASSERT_EQ(refused.result.issues.size(), 1u) << root;
    EXPECT_EQ(refused.result.issues[0].kind, WalkIssueKind::InvalidInput);
  }
}

// Each identity the walk recorded is read again from the full path and must be equal; otherwise
// one file could look like two depending on how it was reached. "alias/c.bin" covers a file behind
// a followed link.
TEST(Walker, IdentitiesReadThroughFoldersMatchThoseReadByPath) {
  testing::TempDir dir;
  for (const char* f : {"a.txt", "sub/b.txt", "sub/inner/c.bin"}) dir.write(f, "data");
  fs::create_directory_symlink(dir.join("sub/inner"), dir.join("alias"));
  WalkOptions options;
  options.follow_reparse_points = true;
  const WalkRun run = walk(dir.path(), options);
  // sub/inner was already walked as alias.
  ASSERT_EQ(run.relative_paths(), (Paths{"", "a.txt", "alias", "alias/c.bin", "sub", "sub/b.txt"}));
  for (const ScanCandidate& c : run.progress.candidates) {
    SCOPED_TRACE(c.entry.path);
    // Checked apart from the value: it shows that the identity was really read and that no
    // fallback key stood in for it.
    EXPECT_EQ(c.identity_source, IdentitySource::Native);
    auto by_path = read_file_identity(c.entry.path);
    ASSERT_TRUE(by_path.has_value());
    EXPECT_EQ(c.identity, *by_path);
  }
}

TEST(Walker, FifosSocketsAndDevicesAreNeverItems) {
  testing::TempDir dir;
  dir.write("plain.txt");
  ASSERT_EQ(::mkfifo(dir.join("pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // Zeroed so that the bytes after the copied path are NUL and end it.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.join("sock");
  // Strictly less, to leave room for the terminating NUL. A long temporary folder name fails here
  // instead of overrunning `sun_path` in the copy.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding creates the socket's entry on disk, and closing the descriptor does not remove it, so
  // the walk still finds it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  fs::create_symlink(dir.join("pipe"), dir.join("pipe_link"));

  WalkOptions options;
  options.follow_reparse_points = true;  // a link to a FIFO is still a FIFO
  const WalkRun run = walk(dir.path(), options);
  EXPECT_EQ(run.relative_paths(), (Paths{"", "plain.txt"}));
  // The pipe, the link to it and the socket. They still count as visited: with the root and
  // plain.txt that makes five.
  EXPECT_EQ(run.result.counters.special_entries_skipped, 3u);
  EXPECT_EQ(run.result.counters.paths_visited, 5u);
}

TEST(Walker, MountPointsInsideAWalkAreNotCrossedUnlessFollowing) {
  struct stat dev {}, shm {};
  // A mount shows as a change of device number between a folder and its parent. Where /dev/shm is
  // absent or shares the device of /dev there is no boundary to test.
  if (::stat("/dev", &dev) != 0 || ::stat("/dev/shm", &shm) != 0 || dev.st_dev == shm.st_dev)
    GTEST_SKIP() << "no mount point at /dev/shm";
  WalkOptions options;
  // Keeps the walk to the direct children of /dev, whose deeper contents vary and are of no use
  // here.
  options.recursive = false;
  options.include_hidden = true;
  const WalkRun run = walk("/dev", options);
  for (const ScanCandidate& c : run.progress.candidates) {
    EXPECT_NE(c.entry.path, "/dev/shm");
    EXPECT_NE(c.entry.path, "/dev/null");
    EXPECT_TRUE(c.entry.kind == EntryKind::File || c.entry.kind == EntryKind::Folder) << c.entry.path;
  }
  // Lower bounds only, since what /dev holds differs between machines; /dev/null alone accounts
  // for one special entry.
  EXPECT_GE(run.result.counters.reparse_points_not_followed, 1u);
  EXPECT_GE(run.result.counters.special_entries_skipped, 1u);

  // Given whole, a mount point is the folder the user meant.
  options.recursive = false;
  const WalkRun top = walk("/dev/shm", options);
  ASSERT_FALSE(top.progress.candidates.empty());
  EXPECT_EQ(top.progress.candidates[0].entry.path, "/dev/shm");
}

TEST(Walker, HiddenEntriesAndTheirSubtreesAreSkippedUnlessIncluded) {
  testing::TempDir dir;
  for (const char* f : {".hidden.txt", ".hiddendir/inner.txt", "visible.txt"}) dir.write(f);
  struct Case {
    bool include_hidden;
    Paths expected;
    std::uint64_t skipped;
  };
  const std::vector<Case> cases = {
      {false, {"", "visible.txt"}, 2},
      {true, {"", ".hidden.txt", ".hiddendir", ".hiddendir/inner.txt", "visible.txt"}, 0},
  };
  for (const Case& c : cases) {
    WalkOptions options;
    options.include_hidden = c.include_hidden;
    const WalkRun run = walk(dir.path(), options);
    EXPECT_EQ(run.relative_paths(), c.expected);
    EXPECT_EQ(run.result.counters.hidden_entries_skipped, c.skipped);
  }

  // A hidden root is skipped like any other hidden entry.
  const WalkRun root = walk(dir.join(".hiddendir"), WalkOptions{});
  EXPECT_TRUE(root.progress.candidates.empty());
  EXPECT_EQ(root.result.counters.paths_visited, 1u);
  EXPECT_EQ(root.result.counters.hidden_entries_skipped, 1u);
  // An empty batch is not flushed, so a walk that emits nothing adds no candidates and reports no
  // progress.
  EXPECT_EQ(root.result.counters.batches_flushed, 0u);
}

TEST(Walker, NamesThatAreNotUtf8BecomeIssuesNotItems) {
  testing::TempDir dir;
  dir.write("good.txt");
  // The byte 0xFF occurs nowhere in UTF-8. The escape before ".txt" ends at the dot, which is not
  // a hexadecimal digit.
  dir.write("bad\xff\xfe.txt");
  dir.write("Caf\xe9/inside.txt");  // a Latin-1 folder name: its subtree is not walked either
  const WalkRun run = walk(dir.path(), WalkOptions{});
  EXPECT_EQ(run.relative_paths(), (Paths{"", "good.txt"}));
  // Two, not three: inside.txt lies below the badly named folder and is never reached, so it gets
  // no issue of its own.
  ASSERT_EQ(run.result.issues.size(), 2u);
  for (const WalkIssue& issue : run.result.issues) {
    EXPECT_EQ(issue.stage, WalkStage::Listing);
    EXPECT_EQ(issue.kind, WalkIssueKind::InvalidInput);
    EXPECT_EQ(issue.system_code, EILSEQ);
    EXPECT_EQ(issue.message, kPathNotUtf8Text);
    EXPECT_NE(issue.path.find("\xEF\xBF\xBD"), std::string::npos);  // shown with U+FFFD
    // The issue keeps its meaning when turned into a scan issue: a name that cannot be stored is a
    // validation failure, not an input or output error.
    EXPECT_EQ(scan_issue_from_walk_issue(issue).code, ErrorCode::ValidationFailed);
  }
}

// The root and 599 files make 600 entries, so the batches hold 256, 256 and a last, partial 88.
// The root takes one place in the first, which therefore ends at f254; the second ends at f510.
TEST(Walker, BatchesHold256EntriesAndEachFlushReportsProgress) {
  testing::TempDir dir;
  for (int i = 0; i < 599; ++i) {
    char name[16];
    // Zero padding makes byte order the same as number order; without it "f10" would come before
    // "f2" and the expected names would be wrong.
    std::snprintf(name, sizeof name, "f%03d", i);
    dir.write(name);
  }
  const WalkRun run = walk(dir.path(), WalkOptions{});
  EXPECT_EQ(run.result.counters.entries_emitted, 600u);
  EXPECT_EQ(run.result.counters.batches_flushed, 3u);
  EXPECT_EQ(run.progress.candidates.size(), 600u);
  EXPECT_EQ(run.progress.counters.discovered, 600u);
  ASSERT_EQ(run.events.size(), 3u);
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {{256, "f254"}, {512, "f510"}, {600, "f598"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(run.events[i]["phase"], "discovering");
    EXPECT_EQ(run.events[i]["discovered"], expected[i].first);
    EXPECT_EQ(run.events[i]["currentDisplayName"], expected[i].second);
    EXPECT_EQ(run.events[i]["canCancel"], true);
  }

  WalkOptions one;
  one.batch_size = 0;  // taken as 1
  testing::TempDir small;
  small.write("x");
  // With batches of one, the root and "x" are flushed separately. There is no third flush for the
  // empty batch left at the end.
  EXPECT_EQ(walk(small.path(), one).result.counters.batches_flushed, 2u);
}

// Breaks one operation on each of three entries. What is lost depends on the operation: a folder
// that cannot be opened loses its contents, an entry without metadata is dropped, and one without
// an identity is kept.
TEST(Walker, FailuresBecomeIssuesAndTheWalkGoesOn) {
  testing::TempDir dir;
  for (const char* f : {"locked/a.txt", "sub/b.txt", "vanishing.txt", "z.txt"}) dir.write(f);
  testing::FaultyFileSystem files;
  files.fail(testing::FaultyFileSystem::Op::OpenFolder, dir.join("locked"), EACCES);
  files.fail(testing::FaultyFileSystem::Op::Metadata, dir.join("vanishing.txt"), ENOENT);
  files.fail(testing::FaultyFileSystem::Op::Identity, dir.join("sub/b.txt"), EIO);

  const WalkRun run = walk(dir.path(), WalkOptions{}, files);
  // The unlistable folder's own entry is still emitted, before its issue.
  EXPECT_EQ(run.relative_paths(), (Paths{"", "locked", "sub", "sub/b.txt", "z.txt"}));
  // Issues come in the order of the walk, "locked" before "vanishing.txt", so they can be checked
  // by index.
  ASSERT_EQ(run.result.issues.size(), 2u);
  EXPECT_EQ(run.result.issues[0].path, dir.join("locked"));
  EXPECT_EQ(run.result.issues[0].stage, WalkStage::Listing);
  EXPECT_EQ(run.result.issues[0].kind, WalkIssueKind::PermissionDenied);
  EXPECT_EQ(run.result.issues[1].path, dir.join("vanishing.txt"));
  EXPECT_EQ(run.result.issues[1].stage, WalkStage::OwnMetadata);
  EXPECT_EQ(run.result.issues[1].kind, WalkIssueKind::NotFound);
  // An unreadable identity is not an issue: the fallback key stands in.
  const ScanCandidate& b = run.progress.candidates[3];
  EXPECT_EQ(b.identity_source, IdentitySource::FallbackAfterError);
  EXPECT_EQ(b.identity_error, (IdentityError{true, EIO}));
  // The key is computed again from the candidate itself, which shows that it depends on nothing
  // but what the candidate carries.
  EXPECT_EQ(b.identity.stable_key, entry_fallback_key(b));
}

// The flag is raised from inside the listing of "big", the one moment a test could not hit
// reliably from another thread.
TEST(Walker, ACancelStopsTheListingAndStillFlushesTheBatch) {
  testing::TempDir dir;
  dir.write("a.txt");
  dir.write("z.txt");
  for (int i = 0; i < 500; ++i) dir.write("big/" + std::to_string(i));
  CancelFlag cancel;
  testing::FaultyFileSystem files;
  int listed = 0;
  files.on_listed([&](const std::string& folder, std::string_view) {
    // The folder test comes first, so only names from "big" are counted. The tenth raises the
    // flag, and the exact count checked below proves that the walker looks at it between names,
    // not only between folders.
    if (folder == dir.join("big") && ++listed == 10) cancel.set();
  });

  const WalkRun run = walk(dir.path(), WalkOptions{}, files, &cancel);
  EXPECT_TRUE(run.result.cancelled);
  EXPECT_EQ(listed, 10);  // the listing stopped at the flag
  // "big" was emitted before its listing began. The ten names already read are dropped, and z.txt,
  // which sorts after it, is never reached.
  EXPECT_EQ(run.relative_paths(), (Paths{"", "a.txt", "big"}));
  // Three entries are far from a full batch, yet they are flushed: what was found before a cancel
  // is not lost.
  EXPECT_EQ(run.result.counters.batches_flushed, 1u);
  EXPECT_EQ(run.result.counters.paths_visited, 3u);

  // Set before the walk: nothing at all.
  CancelFlag early;
  early.set();
  const WalkRun none = walk(dir.path(), WalkOptions{}, files, &early);
  EXPECT_TRUE(none.result.cancelled);
  EXPECT_EQ(none.result.counters.paths_visited, 0u);
  EXPECT_TRUE(none.events.empty());
}

TEST(Walker, FoldersCanBeLeftOutOfTheEntries) {
  testing::TempDir dir;
  dir.write("sub/x.txt");
  WalkOptions options;
  // Folders are left out of the result, not out of the walk: "sub" is still entered, and the root
  // itself is missing from the list too.
  options.include_folders = false;
  const WalkRun run = walk(dir.path(), options);
  EXPECT_EQ(run.relative_paths(), (Paths{"sub/x.txt"}));
}

}  // namespace
}  // namespace korvane::watcher

namespace korvane::watcher {
namespace {

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, but it is
// there in each call, so it cancels out when two counts are subtracted.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().filename() != "";
  return n;
}

// 201 nested folders, where holding each one open down to the leaf would take over 200 descriptors
// and could run into the process limit.
TEST(Walker, ADeepTreeIsWalkedWholeWithoutADescriptorPerLevel) {
  testing::TempDir dir;
  std::string relative;
  for (int i = 0; i < 200; ++i) relative += (i ? "/d" : "d");
  dir.write(relative + "/leaf.txt", "x");

  testing::FaultyFileSystem files;
  const std::size_t baseline = open_descriptors();
  std::size_t peak = 0;
  // Sampled at each listed name, so the count is also taken at the deepest level, where the most
  // folders would be open.
  files.on_listed([&](const std::string&, std::string_view) { peak = std::max(peak, open_descriptors()); });
  const WalkRun run = walk(dir.path(), WalkOptions{}, files);

  EXPECT_EQ(run.result.counters.entries_emitted, 202u);  // root, 200 folders, the leaf
  EXPECT_TRUE(run.result.issues.empty());
  EXPECT_EQ(run.relative_paths().back(), relative + "/leaf.txt");
  // One descriptor per level would exceed this bound. Had nothing been sampled, `peak` would still
  // be 0 and the unsigned subtraction would wrap to a huge value, which fails as well.
  EXPECT_LT(peak - baseline, 160u);
  for (const ScanCandidate& c : run.progress.candidates) EXPECT_EQ(c.identity_source, IdentitySource::Native);
}

}  // namespace
}  // namespace korvane::watcher
