/*
 * Runs the add, remove and list commands for watch roots against a test application and a
 * temporary directory tree. After a command the tests look at the returned value or error code, at
 * the rows left in the table and at the watcher status events recorded by the app. The fixture's
 * one app carries rows and events from step to step, so later expectations depend on the calls
 * before them.
 */
#include "commands/watch_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/library_rows.h"
#include "support/scan_events.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {
namespace {

using nlohmann::json;
using testing::payloads;

class WatchRootCommandsTest : public ::testing::Test {
 protected:
  std::vector<watcher::WatchRoot> roots() { return list_watch_roots(app.handle()).value(); }
  // back() needs at least one recorded status event, so call this only after a command that has
  // restarted the watcher.
  json last_status() { return payloads(app.events, events::kWatcherStatusChanged).back()["status"]; }

  testing::TestApp app;
  testing::TempDir tree;
};

// A real watcher follows the table: watching while a root exists, idle once
// the last one is gone.
TEST_F(WatchRootCommandsTest, AddAndRemoveRestartTheWatcher) {
  const std::string folder = tree.make_dir("watched");
  auto added = add_watch_root({folder, true}, app.handle());
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(added->path, folder);
  EXPECT_TRUE(added->recursive);
  EXPECT_EQ(roots(), std::vector<watcher::WatchRoot>{*added});
  EXPECT_EQ(last_status()["state"], "watching");

  ASSERT_TRUE(remove_watch_root({added->id}, app.handle()).has_value());
  EXPECT_TRUE(roots().empty());
  EXPECT_EQ(last_status()["state"], "idle");
  EXPECT_EQ(last_status()["message"], "Aucune racine à surveiller.");
}

TEST_F(WatchRootCommandsTest, AFailedRestartIsTheAnswerButTheChangeStays) {
  const std::string folder = tree.make_dir("kept");
  // Poisoning the running state makes the restart fail while the table write still goes through,
  // so the error and the stored row can be checked apart.
  app.watcher.running.mark_poisoned();

  auto added = add_watch_root({folder, false}, app.handle());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().code, ErrorCode::Unknown);
  ASSERT_EQ(roots().size(), 1u);

  // The id has to come from the list, because the failed add answered with an error and not with
  // the new row.
  auto removed = remove_watch_root({roots()[0].id}, app.handle());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, ErrorCode::Unknown);
  EXPECT_TRUE(roots().empty());
}

TEST_F(WatchRootCommandsTest, RefusalsComeBeforeAnyChangeOrRestart) {
  const std::string folder = tree.make_dir("twice");
  ASSERT_TRUE(add_watch_root({folder, true}, app.handle()).has_value());
  // Taken after the one accepted add; the same count at the end shows that none of the refused
  // calls emitted a status.
  const std::size_t statuses = app.events.named(events::kWatcherStatusChanged).size();

  EXPECT_EQ(add_watch_root({folder, true}, app.handle()).error().code, ErrorCode::AlreadyExists);
  EXPECT_EQ(add_watch_root({tree.join("missing"), true}, app.handle()).error().code, ErrorCode::Io);
  auto zero = remove_watch_root({0}, app.handle());
  EXPECT_EQ(zero.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(std::get<std::string>(zero.error().context->at("field")), "watchRootId");
  auto unknown = remove_watch_root({9999}, app.handle());
  EXPECT_EQ(unknown.error().code, ErrorCode::NotFound);
  EXPECT_EQ(std::get<std::string>(unknown.error().context->at("entity")), "watchRoot");

  app.library.exec("UPDATE settings SET password_hash = 'stored-hash'");
  app.state().library.set_unlocked(false);
  EXPECT_EQ(add_watch_root({tree.make_dir("locked"), true}, app.handle()).error().code,
            ErrorCode::AuthenticationRequired);
  EXPECT_EQ(remove_watch_root({1}, app.handle()).error().code, ErrorCode::AuthenticationRequired);
  EXPECT_EQ(list_watch_roots(app.handle()).error().code, ErrorCode::AuthenticationRequired);
  // Counted straight from the table, since the list command is itself refused while the library is
  // locked. The one row is from the first add.
  EXPECT_EQ(testing::query_int(app.library, "SELECT COUNT(*) FROM watch_roots"), 1);
  EXPECT_EQ(app.events.named(events::kWatcherStatusChanged).size(), statuses);
}

}  // namespace
}  // namespace korvane::commands
