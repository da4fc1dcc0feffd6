#include "varnholt/common/local_day.h"

#include <gtest/gtest.h>

#include <ctime>

#include "../support/scoped_env.h"

namespace varnholt {
namespace {

// The zone of the tests below; tzset makes the changed TZ count at once.
class DayZone {
 public:
  explicit DayZone(const char* tz) : _tz("TZ", tz) { tzset(); }
  ~DayZone() { tzset(); }

 private:
  testing::ScopedEnv _tz;
};

TEST(LocalDay, EndsAtTheLastMillisecondOfTheDayInLocalTime) {
  const struct {
    const char* zone;
    const char* day;
    std::int64_t end_ms;
  } cases[] = {
      {"UTC", "2024-05-31", 1717199999999},             // 2024-06-01T00:00Z less 1 ms
      {"Europe/Berlin", "2024-05-31", 1717192799999},   // summer time: 22:00Z
      {"Europe/Berlin", "2024-01-15", 1705359599999},   // winter time: 23:00Z
      {"America/New_York", "2024-03-10", 1710129599999},  // 23 hours long: summer time begins
      {"UTC", "2024-02-29", 1709251199999},             // a leap day
      {"UTC", "2023-12-31", 1704067199999},             // the next day is in the next year
      {"UTC", "1969-12-31", -1},
  };
  for (const auto& c : cases) {
    const DayZone zone(c.zone);
    const auto day = parse_local_day(c.day);
    ASSERT_TRUE(day.has_value()) << c.day;
    EXPECT_EQ(day->end_ms, c.end_ms) << c.zone << " " << c.day;
    EXPECT_EQ(day->text, c.day);
  }
}

TEST(LocalDay, RefusesWhatIsNoDayAsYyyyMmDd) {
  for (const char* text : {"", "2024-5-31", "2024/05/31", "31.05.2024", "2024-05-31T00:00", " 2024-05-31",
                           "2024-13-01", "2024-00-10", "2024-04-31", "2023-02-29", "1900-02-29", "0000-01-01",
                           "2024-05-3x", "+202-05-31", "yesterday"}) {
    EXPECT_FALSE(parse_local_day(text).has_value()) << text;
  }
  EXPECT_TRUE(parse_local_day("2000-02-29").has_value());
}

}  // namespace
}  // namespace varnholt
