// The two commands of the rangement: `preview_organization` answers the plan
// for the confirmation dialog, `execute_organization` moves the files. Both
// hold the library lock for their whole run, so no other library work, and
// no second rangement, runs while files move and rows are re-pointed. And
// the settling, at initialisation, of a rangement that a crash cut short.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "files/organizer_exec.h"
#include "files/organizer_plan.h"
#include "records/inputs.h"
#include "core/result.h"
#include "app/state.h"

namespace korvane::commands {

// Under the full library guard, the lock held from the validation to the
// last undo step.
Result<files::OrganizationPlan> preview_organization(state::AppState& state,
                                                     const records::PreviewOrganizationInput& input,
                                                     files::OrganizerDisk disk = {});
Result<files::ExecuteOrganizationResult> execute_organization(state::AppState& state,
                                                              const records::ExecuteOrganizationInput& input,
                                                              files::OrganizerDisk disk = {});

// Background operation reported when a rangement cut short cannot be settled.
inline constexpr std::string_view kOrganizationRecoveryOperation = "organization-recovery";

// Settles a rangement that a crash cut short, before the watcher starts: run
// by initialisation under the library lock, locked or not. A failure is
// reported as a background error and the journal waits for the next start.
void settle_unfinished_organization(app::AppHandle& app, files::OrganizerDisk disk = {});

// The bodies of the blocking tasks.
Result<files::OrganizationPlan> preview_organization_blocking(app::AppHandle& app,
                                                              const records::PreviewOrganizationInput& input);
Result<files::ExecuteOrganizationResult> execute_organization_blocking(app::AppHandle& app,
                                                                       const records::ExecuteOrganizationInput& input);

// The asynchronous commands: the blocking body on the worker pool, awaited.
// A task that ends abnormally answers the unavailable-state error.
Result<files::OrganizationPlan> preview_organization(const records::PreviewOrganizationInput& input,
                                                     app::AppHandle& app);
Result<files::ExecuteOrganizationResult> execute_organization(const records::ExecuteOrganizationInput& input,
                                                              app::AppHandle& app);

}  // namespace korvane::commands
