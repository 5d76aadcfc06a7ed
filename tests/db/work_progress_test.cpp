// The open that repairs a library, or brings its derived layout up to date,
// says so while it runs, to a reader on another thread.
#include "db/work_progress.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db/library_database.h"
#include "library_damage.h"
#include "library_generator.h"
#include "support/temp_dir.h"
#include "support/work_sampler.h"

namespace korvane::db {
namespace {

// Every connection the open makes reports its statements here, so that the
// test reads the progress from its other thread in the middle of the work.
struct Watch {
  testing::WorkSampler* sampler = nullptr;
  std::vector<WorkProgress> during;
};
Watch g_watch;

// Read again from the other thread at each new phase and at the end of the
// work (and a few times more),
// not at every statement: each read waits for that thread.
int on_statement(unsigned, void*, void*, void*) {
  if (g_watch.sampler == nullptr) return 0;
  const WorkProgress here = read_work_progress();
  if (here.work == LibraryWork::None) return 0;
  const auto& during = g_watch.during;
  const bool new_phase = during.empty() || during.back().phase != here.phase;
  const bool at_end = here.done == here.total && (during.empty() || during.back().done != here.total);
  if (new_phase || at_end || during.size() < 20) g_watch.during.push_back(g_watch.sampler->fresh());
  return 0;
}

int trace_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
  return SQLITE_OK;
}

class WatchedOpen {
 public:
  WatchedOpen() {
    g_watch = {&sampler, {}};
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
  }
  ~WatchedOpen() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&trace_connection));
    g_watch = {};
  }
  testing::WorkSampler sampler;
};

std::string generated_library(const testing::TempDir& dir) {
  const std::string path = dir.join("korvane.sqlite3");
  auto opened = open_database(path);
  EXPECT_TRUE(opened);
  bench::LibraryShape shape;
  shape.items = 3000;
  EXPECT_TRUE(bench::generate_library(opened->database.connection, shape));
  EXPECT_TRUE(opened->database.connection.close());
  return path;
}

struct OpenCase {
  const char* name;
  LibraryWork work;
  void (*prepare)(const std::string& path);
  // Phases the work must have shown while it ran.
  std::vector<WorkPhase> shown;
};

TEST(LibraryWorkProgress, AnOpenThatRepairsOrUpgradesReportsItsRisingProgress) {
  const OpenCase cases[] = {
      {"a zeroed index page", LibraryWork::Repair,
       [](const std::string& path) {
         std::mt19937_64 random(7);
         bench::garble_page(path, bench::object_pages(path, "idx_items_name", "leaf").at(0), 0, 2000, random);
       },
       {WorkPhase::Preparing, WorkPhase::Copying, WorkPhase::Rebuilding, WorkPhase::Checking, WorkPhase::Installing}},
      {"a derived layout one version behind", LibraryWork::Upgrade,
       [](const std::string& path) {
         auto opened = open_database(path);
         ASSERT_TRUE(opened);
         ASSERT_TRUE(opened->database.connection.exec("UPDATE derived_state SET value = 0 WHERE key = 'version'"));
         ASSERT_TRUE(opened->database.connection.close());
       },
       {WorkPhase::Rebuilding}},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = generated_library(dir);
    c.prepare(path);
    std::vector<WorkProgress> readings;
    std::vector<WorkProgress> during;
    {
      WatchedOpen watched;
      auto opened = open_database(path);
      ASSERT_TRUE(opened) << opened.error().message;
      EXPECT_EQ(opened->damaged_copy.has_value(), c.work == LibraryWork::Repair);
      during = g_watch.during;
      readings = watched.sampler.finish();
    }
    EXPECT_EQ(testing::one_rising_work(readings, c.work), "");
    ASSERT_FALSE(during.empty()) << "read while the open ran";
    for (const WorkProgress& seen : during) EXPECT_EQ(seen.work, c.work);
    for (WorkPhase phase : c.shown) {
      EXPECT_TRUE(std::any_of(during.begin(), during.end(), [&](const WorkProgress& p) { return p.phase == phase; }))
          << static_cast<int>(phase);
    }
    // Complete before the open answers (what it does after is quick).
    EXPECT_TRUE(std::any_of(during.begin(), during.end(), [](const WorkProgress& p) { return p.done == p.total; }));
    EXPECT_EQ(read_work_progress().work, LibraryWork::None) << "over with the open";
  }
}

// A sound library opens with nothing to report.
TEST(LibraryWorkProgress, ASoundOpenReportsNoWork) {
  testing::TempDir dir;
  const std::string path = generated_library(dir);
  std::vector<WorkProgress> readings;
  {
    WatchedOpen watched;
    ASSERT_TRUE(open_database(path));
    EXPECT_TRUE(g_watch.during.empty());
    readings = watched.sampler.finish();
  }
  for (const WorkProgress& r : readings) EXPECT_EQ(r.work, LibraryWork::None);
}

// A long statement moves its part with SQLite's progress checks; however the
// caller misjudged their number, the part ends only with the work.
TEST(LibraryWorkProgress, AStatementMovesItsPartWithoutEverFinishingItEarly) {
  struct Case {
    const char* name;
    std::int64_t expected;
    std::int64_t least;  // of the part's 10,000 after the statement
    std::int64_t most;
  };
  const Case cases[] = {
      {"far fewer checks expected than made", 10, 9000, kWorkTotal - 1},
      {"far more checks expected than made", std::int64_t{1} << 40, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection);
    testing::WorkSampler sampler;
    WorkProgress after_statement;
    {
      const WorkScope work(LibraryWork::Upgrade);
      {
        const WorkPart part(WorkPhase::Checking, 0, 1000);
        const WorkTicks ticks(c.expected);
        ASSERT_TRUE(connection->exec(
            "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT COUNT(*) FROM c"));
        after_statement = sampler.fresh();
      }
      EXPECT_EQ(sampler.fresh().done, kWorkTotal) << "the part is over";
    }
    EXPECT_GE(after_statement.done, c.least);
    EXPECT_LE(after_statement.done, c.most);
    EXPECT_EQ(testing::one_rising_work(sampler.finish(), LibraryWork::Upgrade), "");
  }
}

}  // namespace
}  // namespace korvane::db
