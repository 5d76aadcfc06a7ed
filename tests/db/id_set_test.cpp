#include "db/id_set.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::db {
namespace {

// Runs of bits read back as the ids they were written from, within the
// set's range only, as add() keeps them.
TEST(IdSet, RunsOfBitsHoldTheIdsTheyWereWrittenWith) {
  std::string first, second;
  for (std::int64_t id : {0, 1, 63, 64, 4095}) first = IdSet::with_run_bit(std::move(first), id, true);
  first = IdSet::with_run_bit(std::move(first), 63, false);
  for (std::int64_t id : {4096, 4100, 4101}) second = IdSet::with_run_bit(std::move(second), id, true);
  ASSERT_EQ(first.size(), IdSet::kRunBytes);

  IdSet set(4100);
  set.add_run(0, reinterpret_cast<const unsigned char*>(first.data()), first.size());
  set.add_run(1, reinterpret_cast<const unsigned char*>(second.data()), second.size());
  set.add_run(2, reinterpret_cast<const unsigned char*>(second.data()), second.size());
  set.add_run(-1, reinterpret_cast<const unsigned char*>(second.data()), second.size());
  EXPECT_EQ(set.json_array(), "[1,64,4095,4096,4100]");
  EXPECT_EQ(set.size(), 5u);

  // A short blob holds the run's first ids.
  IdSet shorter(100);
  shorter.add_run(0, reinterpret_cast<const unsigned char*>(first.data()), 8);
  EXPECT_EQ(shorter.json_array(), "[1]");
}

}  // namespace
}  // namespace korvane::db
