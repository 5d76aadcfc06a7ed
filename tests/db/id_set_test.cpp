#include "db/id_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

std::string json_of(const std::set<std::int64_t>& ids) {
  std::string text = "[";
  for (std::int64_t id : ids) text += (text.size() > 1 ? "," : "") + std::to_string(id);
  return text + "]";
}

// Whatever the range, narrow or reaching the largest id there is, and
// however the ids spread in it, a set answers as a plain set of its ids.
TEST(IdSet, AnswersAsAPlainSetOverAnyRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    IdSet::Range range;
    std::vector<std::int64_t> spots;  // ids drawn near these
    int draws;
  };
  const Case cases[] = {
      {"ids given in turn", {1, 20'000}, {1, 10'000}, 6000},
      {"one id of 2^40 beside small ones", {1, std::int64_t{1} << 40}, {1, 3000, std::int64_t{1} << 40}, 3000},
      {"up to the largest id", {5, kMax}, {5, std::int64_t{1} << 62, kMax}, 3000},
      // Dense enough that the words turn into the bits of the range.
      {"a wide range filled", {1, 8'000'000}, {1, 2'000'000, 4'000'000, 6'000'000}, 200'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::mt19937_64 rng(7);
    auto draw = [&] {
      const std::int64_t spot = c.spots[rng() % c.spots.size()];
      const std::int64_t offset = static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000;
      if (offset > 0 && spot > kMax - offset) return kMax;
      return spot + offset;
    };
    auto in_range = [&](std::int64_t id) { return id >= c.range.smallest && id <= c.range.largest; };
    IdSet a(c.range), b(c.range);
    std::set<std::int64_t> want_a, want_b;
    for (int k = 0; k < c.draws; ++k) {
      const std::int64_t x = draw(), y = draw();
      a.add(x);
      b.add(y);
      if (in_range(x)) want_a.insert(x);
      if (in_range(y)) want_b.insert(y);
    }
    for (std::int64_t edge : {c.range.smallest, c.range.largest}) {
      a.add(edge);
      want_a.insert(edge);
    }
    a.add(c.range.smallest - 1);  // outside: names no item
    ASSERT_EQ(a.size(), want_a.size());
    EXPECT_EQ(a.json_array(), json_of(want_a));
    for (std::int64_t id : want_a) ASSERT_TRUE(a.contains(id)) << id;
    for (std::int64_t id : want_b) ASSERT_EQ(a.contains(id), want_a.contains(id)) << id;

    std::set<std::int64_t> common, rest;
    std::set_intersection(want_a.begin(), want_a.end(), want_b.begin(), want_b.end(),
                          std::inserter(common, common.end()));
    std::set_difference(want_a.begin(), want_a.end(), want_b.begin(), want_b.end(), std::inserter(rest, rest.end()));
    EXPECT_EQ(a.count_common(b), common.size());
    IdSet not_a = a;
    not_a.complement();
    EXPECT_EQ(not_a.count_common(b), want_b.size() - common.size());
    EXPECT_FALSE(not_a.contains(c.range.smallest));
    EXPECT_TRUE(not_a.contains(c.range.smallest - 1));

    IdSet both = a;
    both.intersect(b);
    EXPECT_EQ(both.json_array(), json_of(common));
    IdSet less = a;
    less.subtract(b);
    EXPECT_EQ(less.json_array(), json_of(rest));
    EXPECT_EQ(less.size(), rest.size());
  }
}

// The tagged items' runs of bits of ids far apart.
TEST(IdSet, RunsOfBitsFarApartStayWithinTheRange) {
  const std::int64_t far = std::int64_t{1} << 50;
  std::array<unsigned char, IdSet::kRunBytes> near{}, away{};
  for (std::int64_t id : {1, 2, 4095}) IdSet::set_run_bit(near.data(), id, true);
  for (std::int64_t id : {far, far + 64, far + 4000}) IdSet::set_run_bit(away.data(), id, true);
  IdSet set(IdSet::Range{2, far + 64});
  set.add_run(0, near.data(), near.size());
  set.add_run(far / IdSet::kRunIds, away.data(), away.size());
  EXPECT_EQ(set.json_array(), "[2,4095," + std::to_string(far) + "," + std::to_string(far + 64) + "]");
}


// Over a wide range the words are kept in a table that grows as they come:
// at every count, through each growth, a word never added is answered at
// once as empty and every word added is there.
TEST(IdSet, AWideSetAnswersForAbsentIdsAtEveryFill) {
  constexpr int kWords = 600;
  constexpr std::int64_t kStride = 64 * 1'000'003;  // one id to a word, words far apart
  auto set = std::make_shared<IdSet>(IdSet::Range{1, std::int64_t{1} << 40});
  auto done = std::make_shared<std::atomic<int>>(0);
  auto mismatches = std::make_shared<std::atomic<int>>(0);
  // On a thread of its own: a probe that never ends fails the test, not the run.
  std::thread([set, done, mismatches] {
    for (int n = 1; n <= kWords; ++n) {
      set->add(n * kStride);
      for (int k = 1; k <= n + 40; ++k) {
        if (set->contains(k * kStride) != (k <= n)) ++*mismatches;
        if (set->contains(k * kStride + 1)) ++*mismatches;
      }
      *done = n;
    }
  }).detach();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (*done < kWords && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(*done, kWords) << "a lookup did not end once " << *done + 1 << " words were held";
  EXPECT_EQ(*mismatches, 0);
  EXPECT_EQ(set->size(), static_cast<std::uint64_t>(kWords));
}

}  // namespace
}  // namespace korvane::db
