/*
 * Checks that seconds since the epoch become a local date and time usable in a file name, and that
 * the texts sort in time order. The time zone is process-wide state, so an object sets it for one
 * scope and restores it after.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace korvane {
namespace {

// Sets TZ for one test and puts back the one the run had.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* was = std::getenv("TZ")) saved_ = was;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(FileNameTime, ReadsAsTheLocalDateAndTime) {
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", 1797556584, "2026-12-18_01-16-24"},
      {"UTC0", 0, "1970-01-01_00-00-00"},
      {"UTC0", 951782400, "2000-02-29_00-00-00"},
      // Two hours east of Greenwich, across midnight.
      {"XYZ-2", 1797548399, "2026-12-18_00-59-59"},
  };
  for (const Case& c : cases) {
    // POSIX offsets count westward, so "XYZ-2" is two hours ahead of UTC: 22:59:59 on the 17th
    // reads as 00:59:59 on the 18th.
    TimeZone zone(c.zone);
    EXPECT_EQ(file_name_time(c.seconds), c.expected) << c.zone << " " << c.seconds;
  }
}

TEST(FileNameTime, SortsAsTextInTimeOrder) {
  TimeZone zone("UTC0");
  // As bare digits the shorter 999999999 would sort after 1000000000.
  EXPECT_LT(file_name_time(999'999'999), file_name_time(1'000'000'000));
  EXPECT_LT(file_name_time(1797556584), file_name_time(1797556585));
}

}  // namespace
}  // namespace korvane
