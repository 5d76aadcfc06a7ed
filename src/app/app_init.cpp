/*
 * Answers the front end's first questions, the bootstrap record and whether watch roots exist, by
 * running queries inside the library's connection callbacks.
 */
#include "app/app_init.h"

#include "db/item_sets.h"
#include "db/settings_queries.h"
#include "db/watch_roots.h"

namespace korvane::state {

Result<AppStatus> AppState::app_status(bool is_first_run, bool password_configured, bool is_locked,
                                       const db::DatabaseStatus& database) {
  return library.with_connection([&](db::LibraryDatabase& library_db) -> Result<AppStatus> {
    AppStatus status;
    status.is_first_run = is_first_run;
    status.password_configured = password_configured;
    status.is_locked = is_locked;
    status.database = database;
    // Settings are read before the lock check, so a locked application still reports them. A
    // failed query returns from the lambda with its error, and the partly filled status is
    // dropped.
    status.settings = KV_TRY(db::queries::get_settings(library_db));
    if (is_locked) return status;  // zero counters, idle indexer
    status.stats = KV_TRY(db::queries::get_library_stats(library_db));
    // Indexer status lock after the library lock, which is still held.
    status.indexer_status = KV_TRY(indexer_status_snapshot());
    return status;
  });
}

Result<bool> AppState::has_watch_roots() {
  return library.with_unlocked_connection([](db::LibraryDatabase& library_db) -> Result<bool> {
    // A query failure is passed on as an error, not reported as having no roots.
    const auto roots = KV_TRY(db::queries::select_watch_roots(library_db));
    return !roots.empty();
  });
}

}  // namespace korvane::state
