#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/sqlite.h"

namespace korvane::db {
namespace {

constexpr const char* kNeverEnds =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n";

// A cancel made from another thread stops the statement running under its
// scope; a statement that ends soon still ends, even once cancelled.
TEST(Interrupt, ACancelStopsAStatementThatWouldNeverEnd) {
  auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  std::atomic<bool> cancel{false};
  const InterruptScope scope(cancel);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.store(true);
  });
  auto endless = opened->exec(kNeverEnds);
  canceller.join();
  ASSERT_FALSE(endless);
  EXPECT_TRUE(endless.error().is_sqlite(SQLITE_INTERRUPT));
  EXPECT_TRUE(scope.stopped_a_statement());

  // The flag is set from the start of this scope; nothing here runs long.
  const InterruptScope after(cancel);
  EXPECT_TRUE(opened->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1); SELECT * FROM t"));
  auto row = opened->prepare_uncached("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(row && row->step_row());
  EXPECT_EQ(*row->int64(0), 1);
  EXPECT_FALSE(after.stopped_a_statement());
}

}  // namespace
}  // namespace korvane::db
