#include "platform/durable_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/backup_files.h"
#include "support/temp_dir.h"

namespace korvane::platform {
namespace {

// /dev/shm is another file system than the temporary folder on this system,
// where no hard link can cross.
TEST(LinkOrCopy, CopiesPrivatelyWhereNoHardLinkCanBeMade) {
  testing::TempDir target_dir;
  const std::string source = "/dev/shm/korvane-link-test-" + std::to_string(::getpid());
  testing::write_bytes(source, std::string(200000, 'k'));
  struct stat a{}, b{};
  if (::stat(source.c_str(), &a) != 0 || ::stat(target_dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    ::unlink(source.c_str());
    GTEST_SKIP() << "needs two file systems";
  }
  const std::string target = target_dir.join("second name");
  ASSERT_TRUE(link_or_copy_file(source, target));
  EXPECT_EQ(testing::read_bytes(target), testing::read_bytes(source));
  ASSERT_EQ(::stat(target.c_str(), &b), 0);
  EXPECT_EQ(b.st_mode & 0777, 0600u);

  // A name already taken is never overwritten.
  testing::write_bytes(target, "kept");
  auto again = link_or_copy_file(source, target);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  EXPECT_EQ(testing::read_bytes(target), "kept");
  ::unlink(source.c_str());
}

TEST(ReplaceFileDurably, TheNameHoldsTheOldContentOrTheNewOneAndNoTemporaryStays) {
  testing::TempDir dir;
  const std::string path = dir.join("journal");
  const std::string temp = dir.join(".journal.tmp");
  testing::write_bytes(path, "old");
  testing::write_bytes(temp, "left by a write cut short");
  ASSERT_TRUE(replace_file_durably(path, temp, "new"));
  EXPECT_EQ(testing::read_bytes(path), "new");
  EXPECT_FALSE(file_key(temp, false));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder in the way of the rename: the failure leaves nothing behind.
  const std::string blocked = dir.join("folder");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  EXPECT_FALSE(replace_file_durably(blocked, temp, "lost"));
  EXPECT_FALSE(file_key(temp, false));
}

}  // namespace
}  // namespace korvane::platform
