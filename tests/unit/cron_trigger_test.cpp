#include "varnholt/schedule/cron_trigger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/fake_clock.h"
#include "../support/scoped_env.h"

namespace varnholt {
namespace {

using namespace std::chrono;

LocalMinute local(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

TimePoint utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

std::vector<LocalMinute> next_three(const CronExpression& expression, LocalMinute from) {
  std::vector<LocalMinute> found;
  for (int i = 0; i < 3; ++i) {
    const auto match = expression.next_match(from);
    if (!match) break;
    found.push_back(*match);
    from = *match + minutes{1};
  }
  return found;
}

struct MatchCase {
  std::string expression;
  LocalMinute from;
  std::vector<LocalMinute> expected;
};

// 2025-03-01 is a Saturday.
TEST(CronExpressionTest, NextMatchesFollowTheFields) {
  const std::vector<MatchCase> cases = {
      {"*/15 * * * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 1, 10, 30), local(2025, 3, 1, 10, 45), local(2025, 3, 1, 11, 0)}},
      {"0 */6 * * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 1, 12), local(2025, 3, 1, 18), local(2025, 3, 2, 0)}},
      {"0 2 * * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 2, 2), local(2025, 3, 3, 2), local(2025, 3, 4, 2)}},
      {"10-20/5 8 * * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 2, 8, 10), local(2025, 3, 2, 8, 15), local(2025, 3, 2, 8, 20)}},
      {"5/20 * * * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 1, 10, 25), local(2025, 3, 1, 10, 45), local(2025, 3, 1, 11, 5)}},
      {"0 9,17 * * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 1, 17), local(2025, 3, 2, 9), local(2025, 3, 2, 17)}},
      // Day names, ranges of them and both numbers of Sunday.
      {"30 9 * * mon-fri", local(2025, 3, 1, 10, 17), {local(2025, 3, 3, 9, 30), local(2025, 3, 4, 9, 30), local(2025, 3, 5, 9, 30)}},
      {"0 12 * * 0", local(2025, 3, 1, 10, 17), {local(2025, 3, 2, 12), local(2025, 3, 9, 12), local(2025, 3, 16, 12)}},
      {"0 12 * * 7", local(2025, 3, 1, 10, 17), {local(2025, 3, 2, 12), local(2025, 3, 9, 12), local(2025, 3, 16, 12)}},
      {"0 12 * * Sun", local(2025, 3, 1, 10, 17), {local(2025, 3, 2, 12), local(2025, 3, 9, 12), local(2025, 3, 16, 12)}},
      {"0 0 * * 5-7", local(2025, 3, 1, 10, 17), {local(2025, 3, 2), local(2025, 3, 7), local(2025, 3, 8)}},
      // Month names in any case.
      {"0 0 1 jan,JUL *", local(2025, 3, 1, 10, 17), {local(2025, 7, 1), local(2026, 1, 1), local(2026, 7, 1)}},
      {"0 0 1 mar-dec/3 *", local(2025, 3, 1, 10, 17), {local(2025, 6, 1), local(2025, 9, 1), local(2025, 12, 1)}},
      // Both days restricted: either matches (the 13th, or any Friday).
      {"0 0 13 * fri", local(2025, 3, 1, 10, 17), {local(2025, 3, 7), local(2025, 3, 13), local(2025, 3, 14)}},
      // Only one restricted: the other is no extra choice.
      {"0 0 13 * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 13), local(2025, 4, 13), local(2025, 5, 13)}},
      {"0 0 * * fri", local(2025, 3, 1, 10, 17), {local(2025, 3, 7), local(2025, 3, 14), local(2025, 3, 21)}},
      // A field starting with * counts as unrestricted: odd days that are Mondays.
      {"0 0 */2 * mon", local(2025, 3, 1, 10, 17), {local(2025, 3, 3), local(2025, 3, 17), local(2025, 3, 31)}},
      // Month ends: the 31st only in months that have one.
      {"0 0 31 * *", local(2025, 3, 1, 10, 17), {local(2025, 3, 31), local(2025, 5, 31), local(2025, 7, 31)}},
      // Leap years, including a century year that is not one.
      {"0 0 29 2 *", local(2025, 3, 1, 10, 17), {local(2028, 2, 29), local(2032, 2, 29), local(2036, 2, 29)}},
      {"0 0 29 feb *", local(2097, 1, 1), {local(2104, 2, 29), local(2108, 2, 29), local(2112, 2, 29)}},
      // The starting minute itself matches; the year turns over.
      {"59 23 31 12 *", local(2025, 12, 31, 23, 59), {local(2025, 12, 31, 23, 59), local(2026, 12, 31, 23, 59), local(2027, 12, 31, 23, 59)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_three(CronExpression::parse(c.expression), c.from), c.expected) << c.expression;
  }
}

TEST(CronExpressionTest, BlanksBetweenFieldsAreFree) {
  EXPECT_EQ(CronExpression::parse("  0\t*/6  * *   * ").next_match(local(2025, 3, 1, 10, 17)), local(2025, 3, 1, 12));
}

TEST(CronExpressionTest, UnreadableOrImpossibleExpressionsAreRejected) {
  const std::vector<std::string> bad = {
      "",              "* * * *",       "* * * * * *",   "60 * * * *",   "-1 * * * *",   "* 24 * * *",
      "* * 0 * *",     "* * 32 * *",    "* * * 0 *",     "* * * 13 *",   "* * * * 8",    "*/0 * * * *",
      "*/61 * * * *",  "5-1 * * * *",   "a * * * *",     "* * * foo *",  "* * * * sunday", "1,,2 * * * *",
      "1-2-3 * * * *", "*/5/2 * * * *", "1, * * * *",    "every day",    "0 0 30 2 *",   "0 0 31 4,6,9,11 *",
      "99999999999 * * * *",
  };
  for (const auto& text : bad) {
    EXPECT_THROW(CronExpression::parse(text), CronSyntaxError) << "'" << text << "'";
  }
}

TEST(CronExpressionTest, ErrorNamesTheField) {
  try {
    CronExpression::parse("0 0 32 * *");
    FAIL() << "no error";
  } catch (const CronSyntaxError& error) {
    EXPECT_STREQ(error.what(), "Invalid day of month field '32': 32 is outside 1 to 31");
  }
}

std::shared_ptr<const Clock> fixed_zone(seconds offset) {
  return std::make_shared<testing::FakeClock>(utc(2025, 1, 1), offset);
}

TEST(CronTriggerTest, FiresAtLocalTimesOfTheZone) {
  // 02:00 at UTC+1 is 01:00 UTC.
  const CronTrigger trigger(CronExpression::parse("0 2 * * *"), fixed_zone(hours{1}));
  EXPECT_EQ(trigger.first_fire_time(utc(2025, 3, 1, 0, 30)), utc(2025, 3, 1, 1));
  // A match at the very moment of adding counts; a moment later waits for the next day.
  EXPECT_EQ(trigger.first_fire_time(utc(2025, 3, 1, 1)), utc(2025, 3, 1, 1));
  EXPECT_EQ(trigger.first_fire_time(utc(2025, 3, 1, 1, 0, 1)), utc(2025, 3, 2, 1));
  EXPECT_EQ(trigger.next_fire_time(utc(2025, 3, 1, 1)), utc(2025, 3, 2, 1));
  const CronTrigger west(CronExpression::parse("0 2 * * *"), fixed_zone(-hours{5}));
  EXPECT_EQ(west.first_fire_time(utc(2025, 3, 1, 0, 30)), utc(2025, 3, 1, 7));
  EXPECT_THROW(CronTrigger(CronExpression::parse("0 2 * * *"), nullptr), std::invalid_argument);
}

TEST(CronTriggerTest, DailyTriggerRunsOnceADayAtItsTime) {
  const auto trigger = make_daily_trigger(2, 0, fixed_zone(hours{0}));
  const auto first = trigger->first_fire_time(utc(2025, 2, 28, 10));
  ASSERT_EQ(first, utc(2025, 3, 1, 2));
  EXPECT_EQ(trigger->next_fire_time(*first), utc(2025, 3, 2, 2));
}

TEST(CronTriggerTest, OnlyMinuteOrHourStartingWithAStarIsAWildcardTime) {
  EXPECT_TRUE(CronExpression::parse("*/15 2 * * *").has_wildcard_time());
  EXPECT_TRUE(CronExpression::parse("0 * * * *").has_wildcard_time());
  EXPECT_FALSE(CronExpression::parse("0 2 * * *").has_wildcard_time());
  EXPECT_FALSE(CronExpression::parse("0,30 1-3 * * *").has_wildcard_time());
}

// Fire times across the daylight-saving changes of two zones, with the machine's time
// zone set by TZ. As cron does: a fixed time skipped by the clock fires at the jump, a
// fixed time in a repeated hour fires once, and a schedule whose minute or hour starts
// with a star follows the clock (it skips what the clock skips and repeats what it repeats).
TEST(CronTriggerTest, DaylightSavingChangesAsCronHasThem) {
  struct Case {
    const char* zone;
    const char* expression;
    TimePoint from;
    std::vector<TimePoint> fires;  // in UTC
  };
  const std::vector<Case> cases = {
      // Berlin: 02:00 CET becomes 03:00 CEST on 30 March 2025 (01:00 UTC), 03:00 CEST
      // becomes 02:00 CET on 26 October 2025 (01:00 UTC).
      {"Europe/Berlin", "0 2 * * *", utc(2025, 3, 28, 12),
       // 02:00 CET, the jump at 03:00 CEST, then 02:00 CEST: always 02:00 on the clock after the change.
       {utc(2025, 3, 29, 1), utc(2025, 3, 30, 1), utc(2025, 3, 31, 0), utc(2025, 4, 1, 0)}},
      {"Europe/Berlin", "30 2 * * *", utc(2025, 3, 29, 12), {utc(2025, 3, 30, 1), utc(2025, 3, 31, 0, 30)}},
      {"Europe/Berlin", "0 2 * * *", utc(2025, 10, 24, 12),
       // 02:00 CEST, the first 02:00 of the repeated hour only, then 02:00 CET.
       {utc(2025, 10, 25, 0), utc(2025, 10, 26, 0), utc(2025, 10, 27, 1), utc(2025, 10, 28, 1)}},
      {"Europe/Berlin", "30 2 * * *", utc(2025, 10, 25, 12), {utc(2025, 10, 26, 0, 30), utc(2025, 10, 27, 1, 30)}},
      {"Europe/Berlin", "0 * * * *", utc(2025, 10, 25, 22, 30),
       // Every hour on the clock: 02:00 comes twice.
       {utc(2025, 10, 25, 23), utc(2025, 10, 26, 0), utc(2025, 10, 26, 1), utc(2025, 10, 26, 2)}},
      {"Europe/Berlin", "*/30 * * * *", utc(2025, 3, 30, 0, 10),
       // 01:30 CET, then 02:00 and 02:30 do not exist: 03:00 CEST.
       {utc(2025, 3, 30, 0, 30), utc(2025, 3, 30, 1), utc(2025, 3, 30, 1, 30)}},
      {"Europe/Berlin", "15 1-3 * * *", utc(2025, 10, 25, 22),
       // 01:15 CEST, 02:15 once, 03:15 CET.
       {utc(2025, 10, 25, 23, 15), utc(2025, 10, 26, 0, 15), utc(2025, 10, 26, 2, 15)}},
      // New York: 02:00 EST becomes 03:00 EDT on 9 March 2025 (07:00 UTC), 02:00 EDT
      // becomes 01:00 EST on 2 November 2025 (06:00 UTC).
      {"America/New_York", "0 2 * * *", utc(2025, 3, 7, 12),
       {utc(2025, 3, 8, 7), utc(2025, 3, 9, 7), utc(2025, 3, 10, 6), utc(2025, 3, 11, 6)}},
      {"America/New_York", "30 1 * * *", utc(2025, 10, 31, 12),
       // 01:30 EDT, the first 01:30 of the repeated hour, then 01:30 EST.
       {utc(2025, 11, 1, 5, 30), utc(2025, 11, 2, 5, 30), utc(2025, 11, 3, 6, 30)}},
      {"America/New_York", "30 * * * *", utc(2025, 11, 2, 4),
       // 00:30 EDT, 01:30 EDT, 01:30 EST, 02:30 EST.
       {utc(2025, 11, 2, 4, 30), utc(2025, 11, 2, 5, 30), utc(2025, 11, 2, 6, 30), utc(2025, 11, 2, 7, 30)}},
      {"America/New_York", "0 9 * * 1-5", utc(2025, 3, 7, 12),
       // 09:00 on working days: EST on Friday, EDT from Monday.
       {utc(2025, 3, 7, 14), utc(2025, 3, 10, 13), utc(2025, 3, 11, 13)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " '" + c.expression + "'");
    const testing::ScopedEnv tz("TZ", c.zone);
    tzset();
    const CronTrigger trigger(CronExpression::parse(c.expression), system_clock_instance());
    std::vector<TimePoint> fires;
    std::optional<TimePoint> fire = trigger.first_fire_time(c.from);
    while (fire && fires.size() < c.fires.size()) {
      fires.push_back(*fire);
      fire = trigger.next_fire_time(*fire);
    }
    EXPECT_EQ(fires, c.fires);
  }
  tzset();
}

}  // namespace
}  // namespace varnholt
