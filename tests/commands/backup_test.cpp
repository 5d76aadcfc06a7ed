#include "commands/backup.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/backup_files.h"
#include "support/errors.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

using testing::BareApp;

using testing::error_of;

const std::vector<std::pair<const char*, std::function<std::optional<AppError>(app::AppHandle&)>>>& guarded() {
  static const std::vector<std::pair<const char*, std::function<std::optional<AppError>(app::AppHandle&)>>> bodies = {
      {"rebuild_index", [](app::AppHandle& a) { return error_of(rebuild_index_blocking(a)); }},
      {"open_data_directory", [](app::AppHandle& a) { return error_of(open_data_directory_blocking(a)); }},
      {"create_backup", [](app::AppHandle& a) { return error_of(create_backup_blocking({std::nullopt}, a)); }},
      {"restore_backup", [](app::AppHandle& a) { return error_of(restore_backup_blocking({"/nowhere"}, a)); }},
  };
  return bodies;
}

TEST(MaintenanceGuards, RefuseBeforeInitialisationAndWhileLocked) {
  for (const auto& [name, body] : guarded()) {
    SCOPED_TRACE(name);
    BareApp bare;
    auto before = body(bare.handle);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->code, ErrorCode::AppNotInitialized);

    testing::TestApp app;
    app.library.exec("UPDATE settings SET password_hash = '$argon2id$x' WHERE id = 1");
    app.state().library.set_unlocked(false);
    auto locked = body(app.handle());
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->code, ErrorCode::AuthenticationRequired);
    EXPECT_TRUE(app.launcher.calls().empty());
  }
}

TEST(RebuildIndex, AnswersAFreshIdThatNamesNoScan) {
  testing::TestApp app;
  auto first = rebuild_index_blocking(app.handle());
  auto second = rebuild_index_blocking(app.handle());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->scan_id.size(), 48u);
  EXPECT_EQ(first->scan_id.rfind("maintenance-", 0), 0u);
  EXPECT_NE(first->scan_id, second->scan_id);
  EXPECT_FALSE(*app.state().is_scan_active());
  EXPECT_TRUE(app.events.events().empty());

  ASSERT_TRUE(app.state().begin_scan("running"));
  auto refused = rebuild_index_blocking(app.handle());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(refused.error().message, "Attends la fin du scan avant de reconstruire l’index.");
}

TEST(OpenFolders, DataFolderAndRepositoryGoToTheLauncher) {
  testing::TestApp app;
  ASSERT_TRUE(open_data_directory_blocking(app.handle()));
  BareApp bare;  // the project page needs no library
  ASSERT_TRUE(open_repository_blocking(bare.handle, "https://example.org/korvane"));
  EXPECT_EQ(app.launcher.calls(),
            (std::vector<platform::RecordingLauncher::Call>{{"open", app.library.dir().path()}}));
  EXPECT_EQ(bare.launcher.calls(),
            (std::vector<platform::RecordingLauncher::Call>{{"openUri", "https://example.org/korvane"}}));

  app.launcher.fail_calls(true);
  bare.launcher.fail_calls(true);
  for (const Status& refused : {open_data_directory_blocking(app.handle()),
                                open_repository_blocking(bare.handle, "https://example.org/korvane")}) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Io);
    EXPECT_EQ(refused.error().message, "L’opération locale n’a pas pu être effectuée.");
  }
}

// The restore took effect: the front end must hear success to reload the
// restored library, and hears of the watcher as a background failure.
TEST(RestoreCommand, WatcherFailureAfterTheSwapIsABackgroundError) {
  testing::TestApp app;
  testing::TempDir scratch;
  const std::string chosen = testing::write_marked_backup(scratch.join("b.korvane-backup"), "restored");
  auto result = restore_backup_blocking({chosen}, app.handle(), [](backup::RestoreStep step) -> Status {
    if (step == backup::RestoreStep::RestartWatcher) return io_error();
    return {};
  });
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->restored);
  auto reported = app.events.named(events::kBackgroundError);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].payload.find("\"operation\":\"watcher-after-restore\""), std::string::npos);
  EXPECT_NE(reported[0].payload.find("\"code\":\"io\""), std::string::npos);
  EXPECT_EQ(*testing::read_markers(app.library.db_path()), std::vector<std::string>{"restored"});
}

}  // namespace
}  // namespace korvane::commands
