// What the window reads while a restore runs: the restore's progress, from
// another thread, through the command it polls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands/app.h"
#include "commands/backup.h"
#include "db/library_database.h"
#include "db/work_progress.h"
#include "ipc/dispatcher.h"
#include "library_generator.h"
#include "support/backup_files.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/work_sampler.h"
#include "watcher/watcher_service.h"

namespace korvane::commands {
namespace {

using backup::RestoreStep;
using db::WorkPhase;

// The poll's answer, through the dispatcher as the window sends it.
nlohmann::json poll(ipc::CommandHandler& dispatcher) {
  auto promise = std::make_shared<std::promise<ipc::Answer>>();
  auto answer = promise->get_future();
  EXPECT_TRUE(dispatcher.invoke("get_library_work_progress", "{}",
                                [promise](ipc::Answer a) { promise->set_value(std::move(a)); }));
  const ipc::Answer got = answer.get();
  EXPECT_TRUE(got.ok) << got.json;
  return nlohmann::json::parse(got.json);
}

// A generated library, backed up through the real command.
std::string generated_backup(const testing::TempDir& made, const testing::TempDir& elsewhere) {
  const std::string generated = made.join("korvane.sqlite3");
  {
    auto opened = db::open_database(generated);
    EXPECT_TRUE(opened);
    bench::LibraryShape shape;
    shape.items = 8000;
    EXPECT_TRUE(bench::generate_library(opened->database.connection, shape));
    EXPECT_TRUE(db::close_database(opened->database));
  }
  const std::string chosen = elsewhere.join("generated.korvane-backup");
  testing::BareApp source;
  EXPECT_TRUE(initialize_app_in(source.handle, made.path()));
  (void)watcher::stop_watcher(source.watcher);
  auto written = create_backup_blocking({chosen}, source.handle);
  EXPECT_TRUE(written) << written.error().message;
  return chosen;
}

TEST(LibraryWorkProgress, ARestoreReportsRisingProgressToCompletionWhileItRuns) {
  testing::TempDir made;
  testing::TempDir elsewhere;
  const std::string chosen = generated_backup(made, elsewhere);
  testing::TestApp app;
  auto dispatcher = ipc::make_dispatcher(app.handle());
  ASSERT_EQ(poll(*dispatcher)["work"], nullptr) << "nothing runs yet";

  // What the restore is doing at its moments, as it says it (the phase the
  // window names) and as far as it has come.
  const std::map<RestoreStep, WorkPhase> phase_at = {
      {RestoreStep::StageCopy, WorkPhase::Copying},       {RestoreStep::StageVerify, WorkPhase::Checking},
      {RestoreStep::SafetyCopy, WorkPhase::SafetyCopy},   {RestoreStep::StopWatcher, WorkPhase::Installing},
      {RestoreStep::CloseLive, WorkPhase::Installing},    {RestoreStep::OpenRestored, WorkPhase::Installing},
      {RestoreStep::RestartWatcher, WorkPhase::Installing},
  };
  testing::WorkSampler sampler;
  std::vector<std::pair<RestoreStep, db::WorkProgress>> seen;
  nlohmann::json polled_under_lock;
  auto result = restore_backup_blocking({chosen}, app.handle(), [&](RestoreStep step) -> Status {
    seen.emplace_back(step, sampler.fresh());
    // The swap holds the library lock from here: the poll must still answer.
    if (step == RestoreStep::CloseLive) polled_under_lock = poll(*dispatcher);
    return {};
  });
  ASSERT_TRUE(result) << result.error().message;
  const std::vector<db::WorkProgress> readings = sampler.finish();

  EXPECT_EQ(testing::one_rising_work(readings, db::LibraryWork::Restore), "");
  ASSERT_FALSE(seen.empty());
  std::int64_t before = -1;
  for (const auto& [step, progress] : seen) {
    SCOPED_TRACE(static_cast<int>(step));
    EXPECT_EQ(progress.work, db::LibraryWork::Restore);
    EXPECT_GE(progress.done, before);
    before = progress.done;
    if (auto phase = phase_at.find(step); phase != phase_at.end()) {
      EXPECT_EQ(progress.phase, phase->second);
    }
  }
  // Past the copy and the staging by the safety copy; every step done but
  // the watcher's restart, after the swap.
  auto at = [&](RestoreStep step) {
    for (const auto& [s, progress] : seen)
      if (s == step) return progress.done;
    ADD_FAILURE() << "step not passed";
    return std::int64_t{-1};
  };
  EXPECT_LT(at(RestoreStep::StageCopy), at(RestoreStep::SafetyCopy));
  EXPECT_LT(at(RestoreStep::SafetyCopy), at(RestoreStep::CloseLive));
  EXPECT_EQ(at(RestoreStep::RestartWatcher), db::kWorkTotal);

  EXPECT_EQ(polled_under_lock["work"], "restore");
  EXPECT_EQ(polled_under_lock["phase"], "installing");
  EXPECT_EQ(polled_under_lock["total"], db::kWorkTotal);
  EXPECT_EQ(poll(*dispatcher)["work"], nullptr) << "the restore has ended";
}

}  // namespace
}  // namespace korvane::commands
