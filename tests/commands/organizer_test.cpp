#include "commands/organizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "ipc/dispatcher.h"
#include "support/library_fixture.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

constexpr std::int64_t kJune2023 = 1685577600;

TEST(OrganizerCommands, LibraryGuardAnswersBeforeAnyCheckOfTheInput) {
  struct Case {
    const char* label;
    bool initialised;
    ErrorCode code;
  };
  const Case cases[] = {
      {"not initialised", false, ErrorCode::AppNotInitialized},
      {"locked", true, ErrorCode::AuthenticationRequired},
  };
  const ipc::PreviewOrganizationInput preview{{}, ""};
  const ipc::ExecuteOrganizationInput execute{{}, ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempLibrary library;
    state::AppState empty;
    state::AppState& state = c.initialised ? library.state() : empty;
    if (c.initialised) {
      library.exec("UPDATE settings SET password_hash = 'x' WHERE id = 1");
      state.unlocked.store(false);
    }
    auto planned = preview_organization(state, preview);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, c.code);
    auto executed = execute_organization(state, execute);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().code, c.code);
  }
}

ipc::Answer invoke(ipc::CommandHandler& handler, std::string_view command, const nlohmann::json& input) {
  std::promise<ipc::Answer> answer;
  auto future = answer.get_future();
  const std::string args = nlohmann::json{{"input", input}}.dump();
  EXPECT_TRUE(handler.invoke(command, args, [&answer](ipc::Answer a) { answer.set_value(std::move(a)); }));
  return future.get();
}

TEST(OrganizerCommands, PreviewThenExecuteThroughTheDispatcher) {
  testing::TestApp app;
  testing::LibraryFixture rows(app.library);
  testing::TempDir tree;
  const std::string source = tree.write("src/photo 2023.jpg", "x");
  const std::string dest = tree.make_dir("dest");
  const std::int64_t id = rows.item(testing::ItemSpec{.path = source, .modified_at = kJune2023});
  auto dispatcher = ipc::make_dispatcher(app.handle());
  const nlohmann::json input = {{"itemIds", {id}}, {"destinationPath", dest}};

  const ipc::Answer preview = invoke(*dispatcher, "preview_organization", input);
  ASSERT_TRUE(preview.ok) << preview.json;
  const std::string target = dest + "/Images/2023/photo 2023.jpg";
  EXPECT_EQ(preview.json, R"({"destinationPath":")" + dest + R"(","moves":[{"itemId":)" + std::to_string(id) +
                              R"(,"itemName":"photo 2023.jpg","sourcePath":")" + source + R"(","destinationPath":")" +
                              target +
                              R"(","relativeFolder":"Images/2023"}],"skippedFolders":0,"skippedUnavailable":0,)"
                              R"("conflicts":[]})");

  const ipc::Answer executed = invoke(*dispatcher, "execute_organization", input);
  ASSERT_TRUE(executed.ok) << executed.json;
  EXPECT_EQ(executed.json, R"({"movedItems":1,"createdFolders":1})");

  // The same selection again: the file is in place (its year is in its
  // name), nothing is left to move.
  const ipc::Answer again = invoke(*dispatcher, "preview_organization", input);
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(nlohmann::json::parse(again.json)["moves"].size(), 0u) << again.json;
}

// A pool that drops every task unrun, as a crashed worker would.
class DroppingRuntime final : public TaskRuntime {
 public:
  void spawn_blocking(std::function<void()>) override {}
};

TEST(OrganizerCommands, TaskThatNeverCompletesAnswersTheUnavailableState) {
  testing::TestApp app;
  DroppingRuntime dropping;
  AppHandle handle{app.state(), app.watcher, app.events, dropping, app.launcher};
  const ipc::PreviewOrganizationInput preview{{1}, "/"};
  const ipc::ExecuteOrganizationInput execute{{1}, "/"};
  auto planned = preview_organization(preview, handle);
  auto executed = execute_organization(execute, handle);
  ASSERT_FALSE(planned);
  ASSERT_FALSE(executed);
  for (const AppError* error : {&planned.error(), &executed.error()}) {
    EXPECT_EQ(error->code, ErrorCode::Unknown);
    EXPECT_EQ(error->message, "L’état local de l’application est momentanément indisponible.");
    EXPECT_TRUE(error->recoverable);
    EXPECT_FALSE(error->internal_cause);
    EXPECT_FALSE(error->context);
  }
}

}  // namespace
}  // namespace korvane::commands
