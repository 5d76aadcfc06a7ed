/*
 * Drives the application-password commands and checks both what they answer and what state they
 * leave behind. The fixture's tests start without a password; configure writes a hash straight
 * into the settings row, and the later lock and unlock calls build on each other, so the order of
 * statements within a test matters. An answer is either an AuthStatus pair, password set then
 * locked, or an error reduced to its code. The last test uses an application whose library was not
 * initialised, where the commands answer before looking at the password.
 */
#include "commands/auth.h"

#include <gtest/gtest.h>

#include "commands/backup.h"
#include "support/backup_files.h"
#include "support/library_fixture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

using auth::AuthStatus;

using testing::BareApp;

// The command body does nothing, so its result is that of the gate in front of it: success when
// unlocked, AuthenticationRequired when locked.
Status library_command(state::AppState& state) {
  return state.library.with_unlocked_connection([](db::LibraryDatabase&) -> Status { return {}; });
}

// Success maps to Unknown, so a test that expects a particular refusal fails on comparison instead
// of reading error() from a success.
ErrorCode code_of(const Status& status) { return status ? ErrorCode::Unknown : status.error().code; }
template <class T>
ErrorCode code_of(const Result<T>& result) {
  EXPECT_FALSE(result);
  return result ? ErrorCode::Unknown : result.error().code;
}

class LockTest : public ::testing::Test {
 protected:
  void configure(const std::string& password) {
    // The hash is pasted between single quotes, so it must not contain one. Writing the row leaves
    // the in-memory unlocked flag as it was: the application has a password and is still open,
    // which is where the lock tests begin.
    const std::string hash = testing::cheap_password_hash(password);
    app.library.exec("UPDATE settings SET password_hash = '" + hash + "' WHERE id = 1");
  }
  testing::TestApp app;
};

TEST_F(LockTest, LockedLibraryOpensOnlyToItsPassword) {
  configure("mot de passe");
  state::AppState& state = app.state();
  ASSERT_TRUE(state.library.is_unlocked());

  EXPECT_EQ(*lock_app(app.handle()), (AuthStatus{true, true}));
  EXPECT_FALSE(state.library.is_unlocked());
  EXPECT_EQ(code_of(library_command(state)), ErrorCode::AuthenticationRequired);
  // A locked application cannot change or remove its password, nor copy it.
  EXPECT_EQ(code_of(set_app_password_blocking({std::string("mot de passe"), "nouveau secret"}, app.handle())),
            ErrorCode::AuthenticationRequired);
  EXPECT_EQ(code_of(remove_app_password_blocking({"mot de passe"}, app.handle())),
            ErrorCode::AuthenticationRequired);
  EXPECT_EQ(code_of(create_backup_blocking({std::nullopt}, app.handle())), ErrorCode::AuthenticationRequired);

  // A wrong password must leave the library locked, so the refusal and the flag are both checked
  // before the right password is tried.
  auto wrong = unlock_app_blocking({"pas le bon"}, app.handle());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::InvalidPassword);
  EXPECT_EQ(wrong.error().message, "Le mot de passe est incorrect.");
  EXPECT_FALSE(state.library.is_unlocked());

  EXPECT_EQ(*unlock_app_blocking({"mot de passe"}, app.handle()), (AuthStatus{true, false}));
  EXPECT_TRUE(library_command(state));

  // A wrong password while unlocked changes nothing.
  EXPECT_EQ(code_of(unlock_app_blocking({"pas le bon"}, app.handle())), ErrorCode::InvalidPassword);
  EXPECT_TRUE(state.library.is_unlocked());
}

TEST_F(LockTest, ChangingAndRemovingKeepTheApplicationUnlocked) {
  configure("mot de passe");
  auto changed = set_app_password_blocking({std::string("mot de passe"), "nouveau secret"}, app.handle());
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, (AuthStatus{true, false}));
  EXPECT_FALSE(*app.state().library.is_locked());

  // The old password is now refused and the new one accepted below, which shows that the change
  // replaced the stored hash.
  EXPECT_EQ(code_of(remove_app_password_blocking({"mot de passe"}, app.handle())), ErrorCode::InvalidPassword);
  EXPECT_EQ(*remove_app_password_blocking({"nouveau secret"}, app.handle()), (AuthStatus{false, false}));
  EXPECT_FALSE(*app.state().library.is_password_set());
}

TEST_F(LockTest, LockWithoutPasswordOnlyStopsWatching) {
  EXPECT_EQ(*lock_app(app.handle()), (AuthStatus{false, false}));
  EXPECT_TRUE(app.state().library.is_unlocked());
  EXPECT_TRUE(library_command(app.state()));
  // Unlocking with no password checks only the length.
  EXPECT_EQ(*unlock_app_blocking({"huit car"}, app.handle()), (AuthStatus{false, false}));
  EXPECT_EQ(code_of(unlock_app_blocking({"abc"}, app.handle())), ErrorCode::ValidationFailed);
}

TEST_F(LockTest, LockTellsThatNothingWatchesAnyMore) {
  testing::TempDir root;
  testing::LibraryFixture(app.library).root(root.path());
  const struct {
    const char* name;
    bool password;
    IndexerState state;
    std::optional<std::string> message;
  } cases[] = {
      // As a locked application's bootstrap record reports it.
      {"locked", true, IndexerState::Idle, std::nullopt},
      // Still open, but not watched until the next initialize_app.
      {"no password", false, IndexerState::Paused, std::string(watcher::kWatchingDisabledMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one library, so each writes its own password state; the second must clear
    // the hash left by the first.
    app.library.exec(c.password ? "UPDATE settings SET password_hash = '" + testing::cheap_password_hash("mot de passe") + "'"
                                : std::string("UPDATE settings SET password_hash = NULL"));
    // The "locked" case ends with the flag down. It is raised here directly, without a password,
    // so that the next case starts open.
    app.state().library.set_unlocked(true);
    ASSERT_TRUE(watcher::restart_watcher(app.watcher, app.handle()));
    ASSERT_EQ(app.state().indexer_status_snapshot()->state, IndexerState::Watching);
    // Drops what the restart announced, so the single event counted below can come from the lock
    // alone.
    app.events.clear();

    ASSERT_TRUE(lock_app(app.handle()));
    const IndexerStatus status = *app.state().indexer_status_snapshot();
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.message, c.message);
    const auto told = app.events.named(events::kWatcherStatusChanged);
    ASSERT_EQ(told.size(), 1u);
    // The event must carry the same status as the stored snapshot, so that a listener and a later
    // query agree.
    EXPECT_EQ(told[0].payload, watcher_status_to_json(status));
  }
}

TEST_F(LockTest, LockWaitsForTheScanToEnd) {
  configure("mot de passe");
  // Marks a scan as active without running one. The lock must then be refused and the library left
  // open.
  ASSERT_TRUE(app.state().begin_scan("running"));
  auto locked = lock_app(app.handle());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(locked.error().message, "Attends la fin du scan avant de verrouiller Korvane.");
  EXPECT_FALSE(locked.error().context.has_value());
  EXPECT_TRUE(app.state().library.is_unlocked());
}

TEST(LockBeforeInitialisation, AnswersNotInitialized) {
  BareApp app;
  EXPECT_EQ(code_of(lock_app(app.handle)), ErrorCode::AppNotInitialized);
  EXPECT_EQ(code_of(unlock_app_blocking({"mot de passe"}, app.handle)), ErrorCode::AppNotInitialized);
  EXPECT_EQ(code_of(set_app_password_blocking({std::nullopt, "mot de passe"}, app.handle)),
            ErrorCode::AppNotInitialized);
}

}  // namespace
}  // namespace korvane::commands
