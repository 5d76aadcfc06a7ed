#include "ipc/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <set>
#include <string>
#include <stdexcept>

#include "ipc/command_table.h"
#include "support/test_app.h"

namespace korvane::ipc {
namespace {

struct Call {
  bool handled = false;
  std::future<Answer> answer;
};

Call call(CommandHandler& handler, std::string_view command, std::string_view args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  Call result;
  result.answer = promise->get_future();
  result.handled = handler.invoke(command, args, [promise](Answer a) { promise->set_value(std::move(a)); });
  return result;
}

Answer answer_of_call(CommandHandler& handler, std::string_view command, std::string_view args) {
  Call c = call(handler, command, args);
  EXPECT_TRUE(c.handled) << command;
  return c.answer.get();
}

TEST(Dispatcher, NamesMatchExactlyOrAreLeftToTheShell) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  for (const char* name : {"List_tags", "list_tags ", "listTags", "", "list_tag"}) {
    Call c = call(*dispatcher, name, "{}");
    EXPECT_FALSE(c.handled) << name;
  }
  Answer tags = answer_of_call(*dispatcher, "list_tags", R"({"input": {"ignored": true}})");
  EXPECT_TRUE(tags.ok);
  EXPECT_EQ(tags.json, "[]");
}

TEST(Dispatcher, TableHoldsTheFortyFourCommandsWithTheirThreads) {
  testing::TestApp app;
  const CommandTable table = build_command_table(app.handle());
  const std::set<std::string> async_names = {
      "add_folder",    "rescan_roots",   "unlock_app",      "set_app_password",    "remove_app_password",
      "create_backup", "restore_backup", "rebuild_index",   "open_data_directory", "open_repository",
      "open_item",     "reveal_item",    "relink_item",     "refresh_items",       "get_item_visuals",
      "preview_organization", "execute_organization"};
  EXPECT_EQ(table.size(), 44u);
  std::set<std::string> seen_async;
  for (const auto& [name, entry] : table) {
    if (entry.runs == Runs::Async) seen_async.insert(name);
  }
  EXPECT_EQ(seen_async, async_names);
  for (const char* name : {"initialize_app", "get_settings", "update_settings", "lock_app", "add_files",
                           "cancel_scan", "get_indexer_status", "query_items", "get_item", "copy_path_payload"}) {
    EXPECT_TRUE(table.contains(name)) << name;
  }
}

TEST(Dispatcher, InputIsDecodedBeforeAnyBodyRuns) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  struct Case {
    const char* args;
    const char* expected_fragment;
  };
  const Case cases[] = {
      {"{}", "invalid args `input` for command `delete_tag`: command delete_tag missing required key input"},
      {R"({"input": null})", "invalid args `input` for command `delete_tag`: "},
      {R"({"input": {"tagId": 1, "extra": 2}})", "extra"},
      {R"({"input": {"tagId": 1.0}})", "invalid args `input` for command `delete_tag`: "},
  };
  for (const auto& c : cases) {
    Answer answer = answer_of_call(*dispatcher, "delete_tag", c.args);
    ASSERT_FALSE(answer.ok) << c.args;
    auto value = nlohmann::json::parse(answer.json);
    ASSERT_TRUE(value.is_string()) << answer.json;
    EXPECT_NE(value.get<std::string>().find(c.expected_fragment), std::string::npos) << value;
  }
}

TEST(Dispatcher, BodyErrorsAnswerTheSortedValueForm) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  Answer answer = answer_of_call(*dispatcher, "delete_tag", R"({"input": {"tagId": 41}})");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            "{\"code\":\"notFound\",\"context\":{\"entity\":\"tag\",\"id\":41},\"internalCause\":null,"
            "\"message\":\"L’élément demandé n’existe plus dans la bibliothèque.\",\"recoverable\":true}");
}

TEST(Dispatcher, GuardFreeCommandsAnswerBeforeInitialisation) {
  testing::BareApp bare;
  auto dispatcher = make_dispatcher(bare.handle);

  Answer status = answer_of_call(*dispatcher, "get_indexer_status", "{}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.json,
            "{\"state\":\"idle\",\"activeScanId\":null,\"pendingChanges\":0,\"lastReconciledAt\":null,\"message\":null}");
  Answer cancel = answer_of_call(*dispatcher, "cancel_scan", R"({"input": {"scanId": "nope"}})");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "{\"cancellationRequested\":false}");
  Answer nul = answer_of_call(*dispatcher, "cancel_scan", R"({"input": {"scanId": "a\u0000b"}})");
  ASSERT_FALSE(nul.ok);
  EXPECT_NE(nul.json.find("\"field\":\"scanId\""), std::string::npos);

  Answer tags = answer_of_call(*dispatcher, "list_tags", "{}");
  ASSERT_FALSE(tags.ok);
  EXPECT_NE(tags.json.find("appNotInitialized"), std::string::npos);

  // The project page needs no library at all.
  Answer page = answer_of_call(*dispatcher, "open_repository", "{}");
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_EQ(page.json, "null");
  ASSERT_EQ(bare.launcher.calls().size(), 1u);
  EXPECT_EQ(bare.launcher.calls()[0].op, "openUri");
  Answer backup = answer_of_call(*dispatcher, "create_backup", R"({"input": {"destinationPath": null}})");
  ASSERT_FALSE(backup.ok);
  EXPECT_NE(backup.json.find("appNotInitialized"), std::string::npos);
}

TEST(Dispatcher, LockRowsGuardTheLibraryAndNeverQuoteAPassword) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  Answer set = answer_of_call(*dispatcher, "set_app_password", R"({"input": {"newPassword": "correct horse"}})");
  ASSERT_TRUE(set.ok) << set.json;
  Answer locked = answer_of_call(*dispatcher, "lock_app", "{}");
  ASSERT_TRUE(locked.ok) << locked.json;

  for (const char* name : {"list_tags", "rebuild_index", "open_data_directory"}) {
    Answer refused = answer_of_call(*dispatcher, name, "{}");
    ASSERT_FALSE(refused.ok) << name;
    EXPECT_NE(refused.json.find("authenticationRequired"), std::string::npos) << name << refused.json;
  }
  Answer removal = answer_of_call(*dispatcher, "remove_app_password", R"({"input": {"currentPassword": "x"}})");
  EXPECT_NE(removal.json.find("authenticationRequired"), std::string::npos) << removal.json;

  Answer wrong_type = answer_of_call(*dispatcher, "unlock_app", R"({"input": {"password": "hunter2", "x": "secret-typed"}})");
  ASSERT_FALSE(wrong_type.ok);
  EXPECT_EQ(wrong_type.json.find("secret-typed"), std::string::npos) << wrong_type.json;
  EXPECT_EQ(wrong_type.json.find("hunter2"), std::string::npos) << wrong_type.json;

  Answer bad = answer_of_call(*dispatcher, "unlock_app", R"({"input": {"password": "not the password"}})");
  ASSERT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("invalidPassword"), std::string::npos) << bad.json;
  Answer good = answer_of_call(*dispatcher, "unlock_app", R"({"input": {"password": "correct horse"}})");
  ASSERT_TRUE(good.ok) << good.json;
  Answer rebuilt = answer_of_call(*dispatcher, "rebuild_index", "{}");
  ASSERT_TRUE(rebuilt.ok) << rebuilt.json;
}

TEST(Dispatcher, AsyncBodiesAnswerLaterAndAThrowIsUnknown) {
  testing::TestApp app;
  std::promise<void> release;
  auto released = release.get_future().share();
  CommandTable table;
  table["slow"] = {Runs::Async, without_input(
                                    [released](commands::AppHandle&) -> Result<CopyPathPayload> {
                                      released.wait();
                                      return CopyPathPayload{"done"};
                                    },
                                    app.handle())};
  table["boom"] = {Runs::Async, without_input(
                                    [](commands::AppHandle&) -> Result<CopyPathPayload> {
                                      throw std::runtime_error("x");
                                    },
                                    app.handle())};
  auto dispatcher = make_dispatcher_from_table(app.handle(), std::move(table));

  Call slow = call(*dispatcher, "slow", "{}");
  ASSERT_TRUE(slow.handled);
  EXPECT_EQ(slow.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the dispatcher returned before the body ended";
  Answer boom = call(*dispatcher, "boom", "{}").answer.get();
  EXPECT_FALSE(boom.ok);
  EXPECT_NE(boom.json.find("\"code\":\"unknown\""), std::string::npos);
  EXPECT_NE(boom.json.find("momentanément indisponible"), std::string::npos);
  release.set_value();
  EXPECT_EQ(slow.answer.get().json, "{\"text\":\"done\"}");
}

}  // namespace
}  // namespace korvane::ipc
