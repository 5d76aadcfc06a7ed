/*
 * Sends commands to the IPC dispatcher by name with JSON text as arguments, and checks what comes
 * back, on which thread and in what order. Requests go through call, which turns the handler's
 * callback into a future; answer_of_call blocks on that future, while the timing tests keep it and
 * poll it. Some tests use the application's real dispatcher, others hand in a small table of
 * bodies whose progress a promise controls. Where a test holds a body or a transaction back, it
 * must release it before reading the answers that depend on it, or the test hangs.
 */
#include "ipc/dispatcher.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "ipc/command_table.h"
#include "support/test_app.h"

namespace korvane::ipc {
namespace {

// Can be moved but not copied, because of the future. When handled is false the tests leave answer
// unread, since a declined command is not expected to call back.
struct Call {
  bool handled = false;
  std::future<Answer> answer;
};

Call call(CommandHandler& handler, std::string_view command, std::string_view args) {
  // The promise is shared with the callback because the answer may arrive on another thread after
  // this function has returned. A shared_ptr also keeps the lambda copyable, which a promise
  // captured by value would not. A second answer to the same request would make set_value throw.
  auto promise = std::make_shared<std::promise<Answer>>();
  Call result;
  result.answer = promise->get_future();
  result.handled = handler.invoke(command, args, [promise](Answer a) { promise->set_value(std::move(a)); });
  return result;
}

Answer answer_of_call(CommandHandler& handler, std::string_view command, std::string_view args) {
  Call c = call(handler, command, args);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The get below has no
  // time limit, so this helper suits commands that can finish on their own; one that the test
  // itself holds back must go through call.
  EXPECT_TRUE(c.handled) << command;
  return c.answer.get();
}

TEST(Dispatcher, NamesMatchExactlyOrAreLeftToTheShell) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  // Near misses of list_tags: a capital, a trailing space, camel case, no name at all and the
  // singular. Trimming or ignoring case in the lookup would make one of them handled.
  for (const char* name : {"List_tags", "list_tags ", "listTags", "", "list_tag"}) {
    Call c = call(*dispatcher, name, "{}");
    EXPECT_FALSE(c.handled) << name;
  }
  // The exact name is taken, and a command that needs no input is not troubled by an input key. A
  // new TestApp has no tags, hence the empty array.
  Answer tags = answer_of_call(*dispatcher, "list_tags", R"({"input": {"ignored": true}})");
  EXPECT_TRUE(tags.ok);
  EXPECT_EQ(tags.json, "[]");
}

TEST(Dispatcher, TableHoldsTheFortySixCommandsWithTheirThreads) {
  testing::TestApp app;
  const CommandTable table = build_command_table(app.handle());
  // 19 of the 46 commands. The comparison below is for equality, so a move in either direction
  // fails: a command that wrongly became async is an extra in seen_async, one that stopped being
  // async is absent from it.
  const std::set<std::string> async_names = {
      "add_folder",    "rescan_roots",   "unlock_app",      "set_app_password",    "remove_app_password",
      "create_backup", "restore_backup", "recover_library", "rebuild_index", "open_data_directory", "open_repository",
      "get_library_work_progress", "open_item",     "reveal_item",    "relink_item",     "refresh_items",       "get_item_visuals",
      "preview_organization", "execute_organization"};
  // Adding or removing a command means changing this count, and the set above as well if the
  // command is async.
  EXPECT_EQ(table.size(), 46u);
  std::set<std::string> seen_async;
  for (const auto& [name, entry] : table) {
    if (entry.runs == Runs::Async) seen_async.insert(name);
  }
  EXPECT_EQ(seen_async, async_names);
  // Ten commands from outside the async set. They are looked up by name because renaming one would
  // change neither the count nor the set of async names.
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
    // Needs to occur somewhere in the message, so a case can fix the prefix and leave the
    // decoder's own wording after it open.
    const char* expected_fragment;
  };
  // In order: the key is missing, null stands in place of the object, an unknown key sits beside a
  // good one, and the id is written as 1.0 where an integer is wanted. In the third case a correct
  // tagId is not enough, and the message has to name the extra key.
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
    // A decoding failure answers a bare JSON string, while an error from a body answers an object
    // with a code, as the next test shows. A new library has no tag 1, so if the body had run on
    // the last two inputs the answer would have been a notFound object.
    ASSERT_TRUE(value.is_string()) << answer.json;
    EXPECT_NE(value.get<std::string>().find(c.expected_fragment), std::string::npos) << value;
  }
}

TEST(Dispatcher, BodyErrorsAnswerTheSortedValueForm) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  // 41 decodes well but matches no tag in a new library, so it is the body that fails. Comparing
  // the whole text fixes the keys in alphabetical order, code, context, internalCause, message,
  // recoverable, and requires an absent cause to be written as null.
  Answer answer = answer_of_call(*dispatcher, "delete_tag", R"({"input": {"tagId": 41}})");
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.json,
            "{\"code\":\"notFound\",\"context\":{\"entity\":\"tag\",\"id\":41},\"internalCause\":null,"
            "\"message\":\"L’élément demandé n’existe plus dans la bibliothèque.\",\"recoverable\":true}");
}

TEST(Dispatcher, GuardFreeCommandsAnswerBeforeInitialisation) {
  // On a BareApp the commands that need the library answer appNotInitialized. The status, cancel
  // and repository commands must work without it, and list_tags and create_backup show that the
  // check is still in force in the same dispatcher.
  testing::BareApp bare;
  auto dispatcher = make_dispatcher(bare.handle);

  Answer status = answer_of_call(*dispatcher, "get_indexer_status", "{}");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.json,
            "{\"state\":\"idle\",\"activeScanId\":null,\"pendingChanges\":0,\"lastReconciledAt\":null,\"message\":null}");
  // An id that belongs to no scan is not an error: the answer is ok and says that nothing was
  // cancelled.
  Answer cancel = answer_of_call(*dispatcher, "cancel_scan", R"({"input": {"scanId": "nope"}})");
  ASSERT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "{\"cancellationRequested\":false}");
  // Unlike an unknown id, one with a NUL inside is refused. The escape is legal JSON, so the
  // parser lets it through and the refusal has to come from a check on the field, which the error
  // names.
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
  // ASSERT, because the next line reads element 0. A count of one also shows that the commands
  // before this one launched nothing.
  ASSERT_EQ(bare.launcher.calls().size(), 1u);
  EXPECT_EQ(bare.launcher.calls()[0].op, "openUri");
  // The key is present with a null value, which decodes, so the refusal comes from the
  // initialisation check and not from the input.
  Answer backup = answer_of_call(*dispatcher, "create_backup", R"({"input": {"destinationPath": null}})");
  ASSERT_FALSE(backup.ok);
  EXPECT_NE(backup.json.find("appNotInitialized"), std::string::npos);
}

TEST(Dispatcher, LockRowsGuardTheLibraryAndNeverQuoteAPassword) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  // The steps build on one another: the password is set, the app is locked, and the refusals below
  // hold until unlock_app gets this same password.
  Answer set = answer_of_call(*dispatcher, "set_app_password", R"({"input": {"newPassword": "correct horse"}})");
  ASSERT_TRUE(set.ok) << set.json;
  Answer locked = answer_of_call(*dispatcher, "lock_app", "{}");
  ASSERT_TRUE(locked.ok) << locked.json;

  // list_tags runs synchronously, the other two are async. A guard that covered one of the two
  // paths would fail here.
  for (const char* name : {"list_tags", "rebuild_index", "open_data_directory"}) {
    Answer refused = answer_of_call(*dispatcher, name, "{}");
    ASSERT_FALSE(refused.ok) << name;
    EXPECT_NE(refused.json.find("authenticationRequired"), std::string::npos) << name << refused.json;
  }
  // The password given is wrong as well, yet the answer must be authenticationRequired and not
  // invalidPassword: the lock is looked at before the password.
  Answer removal = answer_of_call(*dispatcher, "remove_app_password", R"({"input": {"currentPassword": "x"}})");
  EXPECT_NE(removal.json.find("authenticationRequired"), std::string::npos) << removal.json;

  // The unknown key x makes decoding fail while the input holds two secret values. The message may
  // name the key, as the delete_tag case above demands, but must repeat neither value.
  Answer wrong_type = answer_of_call(*dispatcher, "unlock_app", R"({"input": {"password": "hunter2", "x": "secret-typed"}})");
  ASSERT_FALSE(wrong_type.ok);
  EXPECT_EQ(wrong_type.json.find("secret-typed"), std::string::npos) << wrong_type.json;
  EXPECT_EQ(wrong_type.json.find("hunter2"), std::string::npos) << wrong_type.json;

  // A wrong password must not stop the right one from working on the next try. rebuild_index,
  // refused above, then succeeds and so proves that the lock is open.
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
  // A shared_future, so that the lambda capturing it can be copied. The body waits on its own copy
  // while the test keeps the promise.
  auto released = release.get_future().share();
  CommandTable table;
  table["slow"] = {Runs::Async, without_input(
                                    [released](app::AppHandle&) -> Result<CopyPathPayload> {
                                      released.wait();
                                      return CopyPathPayload{"done"};
                                    },
                                    app.handle())};
  // Throws where a body would normally return an error Result. The dispatcher has to turn the
  // exception into an answer, or the caller would be left without one.
  table["boom"] = {Runs::Async, without_input(
                                    [](app::AppHandle&) -> Result<CopyPathPayload> {
                                      throw std::runtime_error("x");
                                    },
                                    app.handle())};
  auto dispatcher = make_dispatcher_from_table(app.handle(), std::move(table));

  Call slow = call(*dispatcher, "slow", "{}");
  ASSERT_TRUE(slow.handled);
  // The body cannot end before release is set, so a slow machine cannot make this check fail. A
  // dispatcher that ran the body inside invoke would already have hung in the call above.
  EXPECT_EQ(slow.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the dispatcher returned before the body ended";
  // slow is still blocked here, so an answer from boom proves that async bodies do not queue
  // behind each other; on one shared thread this get would hang.
  Answer boom = call(*dispatcher, "boom", "{}").answer.get();
  EXPECT_FALSE(boom.ok);
  EXPECT_NE(boom.json.find("\"code\":\"unknown\""), std::string::npos);
  EXPECT_NE(boom.json.find("momentanément indisponible"), std::string::npos);
  release.set_value();
  EXPECT_EQ(slow.answer.get().json, "{\"text\":\"done\"}");
}

TEST(Dispatcher, SynchronousBodiesLeaveTheCallerAndKeepTheirOrderOfArrival) {
  testing::TestApp app;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> ran;
  std::thread::id caller = std::this_thread::get_id();
  std::set<std::thread::id> body_threads;
  // Called from inside the bodies, so it notes their order and their thread under one lock. The
  // variables it captures are declared before the dispatcher and are therefore destroyed after it.
  auto record = [&](std::string name) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(name));
    body_threads.insert(std::this_thread::get_id());
  };
  CommandTable table;
  table["held"] = {Runs::Sync, without_input(
                                   [&, released](app::AppHandle&) -> Result<CopyPathPayload> {
                                     released.wait();
                                     record("held");
                                     return CopyPathPayload{"held"};
                                   },
                                   app.handle())};
  table["quick"] = {Runs::Sync, with_input<ItemIdInput>(
                                    [&](const ItemIdInput& input, app::AppHandle&) -> Result<CopyPathPayload> {
                                      record(std::to_string(input.item_id));
                                      return CopyPathPayload{std::to_string(input.item_id)};
                                    },
                                    app.handle())};
  table["boom"] = {Runs::Sync, without_input(
                                   [&](app::AppHandle&) -> Result<CopyPathPayload> {
                                     // Recorded before the throw, so the failing body still takes
                                     // its place in ran.
                                     record("boom");
                                     throw std::runtime_error("x");
                                   },
                                   app.handle())};
  auto dispatcher = make_dispatcher_from_table(app.handle(), std::move(table));

  // The first body blocks; every call still returns at once, and the
  // later ones, a failing one among them, run after it in arrival order.
  std::vector<Call> calls;
  calls.push_back(call(*dispatcher, "held", "{}"));
  const std::vector<std::string> order = {"1", "2", "boom", "3", "4", "5"};
  // Each entry is both a label and an item id: "3" sends {"input": {"itemId": 3}} and is recorded
  // as "3" again by the body.
  for (const std::string& name : order) {
    calls.push_back(name == "boom" ? call(*dispatcher, "boom", "{}")
                                   : call(*dispatcher, "quick", R"({"input": {"itemId": )" + name + "}}"));
  }
  for (const Call& c : calls) ASSERT_TRUE(c.handled);
  // The last call is "5", the seventh. With more than one thread for synchronous bodies it could
  // be ready while held still waits.
  EXPECT_EQ(calls.back().answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "a body ran before the one that arrived first had ended";
  release.set_value();

  std::vector<std::string> answers;
  // Once every answer is in, every body has recorded itself, so ran can be read below without the
  // lock. held is at index 0 and order follows, one place further on: boom is order[2] and so
  // answers[3], "5" is order[5] and so answers[6].
  for (Call& c : calls) answers.push_back(c.answer.get().json);
  EXPECT_EQ(answers[0], "{\"text\":\"held\"}");
  EXPECT_NE(answers[3].find("\"code\":\"unknown\""), std::string::npos) << answers[3];
  EXPECT_EQ(answers[6], "{\"text\":\"5\"}");
  // 3, 4 and 5 come after boom in this list, so it also shows that an exception does not end the
  // command thread.
  std::vector<std::string> expected = {"held"};
  expected.insert(expected.end(), order.begin(), order.end());
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(body_threads.size(), 1u) << "one command thread runs every synchronous body";
  EXPECT_FALSE(body_threads.contains(caller));
}

TEST(Dispatcher, ReadCommandsAnswerWhileAWriteTransactionHoldsTheLibrary) {
  testing::TestApp app;
  auto dispatcher = make_dispatcher(app.handle());
  // This tag and the item below are committed before the writer starts. They are the state the
  // reads must go on seeing.
  ASSERT_TRUE(answer_of_call(*dispatcher, "create_tag", R"({"input": {"name": "Avant", "color": "#112233"}})").ok);
  app.library.exec(
      "INSERT INTO items (id, path, normalized_path, parent_path, name, item_kind, added_at) "
      "VALUES (7, '/lib/a.txt', '/lib/a.txt', '/lib', 'a.txt', 'file', 1)");

  // A scan's batch: the library lock and an open write transaction, for as
  // long as the test needs.
  std::promise<void> holding;
  std::promise<void> release;
  // A thread of its own, because the callback has to stay inside with_unlocked_connection while
  // the main thread sends reads. It captures locals by reference, so the join must come before
  // they go out of scope.
  std::thread writer([&] {
    (void)app.state().library.with_unlocked_connection([&](db::LibraryDatabase& db) -> Status {
      auto tx = db::Transaction::begin(db.connection);
      EXPECT_TRUE(tx);
      EXPECT_TRUE(db.connection.exec("INSERT INTO tags (name, normalized_name, color, created_at, updated_at) "
                                     "VALUES ('Pendant', 'pendant', '#445566', 2, 2)"));
      EXPECT_TRUE(db.connection.exec("DELETE FROM items WHERE id = 7"));
      // Signalled after both changes, so the reads below start while an uncommitted insert and
      // delete are in place.
      holding.set_value();
      release.get_future().wait();
      EXPECT_TRUE(tx->commit());
      return {};
    });
  });
  holding.get_future().wait();

  struct Case {
    const char* command;
    const char* args;
    const char* expected_fragment;  // from the last commit, not the open write
  };
  // The open transaction has deleted item 7, but the stats must still count it and get_item must
  // still find it. The comma after a number keeps 1 from matching 10 or 12.
  const Case cases[] = {
      {"list_tags", "{}", "\"name\":\"Avant\""},
      {"get_library_stats", "{}", "\"totalItems\":1,"},
      {"query_items", R"({"input": {"query": "", "scope": {"kind": "all"}, "sort": {"field": "name", "direction": "asc"}, "limit": 10}})", "\"total\":1,"},
      {"get_item", R"({"input": {"itemId": 7}})", "\"name\":\"a.txt\""},
      {"copy_path_payload", R"({"input": {"itemId": 7}})", "{\"text\":\"/lib/a.txt\"}"},
      {"list_virtual_folders", "{}", "[]"},
      {"list_watch_roots", "{}", "[]"},
      {"get_settings", "{}", "\"language\":\"fr\""},
  };
  for (const Case& c : cases) {
    Call read = call(*dispatcher, c.command, c.args);
    ASSERT_TRUE(read.handled) << c.command;
    // Waiting for the writer would never end: it is released below.
    ASSERT_EQ(read.answer.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << c.command << " waited for the write";
    Answer answer = read.answer.get();
    EXPECT_TRUE(answer.ok) << c.command << answer.json;
    EXPECT_NE(answer.json.find(c.expected_fragment), std::string::npos) << c.command << answer.json;
    // Pendant exists in the open transaction alone, so finding it here would mean that a read saw
    // uncommitted data.
    EXPECT_EQ(answer.json.find("Pendant"), std::string::npos) << c.command << answer.json;
  }
  // A write that arrives now waits for the library, and so does whatever
  // arrives after it.
  Call write = call(*dispatcher, "create_tag", R"({"input": {"name": "Apres", "color": "#778899"}})");
  // The same command answered at once in the loop above. Now it stands behind create_tag on the
  // one command thread, so it has to wait as well.
  Call after = call(*dispatcher, "list_tags", "{}");
  EXPECT_EQ(write.answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  writer.join();
  EXPECT_TRUE(write.answer.get().ok);
  const Answer tags = after.answer.get();
  // Pendant comes from the writer's commit and Apres from create_tag. Finding both shows that this
  // list ran after the two writes.
  EXPECT_NE(tags.json.find("Pendant"), std::string::npos) << tags.json;
  EXPECT_NE(tags.json.find("Apres"), std::string::npos) << tags.json;
}

}  // namespace
}  // namespace korvane::ipc
