/*
 * Pins how map_sqlite_code turns SQLite result codes into application errors. The error code and
 * recoverable flag follow the primary code, while the message can depend on the extended one.
 */
#include "db/sqlite.h"
#include "db/write_failure_messages.h"

#include <gtest/gtest.h>

namespace korvane::db {
namespace {

TEST(ErrorModel, SqliteCodesMapByTheirPrimaryCode) {
  struct Case {
    int code;
    ErrorCode expected;
    bool recoverable;
  };
  // An extended code keeps its primary code in the low byte: 517 is 2 * 256 + 5, so it maps like
  // 5, and 3850 is 15 * 256 + 10, so it maps like 10. Only the corruption cases, 11, 267 and 26,
  // are not recoverable.
  const Case cases[] = {
      {5, ErrorCode::DatabaseBusy, true},        {6, ErrorCode::DatabaseBusy, true},
      {517, ErrorCode::DatabaseBusy, true},      {261, ErrorCode::DatabaseBusy, true},
      {262, ErrorCode::DatabaseBusy, true},      {11, ErrorCode::DatabaseCorrupt, false},
      {267, ErrorCode::DatabaseCorrupt, false},  {26, ErrorCode::DatabaseCorrupt, false},
      {10, ErrorCode::DatabaseUnavailable, true},  // SQLITE_IOERR
      {3850, ErrorCode::DatabaseUnavailable, true},  // SQLITE_IOERR_LOCK
      {13, ErrorCode::DatabaseUnavailable, true},  // SQLITE_FULL
      {8, ErrorCode::DatabaseUnavailable, true},   // SQLITE_READONLY
      {14, ErrorCode::DatabaseUnavailable, true},  // SQLITE_CANTOPEN
      {2067, ErrorCode::DatabaseUnavailable, true},  // SQLITE_CONSTRAINT_UNIQUE
      {1, ErrorCode::DatabaseUnavailable, true},
  };
  for (const auto& c : cases) {
    AppError error = map_sqlite_code(c.code);
    EXPECT_EQ(error.code, c.expected) << c.code;
    EXPECT_EQ(error.recoverable, c.recoverable) << c.code;
    // The mapping starts from a bare number, so it attaches no cause or context.
    EXPECT_FALSE(error.internal_cause.has_value());
    EXPECT_FALSE(error.context.has_value());
  }
  EXPECT_EQ(map_sqlite_code(5).message, "La base locale est occupée. Réessaie dans un instant.");
  EXPECT_EQ(map_sqlite_code(11).message, "La base locale n’a pas passé le contrôle d’intégrité.");
  EXPECT_EQ(map_sqlite_code(1).message, "La base locale est momentanément indisponible.");
  // A full disk or a read-only library is no passing state: the text says which.
  EXPECT_EQ(map_sqlite_code(13).message, kDatabaseDiskFullMessage);
  EXPECT_EQ(map_sqlite_code(8).message, kDatabaseReadOnlyMessage);
  // 1032 is 4 * 256 + 8, so it shares the read-only text of 8.
  EXPECT_EQ(map_sqlite_code(1032).message, kDatabaseReadOnlyMessage);  // SQLITE_READONLY_DBMOVED
  // Damage the index rebuild mends points at it.
  EXPECT_EQ(map_sqlite_code(267).message, kDerivedDamageMessage);  // SQLITE_CORRUPT_VTAB
  // 779 is 3 * 256 + 11, yet it gets the rebuild text while plain 11 gets the general integrity
  // text. Reducing the code to its low byte before choosing the message would lose that
  // difference.
  EXPECT_EQ(map_sqlite_code(779).message, kDerivedDamageMessage);  // SQLITE_CORRUPT_INDEX
}

}  // namespace
}  // namespace korvane::db
