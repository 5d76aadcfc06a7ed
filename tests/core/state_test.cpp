#include "app/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <stdexcept>

#include "db/migrations.h"
#include "support/library.h"

namespace korvane::state {
namespace {

Status body_ok(db::LibraryDatabase&) { return {}; }

TEST(Guards, NoDatabaseYetAnswersNotInitialized) {
  AppState state;
  auto full = state.with_unlocked_connection(body_ok);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ErrorCode::AppNotInitialized);
  EXPECT_EQ(full.error().message, "L’application locale n’est pas encore initialisée.");
  auto plain = state.with_connection(body_ok);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, ErrorCode::AppNotInitialized);
}

TEST(Guards, PasswordIsTestedOnEveryFullGuard) {
  testing::TempLibrary library;
  AppState& state = library.state();
  state.library.set_unlocked(false);
  // No password: the flag does not matter.
  EXPECT_TRUE(state.with_unlocked_connection(body_ok));
  EXPECT_FALSE(*state.is_locked());

  library.exec("UPDATE settings SET password_hash = 'x' WHERE id = 1");
  auto locked = state.with_unlocked_connection(body_ok);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::AuthenticationRequired);
  EXPECT_EQ(locked.error().message, "Déverrouille Korvane pour accéder à la bibliothèque.");
  EXPECT_TRUE(state.with_connection(body_ok)) << "the plain guard has no password test";
  EXPECT_TRUE(*state.is_locked());

  state.library.set_unlocked(true);
  EXPECT_TRUE(state.with_unlocked_connection(body_ok));

  state.library.set_unlocked(false);
  library.exec("UPDATE settings SET password_hash = NULL WHERE id = 1");
  EXPECT_TRUE(state.with_unlocked_connection(body_ok));
}

TEST(Guards, MissingSettingsRowFailsThePasswordTest) {
  testing::TempLibrary library;
  library.exec("DELETE FROM settings");
  auto result = library.state().with_unlocked_connection(body_ok);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::DatabaseUnavailable);
}

TEST(Guards, BodyErrorsPassThroughUnchanged) {
  testing::TempLibrary library;
  AppError expected = not_found_error("tag", 3).with_detail_text("field", "tagId");
  auto result = library.state().with_unlocked_connection(
      [&](db::LibraryDatabase&) -> Result<int> { return expected; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), expected);
}

TEST(Guards, ExceptionInBodyPoisonsTheLibraryLockForGood) {
  testing::TempLibrary library;
  AppState& state = library.state();
  EXPECT_THROW(state.with_unlocked_connection([](db::LibraryDatabase&) -> Status {
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = state.with_unlocked_connection(body_ok);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Unknown);
    EXPECT_TRUE(result.error().recoverable);
    EXPECT_EQ(result.error().message, "L’état local de l’application est momentanément indisponible.");
  }
  EXPECT_EQ(state.password_configured().error().code, ErrorCode::Unknown);
  // The other locks are untouched.
  EXPECT_TRUE(state.is_scan_active());
}

Result<std::int64_t> count_tags(db::LibraryDatabase& db) {
  auto stmt = KV_TRY(db.connection.prepare("SELECT count(*) FROM tags"));
  KV_CHECK(stmt.step_row());
  return KV_TRY(stmt.int64(0));
}

TEST(ReadGuard, AppliesTheFullGuardsChecks) {
  struct Case {
    const char* name;
    void (*arrange)(testing::TempLibrary&);
    ErrorCode expected;
  };
  const Case cases[] = {
      {"password set, not unlocked",
       [](testing::TempLibrary& l) {
         l.exec("UPDATE settings SET password_hash = 'x' WHERE id = 1");
         l.state().library.set_unlocked(false);
       },
       ErrorCode::AuthenticationRequired},
      {"library lock poisoned", [](testing::TempLibrary& l) { l.state().library.mark_poisoned(); },
       ErrorCode::Unknown},
      {"no database", [](testing::TempLibrary& l) { (*l.state().library.lock_slot())->database.reset(); },
       ErrorCode::AppNotInitialized},
  };
  for (const Case& c : cases) {
    testing::TempLibrary library;
    c.arrange(library);
    auto result = library.state().with_unlocked_reader(count_tags);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.expected) << c.name;
  }
  AppState bare;
  EXPECT_EQ(bare.with_unlocked_reader(count_tags).error().code, ErrorCode::AppNotInitialized);
}

TEST(ReadGuard, ReadsTheLastCommitWhileTheLibraryIsHeld) {
  testing::TempLibrary library;
  AppState& state = library.state();
  auto held = state.with_unlocked_connection([&](db::LibraryDatabase& db) -> Status {
    auto tx = KV_TRY(db::Transaction::begin(db.connection));
    KV_CHECK(db.connection.exec("INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
                                "VALUES ('a', 'a', '#000000', 1, 1)"));
    // The library lock is held here; the read neither waits for it nor sees
    // the open write.
    auto during = state.with_unlocked_reader(count_tags);
    EXPECT_TRUE(during);
    EXPECT_EQ(during.value_or(-1), 0);
    KV_CHECK(tx.commit());
    return {};
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(state.with_unlocked_reader(count_tags).value_or(-1), 1);
}

TEST(ReadGuard, FollowsTheLibraryWhenItIsSwapped) {
  testing::TempLibrary library;
  AppState& state = library.state();
  const std::string wal = library.db_path() + "-wal";
  library.exec("INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
               "VALUES ('a', 'a', '#000000', 1, 1)");
  ASSERT_EQ(state.with_unlocked_reader(count_tags).value_or(-1), 1);
  {
    // As a restore does: take the live database out and close it. The read
    // connection is gone before, so this close is the last and folds the
    // journal into the file.
    auto locked = state.library.lock_slot();
    auto& guard = *locked;
    db::LibraryDatabase live = std::move(*guard->database);
    guard->database.reset();
    ASSERT_TRUE(live.connection.close());
    EXPECT_FALSE(std::filesystem::exists(wal));
  }
  EXPECT_EQ(state.with_unlocked_reader(count_tags).error().code, ErrorCode::AppNotInitialized);

  // Another file put in place is what the reads see next.
  const std::string other = library.dir().join("other.sqlite3");
  auto opened = db::open_database(other);
  ASSERT_TRUE(opened);
  (*state.library.lock_slot())->database = std::move(opened->database);
  EXPECT_EQ(state.with_unlocked_reader(count_tags).value_or(-1), 0);
  EXPECT_EQ((*state.library.lock_reader())->database->path, other);
}

TEST(ScanRegistry, OneScanAtATimeAndTheStatusFollows) {
  testing::TempLibrary library;
  AppState& state = library.state();
  auto first = start_scan_job(state);
  ASSERT_TRUE(first);
  const std::string& id = first->scan_id;
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-');
    else EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
  }
  EXPECT_EQ(id[14], '4');

  auto second = start_scan_job(state);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::ScanInProgress);
  EXPECT_EQ(std::get<std::string>(*second.error().detail("scanId")), id);

  auto status = *state.indexer_status_snapshot();
  EXPECT_EQ(status.state, IndexerState::Scanning);
  EXPECT_EQ(status.active_scan_id, id);
  EXPECT_EQ(status.message, "Analyse de la bibliothèque en cours.");

  // Watcher writes during a scan only add pending changes, saturating.
  auto during = *state.set_watcher_status(IndexerState::Watching, 5, std::string("x"));
  EXPECT_EQ(during.state, IndexerState::Scanning);
  EXPECT_EQ(during.pending_changes, 5u);
  during = *state.set_watcher_status(IndexerState::Watching, std::numeric_limits<std::uint64_t>::max(), {});
  EXPECT_EQ(during.pending_changes, std::numeric_limits<std::uint64_t>::max());
  auto reconciled = *state.mark_reconciled(77);
  EXPECT_EQ(reconciled.state, IndexerState::Scanning);
  EXPECT_EQ(reconciled.pending_changes, 0u);
  EXPECT_EQ(reconciled.last_reconciled_at, 77);

  EXPECT_TRUE(*state.request_scan_cancel(id));
  EXPECT_TRUE(first->cancel_flag->is_set());
  EXPECT_FALSE(*state.request_scan_cancel("other"));

  ASSERT_TRUE(state.finish_scan(id, ScanEnd::Failed, 0));
  status = *state.indexer_status_snapshot();
  EXPECT_EQ(status.state, IndexerState::Error);
  EXPECT_EQ(status.message, "Le scan s’est terminé avec une erreur interne.");
  EXPECT_FALSE(status.active_scan_id);
  EXPECT_EQ(status.last_reconciled_at, 77);
  EXPECT_FALSE(*state.is_scan_active());

  auto third = start_scan_job(state);
  ASSERT_TRUE(third);
  ASSERT_TRUE(state.set_scan_message(id, "stale"));
  EXPECT_EQ(state.indexer_status_snapshot()->message, "Analyse de la bibliothèque en cours.");
  ASSERT_TRUE(state.finish_scan(third->scan_id, ScanEnd::Reconciled, 99));
  status = *state.indexer_status_snapshot();
  EXPECT_EQ(status.state, IndexerState::Idle);
  EXPECT_EQ(status.last_reconciled_at, 99);
  EXPECT_FALSE(status.message);

  auto idle = *state.mark_reconciled(100);
  EXPECT_EQ(idle.state, IndexerState::Watching);
}

TEST(ScanRegistry, StartNeedsAnUnlockedLibrary) {
  AppState state;
  EXPECT_EQ(start_scan_job(state).error().code, ErrorCode::AppNotInitialized);
  EXPECT_FALSE(*state.is_scan_active());
}

TEST(ScanRegistry, NulBytesAreRefusedWithTheirField) {
  EXPECT_TRUE(ensure_no_nul("", "scanId"));
  auto refused = ensure_no_nul(std::string_view("a\0b", 3), "scanId");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::ValidationFailed);
  EXPECT_EQ(refused.error().message, "La valeur fournie est invalide.");
  EXPECT_EQ(std::get<std::string>(*refused.error().detail("field")), "scanId");
}

}  // namespace
}  // namespace korvane::state
