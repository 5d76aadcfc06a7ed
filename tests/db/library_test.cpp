/*
 * Drives the guards that stand between a command and the library's database: the plain guard, the
 * full guard that adds a password test, and the read guard that works on a connection of its own.
 * A small body goes through a guard, and the Result shows whether the guard refused, the body
 * failed or a value came back. What decides is shared state: the database slot, the unlocked flag,
 * the password hash in the settings row and the poison mark. Most tests change one of these first,
 * then call again on the same library to see whether the effect lasts.
 */
#include "db/library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/state.h"
#include "support/library.h"

namespace korvane::db {
namespace {

// Succeeds without touching the database, so a failed result in these tests comes from the guard
// itself.
Status body_ok(LibraryDatabase&) { return {}; }

TEST(Guards, NoDatabaseYetAnswersNotInitialized) {
  Library lib;
  auto full = lib.with_unlocked_connection(body_ok);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ErrorCode::AppNotInitialized);
  EXPECT_EQ(full.error().message, "L’application locale n’est pas encore initialisée.");
  // Leaving out the password test does not spare the plain guard the database test.
  auto plain = lib.with_connection(body_ok);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().code, ErrorCode::AppNotInitialized);
}

TEST(Guards, PasswordIsTestedOnEveryFullGuard) {
  testing::TempLibrary library;
  Library& lib = library.state().library;
  lib.set_unlocked(false);
  // No password: the flag does not matter.
  EXPECT_TRUE(lib.with_unlocked_connection(body_ok));
  EXPECT_FALSE(*lib.is_locked());

  // Only the row changes here, with no call on the Library, so the next guard has to read the hash
  // anew to notice it.
  library.exec("UPDATE settings SET password_hash = 'x' WHERE id = 1");
  auto locked = lib.with_unlocked_connection(body_ok);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().code, ErrorCode::AuthenticationRequired);
  EXPECT_EQ(locked.error().message, "Déverrouille Korvane pour accéder à la bibliothèque.");
  EXPECT_TRUE(lib.with_connection(body_ok)) << "the plain guard has no password test";
  EXPECT_TRUE(*lib.is_locked());

  lib.set_unlocked(true);
  EXPECT_TRUE(lib.with_unlocked_connection(body_ok));

  // Locked means a hash is present and the flag is off. With the hash back to NULL, the same
  // cleared flag no longer refuses anyone.
  lib.set_unlocked(false);
  library.exec("UPDATE settings SET password_hash = NULL WHERE id = 1");
  EXPECT_TRUE(lib.with_unlocked_connection(body_ok));
}

TEST(Guards, MissingSettingsRowFailsThePasswordTest) {
  testing::TempLibrary library;
  // Without the row there is no answer to whether a password is set. The guard must fail then, not
  // take the absence for "no password".
  library.exec("DELETE FROM settings");
  auto result = library.state().library.with_unlocked_connection(body_ok);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::DatabaseUnavailable);
}

TEST(Guards, BodyErrorsPassThroughUnchanged) {
  testing::TempLibrary library;
  AppError expected = not_found_error("tag", 3).with_detail_text("field", "tagId");
  auto result = library.state().library.with_unlocked_connection(
      [&](LibraryDatabase&) -> Result<int> { return expected; });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), expected);
}

TEST(Guards, ExceptionInBodyPoisonsTheLibraryLockForGood) {
  testing::TempLibrary library;
  Library& lib = library.state().library;
  // The exception reaches the caller instead of becoming an error, and the lock it crossed stays
  // poisoned.
  EXPECT_THROW(lib.with_unlocked_connection([](LibraryDatabase&) -> Status {
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Two rounds, because a refused call must not clear the poison for the next one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = lib.with_unlocked_connection(body_ok);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Unknown);
    EXPECT_TRUE(result.error().recoverable);
    EXPECT_EQ(result.error().message, "L’état local de l’application est momentanément indisponible.");
  }
  EXPECT_EQ(lib.is_password_set().error().code, ErrorCode::Unknown);
  // The other locks are untouched.
  EXPECT_TRUE(library.state().is_scan_active());
}

// Serves as body for both the read guard and the full guard. Callers add value_or(-1), which keeps
// a failed call apart from a true count of 0.
Result<std::int64_t> count_tags(LibraryDatabase& db) {
  auto stmt = KV_TRY(db.connection.prepare("SELECT count(*) FROM tags"));
  KV_CHECK(stmt.step_row());
  return KV_TRY(stmt.int64(0));
}

TEST(ReadGuard, AppliesTheFullGuardsChecks) {
  // Each arrange function breaks one condition of an otherwise usable library.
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
    // A new library for each case, since a poisoned lock or an emptied slot would spill over into
    // the next one.
    testing::TempLibrary library;
    c.arrange(library);
    auto result = library.state().library.with_unlocked_reader(count_tags);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.expected) << c.name;
  }
  // Here no database was ever put in place, unlike the case above that removes one.
  Library bare;
  EXPECT_EQ(bare.with_unlocked_reader(count_tags).error().code, ErrorCode::AppNotInitialized);
}

TEST(ReadGuard, ReadsTheLastCommitWhileTheLibraryIsHeld) {
  testing::TempLibrary library;
  Library& lib = library.state().library;
  auto held = lib.with_unlocked_connection([&](LibraryDatabase& db) -> Status {
    auto tx = KV_TRY(Transaction::begin(db.connection));
    KV_CHECK(db.connection.exec("INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
                                "VALUES ('a', 'a', '#000000', 1, 1)"));
    // The library lock is held here; the read neither waits for it nor sees
    // the open write.
    auto during = lib.with_unlocked_reader(count_tags);
    EXPECT_TRUE(during);
    // The inserted tag is still uncommitted on the other connection, so the count is 0 and not 1.
    // A read that failed would show -1.
    EXPECT_EQ(during.value_or(-1), 0);
    KV_CHECK(tx.commit());
    return {};
  });
  ASSERT_TRUE(held);
  EXPECT_EQ(lib.with_unlocked_reader(count_tags).value_or(-1), 1);
}

// A read that throws (memory refused, a bound broken) fails alone: every
// later command, reading or writing, is served as before.
TEST(ReadGuard, ABodyThatThrowsFailsItsOwnCallOnly) {
  testing::TempLibrary library;
  Library& lib = library.state().library;
  library.exec("INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
               "VALUES ('a', 'a', '#000000', 1, 1)");
  // Two different exceptions: a refused allocation, and the out_of_range that at(3) throws on an
  // empty vector.
  const std::vector<std::function<void()>> throws = {
      [] { throw std::bad_alloc(); },
      [] { (void)std::vector<int>().at(3); },
  };
  for (const auto& fault : throws) {
    auto failed = lib.with_unlocked_reader([&](LibraryDatabase& db) -> Result<std::int64_t> {
      KV_TRY(count_tags(db));  // a statement of the read connection was used
      fault();
      return 0;
    });
    // Here the exception is turned into an error, whereas the full guard lets it through and
    // poisons the lock.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, ErrorCode::Unknown);
    EXPECT_EQ(failed.error().message, "L’état local de l’application est momentanément indisponible.");
    EXPECT_FALSE(lib.is_poisoned());
    EXPECT_EQ(lib.with_unlocked_reader(count_tags).value_or(-1), 1);
    EXPECT_TRUE((*lib.lock_reader())->database) << "reads still go to the read connection";
    EXPECT_EQ(lib.with_unlocked_connection(count_tags).value_or(-1), 1);
  }
}

TEST(ReadGuard, FollowsTheLibraryWhenItIsSwapped) {
  testing::TempLibrary library;
  Library& lib = library.state().library;
  const std::string wal = library.db_path() + "-wal";
  library.exec("INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
               "VALUES ('a', 'a', '#000000', 1, 1)");
  ASSERT_EQ(lib.with_unlocked_reader(count_tags).value_or(-1), 1);
  {
    // As a restore does: take the live database out and close it. The read
    // connection is gone before, so this close is the last and folds the
    // journal into the file.
    auto locked = lib.lock_slot();
    auto& guard = *locked;
    LibraryDatabase live = std::move(*guard->database);
    guard->database.reset();
    ASSERT_TRUE(live.connection.close());
    // SQLite removes the -wal file when the last connection closes, so a read connection left open
    // would keep it on disk.
    EXPECT_FALSE(std::filesystem::exists(wal));
  }
  EXPECT_EQ(lib.with_unlocked_reader(count_tags).error().code, ErrorCode::AppNotInitialized);

  // Another file put in place is what the reads see next.
  const std::string other = library.dir().join("other.sqlite3");
  // The new file has no tags while the old one had one, so a count of 0 below proves which file
  // was read.
  auto opened = open_database(other);
  ASSERT_TRUE(opened);
  (*lib.lock_slot())->database = std::move(opened->database);
  EXPECT_EQ(lib.with_unlocked_reader(count_tags).value_or(-1), 0);
  EXPECT_EQ((*lib.lock_reader())->database->path, other);
}

}  // namespace
}  // namespace korvane::db
