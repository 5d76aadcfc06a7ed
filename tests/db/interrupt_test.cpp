#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

// Work on a file from outside is bounded by what it does: a statement that
// would never end stops once its scope's budget is spent, one that ends soon
// ends, and a nested scope spends its enclosing one's budget too.
TEST(Interrupt, AWorkBudgetStopsEndlessWorkAndIsSharedByNestedScopes) {
  auto opened = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened);
  {
    const WorkBudgetScope budget(1000);
    auto endless = opened->exec(kNeverEnds);
    ASSERT_FALSE(endless);
    EXPECT_TRUE(endless.error().is_sqlite(SQLITE_INTERRUPT));
    EXPECT_TRUE(budget.spent());
  }
  {
    const WorkBudgetScope budget(1000);
    EXPECT_TRUE(opened->exec("CREATE TABLE t(x); INSERT INTO t VALUES (1); SELECT * FROM t"));
    EXPECT_FALSE(budget.spent());
  }
  {
    const WorkBudgetScope outer(1000);
    {
      const WorkBudgetScope inner(std::int64_t{1} << 40);
      EXPECT_FALSE(opened->exec(kNeverEnds)) << "stopped at the smaller budget";
      EXPECT_TRUE(inner.spent());
    }
    EXPECT_TRUE(outer.spent()) << "what the inner scope used was the outer one's";
    EXPECT_FALSE(opened->exec(kNeverEnds));
  }
  // Outside every scope nothing is bounded.
  EXPECT_TRUE(opened->exec("SELECT COUNT(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 200000) SELECT i FROM n)"));
}

}  // namespace
}  // namespace korvane::db
