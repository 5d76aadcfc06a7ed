/*
 * Checks how a path and its metadata become a walk entry, and how that entry becomes a scan
 * candidate with a stable key. The first tests feed fixed values to the pure steps: time
 * conversion, key formatting and entry building. The candidate tests then chain these steps, most
 * of them on real files in a temporary folder: metadata is read, turned into an entry, and passed
 * on to be given a native or a fallback identity. The last test covers paths that are refused with
 * a validation error instead.
 */
#include "watcher/entry.h"

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/faulty_file_system.h"
#include "support/temp_dir.h"

namespace korvane::watcher {
namespace {

using platform::FileMetadata;
using platform::FileType;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(EntryTimes, MillisecondsAreTruncatedTowardZeroFromTheTotal) {
  // The nanoseconds count forward from the second, also before 1970. So -1 s with 998'500'000 ns
  // is -1000 + 998.5 = -1.5 ms, and dropping the fraction of that total gives -1. Truncating the
  // nanoseconds to 998 ms first would give -2.
  struct Case {
    std::int64_t seconds;
    std::uint32_t nanoseconds;
    std::int64_t millis;
  };
  const std::vector<Case> cases = {
      {0, 1'500'000, 1},           // 1.5 ms after 1970
      {-1, 998'500'000, -1},       // 1.5 ms before: -1, not -2
      {-1, 0, -1000},
      {-1, 999'999'999, 0},        // 1 ns before 1970
      {1, 999'999'999, 1999},
      {1'700'000'000, 123'456'789, 1'700'000'000'123},
      {kMax, 999'999'999, kMax},   // held at the top
      {std::numeric_limits<std::int64_t>::min(), 0, -kMax},
  };
  for (const Case& c : cases)
    EXPECT_EQ(unix_millis(c.seconds, c.nanoseconds), c.millis) << c.seconds << " s " << c.nanoseconds << " ns";
}

TEST(StableKeys, NativeAndFallbackKeysKeepTheirExactFormats) {
  // Sixteen different byte values make any change of order visible in the expected hex text.
  std::array<std::uint8_t, 16> bytes{};
  for (std::uint8_t i = 0; i < 16; ++i) bytes[i] = i;
  const FileIdentity native = format_windows_identity(0x1A2B, bytes);
  EXPECT_EQ(native.stable_key, "win32:v1:0000000000001a2b:000102030405060708090a0b0c0d0e0f");
  // 9 characters of "win32:v1:", 16 hex digits for the volume, a colon and 32 digits for the file:
  // 9 + 16 + 1 + 32 = 58. Zero padding keeps that length for small numbers too.
  EXPECT_EQ(native.stable_key.size(), 58u);
  EXPECT_EQ(native.volume_id, "0000000000001a2b");
  EXPECT_EQ(native.file_id, "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(native.kind, IdentityKind::Windows);
  EXPECT_EQ(format_windows_identity(UINT64_MAX, {}).stable_key,
            "win32:v1:ffffffffffffffff:00000000000000000000000000000000");

  struct Case {
    std::string key;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> modified;
    std::string expected;
  };
  // An absent size or time is written as "none", which keeps it apart from a real 0. The key may
  // hold colons itself, as "c:\docs\a.txt" does, and its length of 13 tells where it ends.
  const std::vector<Case> cases = {
      {"c:\\docs\\a.txt", 12, 345, "fallback:v1:13:c:\\docs\\a.txt:size=12:mtime=345"},
      {"/docs", std::nullopt, -15, "fallback:v1:5:/docs:size=none:mtime=-15"},
      {"/x", std::nullopt, std::nullopt, "fallback:v1:2:/x:size=none:mtime=none"},
      {"/é", 0, 0, "fallback:v1:3:/é:size=0:mtime=0"},  // the length counts bytes
      {"/a", UINT64_MAX, -kMax,
       "fallback:v1:2:/a:size=18446744073709551615:mtime=-9223372036854775807"},
  };
  for (const Case& c : cases) {
    const FileIdentity fallback = fallback_identity(c.key, c.size, c.modified);
    EXPECT_EQ(fallback.stable_key, c.expected);
    EXPECT_EQ(fallback.kind, IdentityKind::Fallback);
    EXPECT_FALSE(fallback.volume_id.has_value());
    EXPECT_FALSE(fallback.file_id.has_value());
  }
}

TEST(Entries, KindSizeNameAndFlagsFollowTheMetadata) {
  // Every case gets size 42, so an entry without a size shows that its kind dropped it, not that
  // the metadata lacked one.
  auto md = [](FileType type, bool mount_root = false) {
    FileMetadata m;
    m.type = type;
    m.mount_root = mount_root;
    m.size = 42;
    m.modified_seconds = 2;
    return m;
  };
  struct Case {
    std::string path;
    FileMetadata metadata;
    bool follow;
    EntryKind kind;
    std::optional<std::uint64_t> size;
    std::string name;
    std::optional<std::string> extension;
    bool hidden;
  };
  // Folders and unfollowed links or mounts carry no size, while special files keep theirs. A
  // leading dot hides the entry and starts no extension: ".bashrc" has none, but ".cache.d" has
  // "d". The same mount root is a plain folder once following is asked for.
  const std::vector<Case> cases = {
      {"/d/report.final.PDF", md(FileType::Regular), false, EntryKind::File, 42, "report.final.PDF", "PDF", false},
      {"/d/sub", md(FileType::Directory), false, EntryKind::Folder, std::nullopt, "sub", std::nullopt, false},
      {"/d/.bashrc", md(FileType::Regular), false, EntryKind::File, 42, ".bashrc", std::nullopt, true},
      {"/d/.cache.d", md(FileType::Directory), false, EntryKind::Folder, std::nullopt, ".cache.d", "d", true},
      {"/d/trailing.", md(FileType::Regular), false, EntryKind::File, 42, "trailing.", std::nullopt, false},
      {"/d/link", md(FileType::Symlink), false, EntryKind::ReparsePointNotFollowed, std::nullopt, "link",
       std::nullopt, false},
      {"/d/mnt", md(FileType::Directory, true), false, EntryKind::ReparsePointNotFollowed, std::nullopt, "mnt",
       std::nullopt, false},
      {"/d/mnt", md(FileType::Directory, true), true, EntryKind::Folder, std::nullopt, "mnt", std::nullopt, false},
      {"/d/pipe", md(FileType::Fifo), false, EntryKind::Special, 42, "pipe", std::nullopt, false},
      {"/d/tty", md(FileType::CharDevice), true, EntryKind::Special, 42, "tty", std::nullopt, false},
      {"/", md(FileType::Directory), false, EntryKind::Folder, std::nullopt, "/", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const WalkEntry e = entry_from_metadata(c.path, c.metadata, c.follow);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.size, c.size);
    // 2 s from the metadata, in milliseconds.
    EXPECT_EQ(e.modified, 2000);
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.extension, c.extension);
    EXPECT_EQ(e.hidden, c.hidden);
    EXPECT_FALSE(e.system);
    EXPECT_EQ(is_indexable(e.kind), c.kind == EntryKind::File || c.kind == EntryKind::Folder);
  }
}

WalkEntry file_entry(const std::string& path) {
  auto md = platform::default_file_system().metadata(path, false);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and needs a void
  // function. On failure the default metadata below lets the caller go on.
  EXPECT_TRUE(md.has_value()) << path;
  return entry_from_metadata(path, md.value_or(FileMetadata{}), false);
}

TEST(Candidates, ARealFileGetsItsKeyParentAndNativeIdentity) {
  testing::TempDir dir;
  const std::string path = dir.write("docs/Note.TXT", "hello");
  auto candidate = build_scan_candidate(file_entry(path), 7);
  ASSERT_TRUE(candidate.has_value()) << candidate.error().message;
  EXPECT_EQ(candidate->normalized_path, path);  // case is kept on this platform
  EXPECT_EQ(candidate->parent_path, dir.join("docs"));
  EXPECT_EQ(candidate->watch_root_id, 7);
  EXPECT_EQ(candidate->status, ItemStatus::Available);
  EXPECT_EQ(candidate->entry.size, 5u);
  EXPECT_EQ(candidate->identity_source, IdentitySource::Native);
  EXPECT_FALSE(candidate->identity_error.has_value());
  // This kind marks a native identity here too, although the file is read on a POSIX system.
  EXPECT_EQ(candidate->identity.kind, IdentityKind::Windows);
  EXPECT_EQ(candidate->identity.stable_key.size(), 58u);
  // The fallback key can be computed even for a candidate with a native identity, from its path,
  // size and modification time.
  EXPECT_EQ(entry_fallback_key(*candidate),
            fallback_identity(path, 5u, candidate->entry.modified).stable_key);
}

TEST(Candidates, AnUnreadableIdentityFallsBackWithoutFailing) {
  testing::TempDir dir;
  const std::string path = dir.write("gone.txt", "abc");
  // Built before the removal, because it reads the file's metadata.
  WalkEntry entry = file_entry(path);

  // The file vanished between the walk and the identity read.
  std::filesystem::remove(path);
  auto vanished = build_scan_candidate(entry, std::nullopt);
  ASSERT_TRUE(vanished.has_value());
  EXPECT_EQ(vanished->identity_source, IdentitySource::FallbackAfterError);
  EXPECT_EQ(vanished->identity_error, (IdentityError{true, ENOENT}));
  EXPECT_EQ(vanished->identity.stable_key, entry_fallback_key(*vanished));

  // An identity the walker could not read travels with the entry.
  entry.prefetched_identity = platform::IdentityFailure{false, 0};
  auto prefetched = build_scan_candidate(entry, std::nullopt);
  ASSERT_TRUE(prefetched.has_value());
  EXPECT_EQ(prefetched->identity_error, (IdentityError{false, 0}));
  EXPECT_EQ(prefetched->identity.kind, IdentityKind::Fallback);
  // The carried result is consumed: the candidate's own copy of the entry no longer holds it.
  EXPECT_FALSE(prefetched->entry.prefetched_identity.has_value());
}

TEST(Candidates, PathsThatCannotBeStoredAreRefused) {
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relative/a.txt", std::string(kPosixNotAbsoluteText)},
      {"", "le chemin est vide"},
      {"/x/../etc/passwd", "les composants de traversal ne sont pas autorisés"},
      {"/tmp/bad\xff.txt", std::string(kPathNotUtf8Text)},
  };
  testing::FaultyFileSystem fs;
  for (const Case& c : cases) {
    WalkEntry entry;
    entry.path = c.path;
    entry.name = "a.txt";
    auto candidate = build_scan_candidate(entry, 1, fs);
    // Fatal, because the error may be read only when there is no value.
    ASSERT_FALSE(candidate.has_value()) << c.path;
    EXPECT_EQ(candidate.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(candidate.error().message, c.message);
    const DetailValue* field = candidate.error().detail("field");
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(std::get<std::string>(*field), "path");
  }
}

}  // namespace
}  // namespace korvane::watcher
