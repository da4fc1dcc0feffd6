/*
 * Checks the text written for a moment at a given UTC offset, and that the system clock agrees
 * with std::chrono and the C library and ends its waits. The formatting cases pass the offset in,
 * so the machine's time zone does not matter to them, while the offset test compares with that
 * zone. The wait test has no second thread to wake it, so a wait that failed to return would hang
 * the run.
 */
#include "varnholt/schedule/clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace varnholt {
namespace {

using namespace std::chrono;

TEST(FormatLocalIso8601Test, WritesLocalTimeWithOffsetAndMicrosecondsOnlyWhenSet) {
  const TimePoint base = sys_days{year{2025} / 3 / 1} + hours{13} + minutes{5} + seconds{9};
  struct Case {
    TimePoint at;
    seconds offset;
    std::string expected;
  };
  // Fractions are cut, not rounded: 1500 ns gives .000001, and 999 ns is less than one whole
  // microsecond, so no fraction is written.
  const std::vector<Case> cases = {
      {base, hours{1}, "2025-03-01T14:05:09+01:00"},
      {base + milliseconds{250}, hours{1}, "2025-03-01T14:05:09.250000+01:00"},
      {base + nanoseconds{1500}, hours{0}, "2025-03-01T13:05:09.000001+00:00"},
      {base + nanoseconds{999}, hours{0}, "2025-03-01T13:05:09+00:00"},
      {base, -hours{5}, "2025-03-01T08:05:09-05:00"},
      {base, hours{5} + minutes{30}, "2025-03-01T18:35:09+05:30"},
      {base, -(hours{3} + minutes{30}), "2025-03-01T09:35:09-03:30"},
      // The local date can differ from the UTC date.
      {base + hours{11}, hours{1}, "2025-03-02T01:05:09+01:00"},
      {sys_days{year{2024} / 3 / 1} + hours{0}, -hours{1}, "2024-02-29T23:00:00-01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_local_iso8601(c.at, c.offset), c.expected);
}

TEST(SystemClockTest, GivesSystemTimeAndTheLocalOffsetOfTheMoment) {
  const auto clock = system_clock_instance();
  const TimePoint before = system_clock::now();
  const TimePoint now = clock->now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, system_clock::now());
  const std::time_t seconds_now = system_clock::to_time_t(system_clock::now());
  std::tm local{};
  localtime_r(&seconds_now, &local);
  EXPECT_EQ(clock->utc_offset_at(clock->now()), seconds{local.tm_gmtoff});
}

TEST(SystemClockTest, WaitEndsWhenWoken) {
  SystemClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  // Both waits are entered with the lock held and must hand it back held.
  std::unique_lock lock(mutex);
  // Already woken: returns without waiting for the far deadline.
  clock.wait_until(lock, cv, TimePoint::max(), [] { return true; });
  EXPECT_TRUE(lock.owns_lock());
  // A deadline in the past returns at once as well.
  clock.wait_until(lock, cv, clock.now() - seconds{1}, [] { return false; });
  EXPECT_TRUE(lock.owns_lock());
}

}  // namespace
}  // namespace varnholt
