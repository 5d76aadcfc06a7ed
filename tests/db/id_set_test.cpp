#include "db/id_set.h"

#include <gtest/gtest.h>

#include <array>

namespace korvane::db {
namespace {

// Runs of bits read back as the ids they were written from, within the
// set's range only, as add() keeps them.
TEST(IdSet, RunsOfBitsHoldTheIdsTheyWereWrittenWith) {
  std::array<unsigned char, IdSet::kRunBytes> first{}, second{};
  for (std::int64_t id : {0, 1, 63, 64, 4095}) IdSet::set_run_bit(first.data(), id, true);
  IdSet::set_run_bit(first.data(), 63, false);
  for (std::int64_t id : {4096, 4100, 4101}) IdSet::set_run_bit(second.data(), id, true);

  IdSet set(4100);
  set.add_run(0, first.data(), first.size());
  set.add_run(1, second.data(), second.size());
  set.add_run(2, second.data(), second.size());
  set.add_run(-1, second.data(), second.size());
  EXPECT_EQ(set.json_array(), "[1,64,4095,4096,4100]");
  EXPECT_EQ(set.size(), 5u);

  // A short blob holds the run's first ids.
  IdSet shorter(100);
  shorter.add_run(0, first.data(), 8);
  EXPECT_EQ(shorter.json_array(), "[1]");
}

}  // namespace
}  // namespace korvane::db
