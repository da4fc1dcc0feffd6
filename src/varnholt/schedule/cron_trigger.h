#pragma once
// Five-field crontab schedules (minute, hour, day of month, month, day of week) evaluated
// in the local time zone, daylight-saving changes included, and the daily trigger built
// on them.

#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/schedule/trigger.h"

namespace varnholt {

// A crontab text that cannot be read or never matches; the message names the fault.
class CronSyntaxError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

using LocalMinute = std::chrono::local_time<std::chrono::minutes>;

// Each field takes `*`, numbers, ranges `a-b`, steps `*/n`, `a-b/n` and `a/n` (a to the
// end), and comma lists of these. Months and days of the week also take their English
// three-letter names in any case; days of the week count from Sunday, which is 0 or 7.
// As in the usual cron, when both the day of month and the day of week are restricted
// (their text does not start with `*`) a day matches when either matches.
class CronExpression {
 public:
  // Throws CronSyntaxError for a wrong field count, a bad or out-of-range value, a
  // reversed range, a zero step, or a combination of days and months that never occurs.
  static CronExpression parse(std::string_view text);

  // The first matching local minute at or after `from`; absent when none comes within
  // the next eleven years.
  std::optional<LocalMinute> next_match(LocalMinute from) const;
  // Whether the minute or the hour field starts with `*`: such a schedule fires again in
  // an hour that the clock repeats and skips the minutes that it jumps over; any other
  // fires once in a repeated hour and at the jump for skipped minutes, as cron does.
  bool has_wildcard_time() const { return _wildcard_time; }

 private:
  CronExpression() = default;
  bool day_matches(std::chrono::local_days day) const;
  std::optional<int> first_minute_of_day(int from_minute) const;
  bool some_day_exists() const;

  std::bitset<60> _minutes;
  std::bitset<24> _hours;
  std::bitset<32> _days;      // 1 to 31
  std::bitset<13> _months;    // 1 to 12
  std::bitset<7> _weekdays;   // 0 (Sunday) to 6
  bool _days_restricted = false;
  bool _weekdays_restricted = false;
  bool _wildcard_time = false;
};

// Fires at the minutes that `expression` matches in the local time of `zone`, whose offset
// is asked anew for every moment, so that a daily 02:00 stays at 02:00 across a
// daylight-saving change. `zone` must not be null.
class CronTrigger : public Trigger {
 public:
  CronTrigger(CronExpression expression, std::shared_ptr<const Clock> zone);
  std::optional<TimePoint> first_fire_time(TimePoint added_at) const override;
  std::optional<TimePoint> next_fire_time(TimePoint previous) const override;

 private:
  std::optional<TimePoint> first_at_or_after(TimePoint at) const;

  CronExpression _expression;
  std::shared_ptr<const Clock> _zone;
};

// Every day at `hour`:`minute` in the local time of `zone`.
std::unique_ptr<Trigger> make_daily_trigger(int hour, int minute, std::shared_ptr<const Clock> zone);

}  // namespace varnholt
