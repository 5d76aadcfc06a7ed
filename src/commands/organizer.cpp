/*
 * Builds a plan for moving library files, carries it out, and settles a run that was interrupted.
 * Preview and execution each come in three layers: the awaited form submits the `_blocking` form
 * to the pool, which calls the form that takes the state and works under the library lock. The run
 * and the later settling are tied together by a journal file whose path both derive from the
 * library's own path.
 */
#include "commands/organizer.h"

#include <type_traits>
#include <utility>

#include "commands/await_blocking.h"
#include "app/events.h"

namespace korvane::commands {

Result<files::OrganizationPlan> preview_organization(state::AppState& state,
                                                     const records::PreviewOrganizationInput& input,
                                                     files::OrganizerDisk disk) {
  return state.library.with_unlocked_library([&](db::LibraryDatabase& library) {
    // Only the file system part of `disk` is passed on; the preview gets nothing else from it.
    return files::build_organization_preview(library, input, disk.fs);
  });
}

Result<files::ExecuteOrganizationResult> execute_organization(state::AppState& state,
                                                              const records::ExecuteOrganizationInput& input,
                                                              files::OrganizerDisk disk) {
  return state.library.with_unlocked_library([&](db::LibraryDatabase& library) {
    // The path has to be derived just as in settle_unfinished_organization; otherwise a restart
    // would look for the journal elsewhere and not find the interrupted run. `disk` is moved out
    // of a captured reference, so the lambda may run only once.
    return files::run_organization(library, input, files::organization_journal_path(library.path),
                                   std::move(disk));
  });
}

void settle_unfinished_organization(app::AppHandle& app, files::OrganizerDisk disk) {
  // The password does not guard this: the files are half moved whether or
  // not the user has unlocked yet, and the watcher must not meet them so.
  Status recovered = app.state.library.with_connection([&](db::LibraryDatabase& library) -> Status {
    return files::settle_organization_journal(library, files::organization_journal_path(library.path),
                                       std::move(disk));
  });
  // The error becomes an event here and is not returned, so the caller goes on in either case.
  if (!recovered) emit_background_error(app.events, kOrganizationRecoveryOperation, recovered.error());
}

Result<files::OrganizationPlan> preview_organization_blocking(app::AppHandle& app,
                                                              const records::PreviewOrganizationInput& input) {
  // The argument order picks the overload: state first is the locked body, input first is the
  // awaited command. Calling the latter from here would submit this same body again, without end.
  return preview_organization(app.state, input);
}

Result<files::ExecuteOrganizationResult> execute_organization_blocking(app::AppHandle& app,
                                                                       const records::ExecuteOrganizationInput& input) {
  return execute_organization(app.state, input);
}

Result<files::OrganizationPlan> preview_organization(const records::PreviewOrganizationInput& input,
                                                     app::AppHandle& app) {
  return await_blocking(app.runtime, [&app, &input] { return preview_organization_blocking(app, input); });
}

Result<files::ExecuteOrganizationResult> execute_organization(const records::ExecuteOrganizationInput& input,
                                                              app::AppHandle& app) {
  return await_blocking(app.runtime, [&app, &input] { return execute_organization_blocking(app, input); });
}

}  // namespace korvane::commands
