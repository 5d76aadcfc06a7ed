#include "commands/organizer.h"

#include <type_traits>
#include <utility>

#include "commands/await_blocking.h"

namespace korvane::commands {

Result<files::OrganizationPlan> preview_organization(state::AppState& state,
                                                     const ipc::PreviewOrganizationInput& input,
                                                     files::OrganizerDisk disk) {
  return state.with_unlocked_library([&](db::LibraryDatabase& library) {
    return files::build_organization_preview(library.connection, input, disk.fs);
  });
}

Result<files::ExecuteOrganizationResult> execute_organization(state::AppState& state,
                                                              const ipc::ExecuteOrganizationInput& input,
                                                              files::OrganizerDisk disk) {
  return state.with_unlocked_library([&](db::LibraryDatabase& library) {
    return files::run_organization(library.connection, input, std::move(disk));
  });
}

Result<files::OrganizationPlan> preview_organization_blocking(AppHandle& app,
                                                              const ipc::PreviewOrganizationInput& input) {
  return preview_organization(app.state, input);
}

Result<files::ExecuteOrganizationResult> execute_organization_blocking(AppHandle& app,
                                                                       const ipc::ExecuteOrganizationInput& input) {
  return execute_organization(app.state, input);
}

Result<files::OrganizationPlan> preview_organization(const ipc::PreviewOrganizationInput& input, AppHandle& app) {
  return await_blocking(app.runtime, [&app, &input] { return preview_organization_blocking(app, input); });
}

Result<files::ExecuteOrganizationResult> execute_organization(const ipc::ExecuteOrganizationInput& input,
                                                              AppHandle& app) {
  return await_blocking(app.runtime, [&app, &input] { return execute_organization_blocking(app, input); });
}

}  // namespace korvane::commands
