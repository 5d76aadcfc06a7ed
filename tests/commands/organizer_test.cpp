/*
 * Runs preview_organization and execute_organization directly and through the dispatcher, then
 * under sudden process death. For the crash tests, CrashedRun builds a library and a source tree,
 * and a forked child organizes or recovers until it is ended before a chosen change to disk or
 * database. The parent then starts the app on the same data folder and compares files, rows, tags
 * and journal. What the child did reaches the parent only through the disk and the exit code, so
 * each child opens the database for itself and the parent looks once the child has exited.
 */
#include "commands/organizer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "commands/app.h"
#include "commands/scans.h"
#include "db/items.h"
#include "db/library_database.h"
#include "files/actions.h"
#include "ipc/dispatcher.h"
#include "support/faulty_file_ops.h"
#include "support/library_fixture.h"
#include "support/library_rows.h"
#include "support/organizer_dates.h"
#include "support/scan_events.h"
#include "support/test_app.h"

namespace korvane::commands {
namespace {

using testing::kJune2023;
using testing::kMay2021;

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
  // Selection and destination are both empty, so an answer about the input could come back here if
  // it were looked at before the state of the library.
  const records::PreviewOrganizationInput preview{{}, ""};
  const records::ExecuteOrganizationInput execute{{}, ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempLibrary library;
    state::AppState empty;
    // The first case runs on a bare AppState that no database was opened into; the fixture's
    // library is built either way but serves the locked case alone.
    state::AppState& state = c.initialised ? library.state() : empty;
    if (c.initialised) {
      // The locked case takes two steps, a stored password hash and a cleared unlocked flag. The
      // state stays initialised, which is what sets it apart from the first case.
      library.exec("UPDATE settings SET password_hash = 'x' WHERE id = 1");
      state.library.set_unlocked(false);
    }
    auto planned = preview_organization(state, preview);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error().code, c.code);
    auto executed = execute_organization(state, execute);
    ASSERT_FALSE(executed);
    EXPECT_EQ(executed.error().code, c.code);
  }
}

// Turns an answer given by callback into a return value: the callback fills the promise and
// future.get() blocks until it has. The callback refers to the local promise, so this function
// must not return before the answer is there.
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
  rows.root(tree.join("src"));
  const std::int64_t id = rows.item(testing::with_disk_identity(testing::ItemSpec{.path = source, .modified_at = kJune2023}));
  auto dispatcher = ipc::make_dispatcher(app.handle());
  const nlohmann::json input = {{"itemIds", {id}}, {"destinationPath", dest}};

  const ipc::Answer preview = invoke(*dispatcher, "preview_organization", input);
  ASSERT_TRUE(preview.ok) << preview.json;
  const std::string target = dest + "/Images/2023/photo 2023.jpg";
  // Compared as text, so the names of the fields, their order and the lack of spaces all count.
  // The paths are pasted in unescaped, which holds as long as they contain no character that JSON
  // escapes.
  EXPECT_EQ(preview.json, R"({"destinationPath":")" + dest + R"(","moves":[{"itemId":)" + std::to_string(id) +
                              R"(,"itemName":"photo 2023.jpg","sourcePath":")" + source + R"(","destinationPath":")" +
                              target +
                              R"(","relativeFolder":"Images/2023"}],"skippedFolders":0,"skippedUnavailable":0,)"
                              R"("conflicts":[]})");

  const ipc::Answer executed = invoke(*dispatcher, "execute_organization", input);
  ASSERT_TRUE(executed.ok) << executed.json;
  // createdFolders is 1 although Images and Images/2023 are both new under an empty dest: the
  // nested target folder counts once.
  EXPECT_EQ(executed.json, R"({"movedItems":1,"createdFolders":1})");

  // The same selection again: the file is in place (its year is in its
  // name), nothing is left to move.
  const ipc::Answer again = invoke(*dispatcher, "preview_organization", input);
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(nlohmann::json::parse(again.json)["moves"].size(), 0u) << again.json;
}

// Rows as the scans write them: a folder's walk and files added on their
// own, outside every root, are ranged alike (preview and execute).
TEST(OrganizerCommands, ScannedRootsAndFilesAddedOnTheirOwnAreRanged) {
  testing::TestApp app;
  testing::TempDir tree;
  const std::string inside = tree.write("photos/sub/photo 2023.jpg", "x");
  const std::string outside = tree.write("elsewhere/notes 2021.txt", "y");
  const std::string second = tree.write("elsewhere/deeper/plan.pdf", "z");
  const std::string dest = tree.make_dir("dest");
  records::AddFolderInput folder;
  folder.path = tree.join("photos");
  folder.recursive = true;
  // A starter is refused while another scan is active, so each start is followed by a wait for its
  // end, the first and then the second, before the next command or query.
  ASSERT_TRUE(add_folder(folder, app.handle()));
  (void)testing::wait_for_scan_end(app.events, 1);
  ASSERT_TRUE(add_files({{outside, second}, std::nullopt}, app.handle()));
  (void)testing::wait_for_scan_end(app.events, 2);
  const auto id_of = [&](const std::string& path) {
    return testing::query_int(app.library, "SELECT id FROM items WHERE path = '" + path + "'");
  };
  // Files added on their own carry no watch root, so the two under elsewhere are counted, while
  // photo 2023.jpg belongs to the root made for photos.
  ASSERT_EQ(testing::query_int(app.library, "SELECT COUNT(*) FROM items WHERE watch_root_id IS NULL AND "
                                            "item_kind = 'file'"),
            2);
  // The same id many times over is one move.
  std::vector<std::int64_t> ids(1000, id_of(outside));
  // The list now holds inside once, second once and outside 998 times: 1000 ids but 3 distinct
  // ones, hence 3 moves planned and 3 items moved.
  ids[0] = id_of(inside);
  ids[1] = id_of(second);

  auto plan = preview_organization(app.state(), {ids, dest});
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->moves.size(), 3u);
  EXPECT_EQ(plan->skipped_unavailable, 0u);

  auto done = execute_organization(app.state(), {ids, dest});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->moved_items, 3u);
  // The plan made before the run serves as the expected result. Finding the same id under the new
  // path shows that the row was re-pointed, not replaced by a new one.
  for (const auto& move : plan->moves) {
    SCOPED_TRACE(move.source_path);
    EXPECT_FALSE(std::filesystem::exists(move.source_path));
    EXPECT_TRUE(std::filesystem::is_regular_file(move.destination_path));
    EXPECT_EQ(id_of(move.destination_path), move.item_id);
  }
}

using testing::DroppingRuntime;

TEST(OrganizerCommands, TaskThatNeverCompletesAnswersTheUnavailableState) {
  testing::TestApp app;
  DroppingRuntime dropping;
  // Everything but the runtime comes from the test app, so the way the task is run is the one
  // difference. The overloads called here take the handle and with it the runtime; those in the
  // tests above get a state and no runtime.
  app::AppHandle handle{app.state(), app.watcher, app.events, dropping, app.launcher};
  const records::PreviewOrganizationInput preview{{1}, "/"};
  const records::ExecuteOrganizationInput execute{{1}, "/"};
  auto planned = preview_organization(preview, handle);
  auto executed = execute_organization(execute, handle);
  ASSERT_FALSE(planned);
  ASSERT_FALSE(executed);
  // A dropped task has to come back as an ordinary error rather than leave the caller waiting.
  // Both commands must give the same one, with neither cause nor context attached.
  for (const AppError* error : {&planned.error(), &executed.error()}) {
    EXPECT_EQ(error->code, ErrorCode::Unknown);
    EXPECT_EQ(error->message, "L’état local de l’application est momentanément indisponible.");
    EXPECT_TRUE(error->recoverable);
    EXPECT_FALSE(error->internal_cause);
    EXPECT_FALSE(error->context);
  }
}

// A rangement killed at every step of its run, and its recovery killed at
// every step too: the next start must find each file once, at its source or
// its target, with its row and its tag there.
constexpr int kKilledExit = 42;
// The kill loops below try 1 to 63. The bound ends a loop whose child is killed at every try, and
// it must stay above the number of steps of the longest run, or the last kill points and the
// completed run are not reached.
constexpr int kMaxSteps = 64;

// Ends the process before the k-th change the rangement makes: a folder, a
// name (moved or made), the removal of a name or the journal, or a row.
struct Killer {
  // Counted from 1. A value above the number of steps taken matches none of them, so the process
  // lives to its end; this is how the loops below learn that they have tried every step.
  int kill_at;
  int steps = 0;
  void step() {
    // _exit runs no destructors or exit handlers, so no cleanup in the process can tidy up after
    // the interrupted run. With kill_at 3, changes 1 and 2 are made and the third is not.
    if (++steps == kill_at) ::_exit(kKilledExit);
  }
  // Hooks the counter into five file operations and wraps the row update, so that files and rows
  // share one numbering. The hooks keep this object's address: the Killer must stay in place for
  // as long as ops and the returned disk are used.
  files::OrganizerDisk disk(testing::FaultyFileOps& ops, int row_fails_at) {
    using Op = testing::FaultyFileOps::Op;
    for (Op op : {Op::CreateFolder, Op::Move, Op::HardLink, Op::RemoveFile, Op::RemoveFolder}) {
      ops.before(op, [this](int, const std::string&) { step(); });
    }
    return {.ops = ops,
            .relocate = [this, row_fails_at, rows = 0](db::LibraryDatabase& library, std::int64_t id,
                                                       const std::string& path) mutable -> Status {
              step();
              // The refused row has already counted as a step, but the database is not touched for
              // it. The counter is raised before the comparison, so a row_fails_at of 3 lets two
              // rows through and fails the third, and 0 fails none.
              if (++rows == row_fails_at) return new_app_error(ErrorCode::DatabaseBusy, "busy", true);
              auto relinked = files::relocate_item(library, id, path);
              if (!relinked) return Unexpected{relinked.error()};
              return {};
            }};
  }
};

// The library as a fresh process opens it.
state::AppState& open_into(state::AppState& state, const std::string& database) {
  // A SQLite connection must not be carried across a fork, so the child opens its own instead of
  // using the fixture's. Exit code 2 tells a failed opening from a failed run, which gives 1.
  auto opened = db::open_database(database);
  if (!opened) ::_exit(2);
  auto guard = state.library.lock_slot();
  (*guard)->database = std::move(opened->database);
  (*guard)->status = opened->status;
  state.library.set_unlocked(true);
  return state;
}

// With `moves_refused`, on a file system that cannot move without replacing:
// each file goes by a link and a removal.
[[noreturn]] void organize_and_die(const std::string& database, const records::ExecuteOrganizationInput& input,
                                   int kill_at, int row_fails_at, bool moves_refused) {
  state::AppState state;
  testing::FaultyFileOps ops;
  // EINVAL is what Linux answers to a rename that must not replace when the file system does not
  // support that option.
  if (moves_refused) ops.refuse(testing::FaultyFileOps::Op::Move, EINVAL);
  Killer killer{kill_at};
  // The child also holds a copy of the parent's fixture. Leaving by _exit instead of returning
  // keeps its destructors from deleting the temporary folders that the parent still has to
  // examine.
  auto done = execute_organization(open_into(state, database), input, killer.disk(ops, row_fails_at));
  ::_exit(done ? 0 : 1);
}

[[noreturn]] void recover_and_die(const std::string& database, int kill_at, bool moves_refused) {
  testing::BareApp app;
  open_into(app.state, database);
  testing::FaultyFileOps ops;
  if (moves_refused) ops.refuse(testing::FaultyFileOps::Op::Move, EINVAL);
  Killer killer{kill_at};
  // The outcome is read from the events: a background error means the journal could not be
  // settled, and becomes exit code 1.
  settle_unfinished_organization(app.handle, killer.disk(ops, 0));
  ::_exit(app.events.named(events::kBackgroundError).empty() ? 0 : 1);
}

// 0: the child finished, 1: it failed, kKilledExit: it was killed.
template <class Body>
int in_child(Body body) {
  // The body can read what it captured, as the child has a copy of the parent's memory, but its
  // changes to that copy are lost. Code 3 would mark a body that returned; the two used here do
  // not.
  const pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(3);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal fails here instead of passing for a planned kill. WEXITSTATUS has a
  // meaning only after a normal exit.
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Two files to a new Images/2023, one to a new Documents/2021, each tagged.
struct CrashedRun {
  CrashedRun() {
    rows.root(tree.join("src"));
    const std::int64_t tag = rows.tag("travail");
    for (int i = 0; i < 3; ++i) {
      // Each file contains its own relative path, so a file that ends up under another's name is
      // noticed later. The names hold no year, so the year folder follows modified_at: 2021 for
      // the second file, 2023 for the others.
      const std::string path = tree.write(kSources[i], kSources[i]);
      ids.push_back(rows.item(
          testing::with_disk_identity(testing::ItemSpec{.path = path, .modified_at = i == 1 ? kMay2021 : kJune2023})));
      rows.link(ids.back(), tag);
    }
  }
  std::string source(int i) const { return tree.join(kSources[i]); }
  std::string target(int i) const { return dest + "/" + kTargets[i]; }
  records::ExecuteOrganizationInput input() const { return {ids, dest}; }

  // What the next start finds: every file once, where its row says, with
  // its tag; and the run whole or not at all. Answers whether it moved.
  bool check_next_start() {
    testing::BareApp app;
    auto started = initialize_app_in(app.handle, library.dir().path());
    (void)watcher::stop_watcher(app.watcher);
    EXPECT_TRUE(started) << started.error().message;
    const auto errors = app.events.named(events::kBackgroundError);
    // The streamed part is evaluated only when the expectation fails, that is when there is a
    // first error to print.
    EXPECT_TRUE(errors.empty()) << errors.front().payload;
    EXPECT_FALSE(std::filesystem::exists(files::organization_journal_path(library.db_path())));
    int moved = 0;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(kSources[i]);
      const bool at_source = std::filesystem::exists(source(i));
      const bool at_target = std::filesystem::exists(target(i));
      // Both true is a file linked to its target and not yet removed from its source; both false
      // is a lost file. Either one fails here.
      EXPECT_NE(at_source, at_target) << "exactly one name";
      const std::string place = at_target ? target(i) : source(i);
      moved += at_target;
      EXPECT_EQ(read_text(place), kSources[i]);
      // A count of 1 also rules out a leftover second name at a path this check does not look at.
      EXPECT_EQ(std::filesystem::hard_link_count(place), 1u);
      auto row = app.state.library.with_connection([&](db::LibraryDatabase& db) {
        return db::queries::load_item_for_action(db.connection, ids[i]);
      });
      // When the row cannot be loaded, the error message stands in for the path, so the comparison
      // fails and prints the reason.
      EXPECT_EQ(row ? row->path : row.error().message, place);
      EXPECT_EQ(testing::query_int(library, "SELECT COUNT(*) FROM item_tags WHERE item_id = " + std::to_string(ids[i])),
                1);
    }
    EXPECT_TRUE(moved == 0 || moved == 3) << moved << " of 3 moved";
    if (moved == 0) {
      EXPECT_TRUE(std::filesystem::is_empty(dest)) << "the folders the run made are gone";
    }
    return moved == 3;
  }

  // Matched by index with kTargets: file i must be found at kSources[i] under tree or at
  // kTargets[i] under dest.
  static constexpr std::array<const char*, 3> kSources = {"src/a.jpg", "src/b.txt", "src/c.png"};
  static constexpr std::array<const char*, 3> kTargets = {"Images/2023/a.jpg", "Documents/2021/b.txt",
                                                          "Images/2023/c.png"};
  // Members are built in this order, before the constructor's body runs: rows needs library, and
  // dest needs tree.
  testing::TempLibrary library;
  testing::LibraryFixture rows{library};
  testing::TempDir tree;
  std::string dest = tree.make_dir("dest");
  std::vector<std::int64_t> ids;
};

TEST(OrganizerCrash, KilledAtAnyStepTheNextStartFindsEveryFileOnceWithItsRow) {
  struct Case {
    const char* label;
    int row_fails_at;  // 0: the run succeeds
    bool moves_refused;
    int least_steps;   // 4 folders, 3 moves (or links and removals), rows and journal
  };
  // The first minimum is 4 folders + 3 moves + 3 rows + 1 journal = 11. With links each move takes
  // two steps, which gives 14. The undone runs have more, as they also take back what they did.
  const Case cases[] = {{"a run that succeeds", 0, false, 11},
                        {"a run undone after its third row", 3, false, 17},
                        {"a run that succeeds, files linked", 0, true, 14},
                        {"a run undone after its third row, files linked", 3, true, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int k = 1;
    for (; k < kMaxSteps; ++k) {
      SCOPED_TRACE("killed before step " + std::to_string(k));
      CrashedRun run;
      const int end = in_child(
          [&] { organize_and_die(run.library.db_path(), run.input(), k, c.row_fails_at, c.moves_refused); });
      // The child reached its end, so the outcome is known: all three files moved, or none after
      // the failed third row. For a smaller k both are accepted as long as the run is whole, and
      // the answer is dropped.
      if (end != kKilledExit) {
        EXPECT_EQ(end, c.row_fails_at == 0 ? 0 : 1);
        EXPECT_EQ(run.check_next_start(), c.row_fails_at == 0);
        break;
      }
      (void)run.check_next_start();
    }
    // k stands one past the last step: a run of 11 steps is killed at 1 to 11 and finishes at 12.
    // A smaller k would mean that some change escaped the Killer's count.
    EXPECT_GE(k, c.least_steps) << "every step was reached";
  }
}

TEST(OrganizerCrash, RecoveryKilledAtAnyStepIsTakenUpAtTheNextStart) {
  // Steps of the run: 4 folders, a move per file (or a link and a removal
  // where moves are refused), 3 rows, the journal. Each case kills the run
  // before one step, then its recovery before each of its own steps in turn.
  struct Case {
    const char* label;
    int run_killed_at;
    bool moves_refused;
  };
  // With moves, steps 1 to 4 are folders, 5 to 7 files, 8 to 10 rows and 11 the journal, so 6
  // stops with one file moved. With links, 5 and 6 are the first file's link and removal, so 6
  // leaves it at both names; 9 is the third file's link and 12 the second row.
  const Case cases[] = {
      {"journal written, nothing made", 1, false},
      {"some folders made", 3, false},
      {"two files still to move", 6, false},
      {"rows half re-pointed", 9, false},
      {"rows re-pointed, journal still there", 11, false},
      {"files linked: a file at both names", 6, true},
      {"files linked: one file still to move", 9, true},
      {"files linked: rows half re-pointed", 12, true},
      {"files linked: rows re-pointed, journal still there", 14, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int j = 1;
    for (; j < kMaxSteps; ++j) {
      SCOPED_TRACE("recovery killed before step " + std::to_string(j));
      CrashedRun run;
      // A fresh fixture for each j, and the run must really have been killed: a step number past
      // its end would give exit code 0 and leave no work for the recovery.
      ASSERT_EQ(in_child([&] {
                  organize_and_die(run.library.db_path(), run.input(), c.run_killed_at, 0, c.moves_refused);
                }),
                kKilledExit);
      // The recovery meets the same refusal of moves as the run did. The check after it applies
      // whether it was killed or finished, since the next start has to complete a killed one.
      const int recovered = in_child([&] { recover_and_die(run.library.db_path(), j, c.moves_refused); });
      (void)run.check_next_start();
      if (recovered != kKilledExit) {
        EXPECT_EQ(recovered, 0);
        break;
      }
    }
    // Ending at j = 1 would mean that the recovery finished without a single counted change.
    EXPECT_GE(j, 2) << "the recovery had work to do";
  }
}

TEST(OrganizerCrash, JournalThatCannotBeSettledIsReportedAndKeptForTheNextStart) {
  CrashedRun run;
  const std::string journal = files::organization_journal_path(run.library.db_path());
  {
    // The inner block closes the stream, so the text has been handed to the file before the app
    // starts and reads it.
    std::ofstream out(journal, std::ios::binary);
    out << "korvane-rangement-journal 1\nstate running\n";  // cut short
  }
  testing::BareApp app;
  auto started = initialize_app_in(app.handle, run.library.dir().path());
  (void)watcher::stop_watcher(app.watcher);
  // A journal that cannot be read does not stop the start: the app comes up, reports one
  // background error, and leaves the journal and the source files where they are.
  ASSERT_TRUE(started) << started.error().message;
  const auto errors = app.events.named(events::kBackgroundError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(errors[0].payload)["operation"], "organization-recovery");
  EXPECT_TRUE(std::filesystem::exists(journal));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(run.source(i)));
}

}  // namespace
}  // namespace korvane::commands
