/*
 * Exercises reading and patching the stored settings, each time on a temporary library of its own.
 * It covers the defaults, a partial update read back, and stored values that cannot be turned into
 * settings.
 */
#include "db/settings_queries.h"

#include <gtest/gtest.h>

#include "support/library.h"

namespace korvane::db::queries {
namespace {

TEST(SettingsQueries, FreshLibraryAnswersDefaults) {
  testing::TempLibrary library;
  auto settings = get_settings(library.connection());
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, Settings{});
  EXPECT_FALSE(settings->updated_at);
}

// The nested indexing patch must be created before its field is set. watch_changes is left unnamed
// and has to stay true.
TEST(SettingsQueries, PatchChangesOnlyWhatItNames) {
  testing::TempLibrary library;
  UpdateSettingsInput patch;
  patch.theme = ThemePreference::Dark;
  patch.indexing = UpdateIndexingSettingsInput{};
  patch.indexing->include_hidden_files = true;
  auto updated = update_settings(library.connection(), patch);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->theme, ThemePreference::Dark);
  EXPECT_TRUE(updated->indexing.include_hidden_files);
  EXPECT_TRUE(updated->indexing.watch_changes);
  ASSERT_TRUE(updated->updated_at);
  // Reading again proves the returned settings, updated_at included, are what was stored.
  auto stored = *get_settings(library.connection());
  EXPECT_EQ(stored, *updated);
}

TEST(SettingsQueries, StoredValuesOutsideTheirSetAreIntegrityErrors) {
  struct Case {
    const char* sql;
    ErrorCode code;
  };
  // An unknown theme or language reports corruption, while a non-numeric time or a missing row
  // reports the database as unavailable.
  const Case cases[] = {
      {"UPDATE settings SET theme = 'DARK'", ErrorCode::DatabaseCorrupt},
      {"UPDATE settings SET language = 'de'", ErrorCode::DatabaseCorrupt},
      {"UPDATE settings SET updated_at = 'soon'", ErrorCode::DatabaseUnavailable},
      {"DELETE FROM settings", ErrorCode::DatabaseUnavailable},
  };
  for (const auto& c : cases) {
    // A new library for each case keeps one damaged value from deciding the next result.
    testing::TempLibrary library;
    // The CHECK constraints stop these writes in normal use; another program
    // may not have them on.
    library.exec("PRAGMA ignore_check_constraints = 1");
    library.exec(c.sql);
    auto settings = get_settings(library.connection());
    ASSERT_FALSE(settings) << c.sql;
    EXPECT_EQ(settings.error().code, c.code) << c.sql;
  }
}

}  // namespace
}  // namespace korvane::db::queries
