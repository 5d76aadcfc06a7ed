/*
 * Runs the password functions against temporary libraries and pins down which error code each
 * refusal gives and what it leaves in the database. The helpers read and write the hash column
 * directly by SQL, so a test can plant a value that is no hash at all and can see that a refused
 * call changed nothing. Refusals in the table-driven tests are also searched for the password that
 * was offered. The last test needs no library and fixes the JSON text of the lock status.
 */
#include "auth/lock.h"

#include <gtest/gtest.h>

#include "auth/password_hash.h"
#include "core/error.h"
#include "ipc/outputs.h"
#include "support/backup_files.h"
#include "support/library.h"
#include "support/library_rows.h"

namespace korvane::auth {
namespace {

// Comes back empty when no hash is stored, which is how the round trip sees a removed password.
std::optional<std::string> stored_hash(testing::TempLibrary& library) {
  auto stmt = library.connection().prepare_uncached("SELECT password_hash FROM settings WHERE id = 1");
  EXPECT_TRUE(stmt->step_row());
  return *stmt->optional_text(0);
}

// A failed ASSERT returns from this helper only; the calling test goes on with the old hash.
void store_hash(testing::TempLibrary& library, const std::string& hash) {
  auto stmt = library.connection().prepare_uncached("UPDATE settings SET password_hash = ?1 WHERE id = 1");
  ASSERT_TRUE(stmt->bind_all(hash).run());
}

// No error record may carry the password in any of its texts.
void expect_no_secret(const AppError& error, std::string_view secret) {
  // Searching the serialized record covers the message and the details in one pass.
  EXPECT_EQ(serialize_app_error(error).find(secret), std::string::npos) << serialize_app_error(error);
}

// Repeats whole characters, not bytes: eight "é" make 16 bytes in UTF-8.
std::string repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(PasswordLength, AppliesEvenWithNoPasswordConfigured) {
  testing::TempLibrary library;
  const struct {
    std::string password;
    bool accepted;
  } cases[] = {
      {repeat("a", 7), false}, {repeat("é", 8), true}, {repeat("😀", 128), true}, {repeat("a", 129), false},
  };
  // The limits count characters: 128 emoji take 512 bytes in UTF-8 and pass, while 129 "a" take
  // only 129 bytes and are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // With no stored hash only the length rule decides.
    Status verified = verify_password(library.database(), c.password);
    ASSERT_EQ(verified.has_value(), c.accepted);
    if (c.accepted) continue;
    EXPECT_EQ(verified.error().code, ErrorCode::ValidationFailed);
    EXPECT_EQ(verified.error().message, "Le mot de passe doit contenir entre 8 et 128 caractères.");
    EXPECT_EQ(*verified.error().detail("field"), DetailValue(std::string("password")));
    // An empty string is found at position 0 of any text, so the search would fail for it whatever
    // the record says.
    if (!c.password.empty()) expect_no_secret(verified.error(), c.password);
  }
}

TEST(StoredPassword, WhatTheStoredStringNamesDecides) {
  testing::TempLibrary library;
  const std::string password = "correct horse";
  // Must contain "m=8,t=1": the costs case replaces that text, and if it were absent, find would
  // give npos and replace would throw.
  const std::string cheap = testing::cheap_password_hash(password);
  const struct {
    const char* name;
    std::string stored;
    std::string candidate;
    // Empty when verification must succeed.
    std::optional<ErrorCode> code;
  } cases[] = {
      {"matching argon2id", cheap, password, std::nullopt},
      {"wrong password", cheap, "incorrect horse", ErrorCode::InvalidPassword},
      {"not a PHC string", "hunter2-in-clear", password, ErrorCode::DatabaseCorrupt},
      // 4 GiB and 4,000 passes: hours of hashing, refused without it.
      {"costs beyond sane bounds", std::string(cheap).replace(cheap.find("m=8,t=1"), 7, "m=4194304,t=4000"),
       password, ErrorCode::DatabaseCorrupt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_hash(library, c.stored);
    Status verified = verify_password(library.database(), c.candidate);
    ASSERT_EQ(verified.has_value(), !c.code.has_value());
    if (!c.code) continue;
    EXPECT_EQ(verified.error().code, *c.code);
    expect_no_secret(verified.error(), c.candidate);
    // A stored value that is not a hash is a damaged database for every
    // operation that reads it.
    if (*c.code == ErrorCode::DatabaseCorrupt) {
      // The candidate here is the right password, so only the stored value can cause these
      // refusals.
      EXPECT_EQ(set_password(library.database(), c.candidate, "a new password").error().code, *c.code);
      EXPECT_EQ(clear_password(library.database(), c.candidate).error().code, *c.code);
      EXPECT_EQ(stored_hash(library), c.stored);
    }
  }
}

TEST(StoredPassword, SetChangeAndRemoveRoundTrip) {
  testing::TempLibrary library;
  db::LibraryDatabase& database = library.database();
  const std::string first = "première phrase";

  // A first password ignores whatever is offered as the current one.
  ASSERT_TRUE(set_password(database, std::string("n'importe"), first));
  const std::string stored = *stored_hash(library);
  // The parameters checked next take 31 of the 97 characters; the other 66 hold the salt, a
  // separator and the digest.
  EXPECT_EQ(stored.size(), 97u);
  EXPECT_EQ(stored.substr(0, 31), "$argon2id$v=19$m=19456,t=2,p=1$");
  const std::int64_t stamped = testing::query_int(library, "SELECT password_updated_at FROM settings");
  EXPECT_GT(stamped, 0);
  EXPECT_TRUE(verify_password(database, first));

  // A change must name the current password, checked after the new one's length.
  const struct {
    std::optional<std::string> current;
    std::string next;
    ErrorCode code;
  } refused[] = {
      {std::nullopt, "a new password", ErrorCode::InvalidPassword},
      {"wrong phrase", "a new password", ErrorCode::InvalidPassword},
      {"short", "a new password", ErrorCode::ValidationFailed},
      {first, "short", ErrorCode::ValidationFailed},
  };
  // The current password is held to the length rule too: "short" has 5 characters and gives
  // ValidationFailed, while "wrong phrase" has 12 and gives InvalidPassword.
  for (const auto& c : refused) {
    Status changed = set_password(database, c.current, c.next);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, c.code);
    expect_no_secret(changed.error(), c.next);
    EXPECT_EQ(*stored_hash(library), stored) << "a refused change writes nothing";
  }

  const std::string second = "seconde phrase";
  ASSERT_TRUE(set_password(database, first, second));
  EXPECT_NE(*stored_hash(library), stored);
  EXPECT_EQ(verify_password(database, first).error().code, ErrorCode::InvalidPassword);

  // The replaced password no longer removes anything; the next call succeeds because the second
  // hash is still there.
  EXPECT_EQ(clear_password(database, first).error().code, ErrorCode::InvalidPassword);
  ASSERT_TRUE(clear_password(database, second));
  EXPECT_FALSE(stored_hash(library).has_value());

  // With none configured, removing checks and writes nothing.
  library.exec("UPDATE settings SET password_updated_at = 12");
  // Even the length rule is skipped here, since "x" is accepted; the planted 12 would change if
  // the call stamped a new time.
  EXPECT_TRUE(clear_password(database, "x"));
  EXPECT_EQ(testing::query_int(library, "SELECT password_updated_at FROM settings"), 12);
}

TEST(AuthStatusJson, MembersInDeclarationOrder) {
  // The two values differ, so swapped members would show in the text.
  EXPECT_EQ(ipc::to_json_text(AuthStatus{true, false}), "{\"passwordConfigured\":true,\"isLocked\":false}");
}

}  // namespace
}  // namespace korvane::auth
