/*
 * Pins both directions of the date conversion: configuration text to a moment with
 * parse_config_datetime, and a moment to local text with format_local_datetime. Expected moments
 * come from utc, which does not depend on the process's time zone, while LocalZone switches that
 * zone so the formatted offsets are predictable. The last test joins both directions.
 */
#include "varnholt/schedule/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "../support/scoped_env.h"

namespace varnholt {
namespace {

using namespace std::chrono;
using testing::ScopedEnv;

// Local time follows TZ; tzset makes a changed TZ count.
class LocalZone {
 public:
  // The member is set up before the body runs, so tzset already sees the new TZ.
  explicit LocalZone(const char* tz) : _tz("TZ", tz) { tzset(); }
  ~LocalZone() { tzset(); }

 private:
  ScopedEnv _tz;
};

TimePoint utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int micros = 0) {
  return TimePoint(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) +
                   microseconds(micros));
}

TEST(LocalTimeTest, StoredTimesReadAsUtc) {
  const TimePoint ten = utc(2025, 1, 1, 10, 0, 0);
  // An offset is taken away to reach UTC: 12:00 at +02:00 and 05:30 at -04:30 are both 10:00. No
  // offset means UTC, no time means midnight, and .25 equals .250000.
  const struct {
    const char* text;
    TimePoint expected;
  } cases[] = {
      {"2025-01-01T10:00:00Z", ten},
      {"2025-01-01T10:00:00", ten},
      {"2025-01-01T12:00:00+02:00", ten},
      {"2025-01-01T05:30:00-04:30", ten},
      {"2025-01-01 10:00", ten},
      {"2025-01-01T12:00:00+0200", ten},
      {"2025-01-01", utc(2025, 1, 1, 0, 0, 0)},
      {"2025-03-01T14:05:09.250000+01:00", utc(2025, 3, 1, 13, 5, 9, 250000)},
      {"2025-03-01T14:05:09.25+01:00", utc(2025, 3, 1, 13, 5, 9, 250000)},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_config_datetime(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(LocalTimeTest, AnythingElseIsAbsent) {
  // The number is ten o'clock on 2025-01-01 in epoch seconds, yet it is refused because only text
  // counts.
  const nlohmann::ordered_json cases[] = {"",      "yesterday", 1735725600, nullptr,  true,
                                          "2025-13-01T00:00:00", "2025-02-30", "2025-01-01T25:00",
                                          "2025-01-01T10:00:00+02:00 trailing", nlohmann::ordered_json::object(),
                                          // beyond the clock's range: these would wrap to another year
                                          "0001-01-01T00:00:00", "1677-01-01", "2262-06-01", "9999-12-31T23:59:59"};
  for (const auto& value : cases) EXPECT_FALSE(parse_config_datetime(value).has_value()) << value.dump();
  // A signed 64-bit count of nanoseconds reaches from September 1677 to April 2262, so these two
  // years lie inside.
  EXPECT_TRUE(parse_config_datetime("1700-01-01").has_value());
  EXPECT_TRUE(parse_config_datetime("2200-01-01T00:00:00Z").has_value());
}

TEST(LocalTimeTest, FormatsLocalTimeWithOffsetAndMicrosecondsOnlyWhenSet) {
  {
    // The sign in a TZ string is reversed: CET-1 is one hour east of UTC. Summer time runs from
    // the last Sunday of March to that of October, so 1 March gives +01:00 and 1 July +02:00.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_local_datetime(utc(2025, 3, 1, 13, 5, 9, 250000)), "2025-03-01T14:05:09.250000+01:00");
    EXPECT_EQ(format_local_datetime(utc(2025, 7, 1, 13, 5, 9)), "2025-07-01T15:05:09+02:00");
  }
  {
    // This zone lies west, so 10:00 less 3:30 is 06:30.
    LocalZone zone("NST+3:30");
    EXPECT_EQ(format_local_datetime(utc(2025, 1, 1, 10, 0, 0, 1)), "2025-01-01T06:30:00.000001-03:30");
  }
  {
    LocalZone zone("UTC0");
    EXPECT_EQ(format_local_datetime(utc(2025, 1, 1, 10, 0, 0)), "2025-01-01T10:00:00+00:00");
  }
}

TEST(LocalTimeTest, AFormattedTimeReadsBackToTheSameMoment) {
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The text carries microseconds at most; finer digits would make the comparison fail.
  const TimePoint now = time_point_cast<microseconds>(local_now());
  EXPECT_EQ(parse_config_datetime(format_local_datetime(now)), now);
}

}  // namespace
}  // namespace varnholt
