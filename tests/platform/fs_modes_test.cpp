/*
 * Creates a nested private folder under several umasks and checks that the new levels get mode
 * 0700 while the folder already there keeps its own.
 */
#include "platform/fs_modes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(CreatePrivateDir, TheFolderAndItsMissingParentsAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    testing::TempDir tree;
    const std::string existing = tree.make_dir("share");
    ::chmod(existing.c_str(), 0755);
    // The umask belongs to the whole process, so it is put back before the assertions, which may
    // leave the test early.
    const mode_t before = ::umask(mask);
    const Status made = create_private_dir(tree.join("share/a/b/korvane"));
    ::umask(before);
    ASSERT_TRUE(made);
    for (const char* folder : {"share/a", "share/a/b", "share/a/b/korvane"}) {
      EXPECT_EQ(mode_of(tree.join(folder)), 0700u) << folder;
    }
    EXPECT_EQ(mode_of(existing), 0755u) << "an existing folder is left as it is";
  }
}

}  // namespace
}  // namespace korvane::platform
