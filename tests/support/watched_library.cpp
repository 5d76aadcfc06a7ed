/*
 * Runs scans and a watcher over one root and reads the outcome back by SQL. Work goes to app_
 * until reopen() puts a BareApp on the same database file, after which the accessors lead there.
 * scans_ counts the scans reported to the current sink, so that each rescan waits for its own
 * summary.
 */
#include "support/watched_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "app/events.h"
#include "commands/scans.h"
#include "support/scan_events.h"
#include "watcher/scan_engine.h"
#include "watcher/watch_roots.h"

namespace korvane::testing {

using namespace std::chrono_literals;

WatchedLibrary::WatchedLibrary(std::string root) : root_(std::move(root)) {
  // This only registers the root; no scan runs until a test calls rescan().
  auto added = watcher::add_watch_root(app_.state(), records::AddWatchRootInput{root_, true});
  EXPECT_TRUE(added.has_value());
}

// The choice is made at each call, so a reference taken before reopen() still leads to the earlier
// application.
state::AppState& WatchedLibrary::state() { return reopened_ ? reopened_->state : app_.state(); }
app::AppHandle& WatchedLibrary::handle() { return reopened_ ? reopened_->handle : app_.handle(); }
RecordingEventSink& WatchedLibrary::events() { return reopened_ ? reopened_->events : app_.events; }

nlohmann::json WatchedLibrary::rescan() {
  auto roots = commands::prepare_rescan(state(), std::nullopt);
  EXPECT_TRUE(roots.has_value());
  // EXPECT_TRUE records a failure and goes on, so this check must stop the code before `*roots` is
  // read.
  if (!roots) return nullptr;
  watcher::ScanJob job;
  job.source = watcher::ScanSource::Roots;
  job.roots = *roots;
  auto registered = state::start_scan_job(state());
  EXPECT_TRUE(registered.has_value());
  if (!registered) return nullptr;
  EXPECT_TRUE(watcher::launch_scan(handle(), std::move(*registered), std::move(job)).has_value());
  // The third rescan waits for the third summary, not one left from before. The early returns
  // above leave the count alone, as they launch nothing.
  nlohmann::json summary = wait_for_scan_end(events(), ++scans_);
  EXPECT_TRUE(summary.is_object());
  return summary;
}

void WatchedLibrary::stop() { (void)watcher::stop_watcher(handle().watcher); }

void WatchedLibrary::reopen() {
  stop();
  // A previous BareApp goes before the next one opens the database. app_ is only stopped, since
  // the database path comes from its library.
  reopened_.reset();
  reopened_ = std::make_unique<BareApp>();
  ASSERT_TRUE(reopened_->state.library.initialize(app_.library.db_path()).has_value());
  // The new application has an empty sink. After two earlier scans, a count left at 2 would make
  // rescan() wait for a third summary that never comes.
  scans_ = 0;
  rescan();
}

// The caller takes changes() before touching the tree and passes it here. With 3 before, a fourth
// report at 0.5 s and a fifth at 1 s, this returns soon after 2.2 s, as each report restarts the
// quiet time.
void WatchedLibrary::settle(std::size_t changes_before) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  std::size_t seen = changes();
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = changes();
    if (now != seen) {
      seen = now;
      quiet_since = std::chrono::steady_clock::now();
    } else if (now > changes_before && std::chrono::steady_clock::now() - quiet_since > 1200ms) {
      return;
    }
  }
  ADD_FAILURE() << "the watcher reported nothing";
}

std::size_t WatchedLibrary::changes() { return events().named(events::kExternalChangesDetected).size(); }

std::int64_t WatchedLibrary::number(const std::string& sql) {
  auto value = state().library.with_connection([&](db::LibraryDatabase& db) -> Result<std::int64_t> {
    auto statement = KV_TRY(db.connection.prepare(sql));
    if (!KV_TRY(statement.step())) return -1;
    return KV_TRY(statement.int64(0));
  });
  EXPECT_TRUE(value.has_value());
  return value ? *value : -1;
}

std::int64_t WatchedLibrary::id_at(const std::string& path) {
  // The path goes into the SQL as it stands, so it must be normalized already and hold no single
  // quote.
  return number("SELECT id FROM items WHERE normalized_path = '" + path + "'");
}

void WatchedLibrary::tag(std::int64_t id, int tag) {
  const std::string t = std::to_string(tag);
  auto tagged = state().library.with_connection([&](db::LibraryDatabase& db) -> Status {
    // OR IGNORE lets several items share a tag: the row made first stays.
    KV_CHECK(db.connection.exec("INSERT OR IGNORE INTO tags (id, name, normalized_name, color, icon, created_at, "
                                "updated_at) VALUES (" + t + ", 'T" + t + "', 't" + t + "', '#112233', NULL, 1, 1)"));
    KV_CHECK(db.connection.exec("INSERT INTO item_tags (item_id, tag_id, created_at) VALUES (" + std::to_string(id) +
                                ", " + t + ", 1)"));
    return {};
  });
  ASSERT_TRUE(tagged.has_value()) << tagged.error().message;
}

void WatchedLibrary::expect_tagged(const std::string& path, std::int64_t id, int tag) {
  SCOPED_TRACE(path);
  const std::string n = std::to_string(id);
  EXPECT_EQ(id_at(path), id);
  // The comparison yields 1 or 0, and number() gives -1 when the item is gone, so both cases fail
  // here.
  EXPECT_EQ(number("SELECT status = 'available' FROM items WHERE id = " + n), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM item_tags WHERE item_id = " + n), 1);
  EXPECT_EQ(number("SELECT MIN(tag_id) FROM item_tags WHERE item_id = " + n), tag);
}

}  // namespace korvane::testing
