#include "varnholt/schedule/cron_trigger.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "varnholt/common/ascii_util.h"

namespace varnholt {
namespace {

using namespace std::chrono;

// Far enough to reach a 29 February across a century year that is not a leap year.
constexpr int SEARCH_DAYS = 366 * 11;

constexpr std::array<std::string_view, 12> MONTH_NAMES = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldSpec {
  std::string_view label;
  int low;
  int high;
  // Names for low, low + 1, ...; empty when the field takes numbers only.
  const std::string_view* names;
  std::size_t name_count;
};

constexpr std::array<FieldSpec, 5> FIELDS = {{
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day of month", 1, 31, nullptr, 0},
    {"month", 1, 12, MONTH_NAMES.data(), MONTH_NAMES.size()},
    {"day of week", 0, 7, WEEKDAY_NAMES.data(), WEEKDAY_NAMES.size()},
}};

[[noreturn]] void fail(const FieldSpec& field, std::string_view text, std::string_view why) {
  throw CronSyntaxError(fmt::format("Invalid {} field '{}': {}", field.label, text, why));
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<int> read_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int read_value(const FieldSpec& field, std::string_view text, std::string_view item) {
  std::optional<int> value = read_number(text);
  if (!value) {
    const std::string lower = to_lower_ascii(text);
    for (std::size_t i = 0; i < field.name_count; ++i) {
      if (field.names[i] == lower) value = field.low + static_cast<int>(i);
    }
  }
  if (!value) fail(field, item, fmt::format("'{}' is not a value", text));
  if (*value < field.low || *value > field.high) {
    fail(field, item, fmt::format("{} is outside {} to {}", *value, field.low, field.high));
  }
  return *value;
}

// The values of one comma-separated item, from field.low to field.high.
std::vector<int> read_item(const FieldSpec& field, std::string_view item) {
  const auto step_parts = split(item, '/');
  if (step_parts.size() > 2) fail(field, item, "more than one step");
  const std::string_view base = step_parts[0];
  int step = 1;
  if (step_parts.size() == 2) {
    const auto number = read_number(step_parts[1]);
    if (!number || *number < 1 || *number > field.high - field.low + 1) fail(field, item, "the step is out of range");
    step = *number;
  }
  int first = field.low;
  int last = field.high;
  if (base != "*") {
    const auto range = split(base, '-');
    if (range.size() > 2) fail(field, item, "more than one range");
    first = read_value(field, range[0], item);
    last = range.size() == 2 ? read_value(field, range[1], item) : (step_parts.size() == 2 ? field.high : first);
    if (first > last) fail(field, item, "the range is reversed");
  }
  std::vector<int> values;
  for (int value = first; value <= last; value += step) values.push_back(value);
  return values;
}

template <std::size_t N>
std::bitset<N> read_field(const FieldSpec& field, std::string_view text) {
  std::bitset<N> bits;
  for (std::string_view item : split(text, ',')) {
    if (item.empty()) fail(field, text, "an empty list item");
    // Sunday is both 0 and 7.
    for (int value : read_item(field, item)) bits.set(static_cast<std::size_t>(value % static_cast<int>(N)));
  }
  return bits;
}

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

unsigned days_in_month(unsigned month) {
  // February counts its leap day: the expression only has to match in some year.
  constexpr std::array<unsigned, 12> DAYS = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return DAYS[month - 1];
}

LocalMinute to_local_minute_ceil(TimePoint at, seconds utc_offset) {
  return ceil<minutes>(local_time<system_clock::duration>(at.time_since_epoch() + utc_offset));
}

// The local minute read as if it were UTC: the moment it names at offset zero.
TimePoint as_utc(LocalMinute local) { return TimePoint(duration_cast<system_clock::duration>(local.time_since_epoch())); }

// The moments at which the clock of `zone` reads one local minute.
struct LocalReading {
  // One, or two (the earlier first) in an hour that the clock repeats, or none in one
  // that it skips.
  std::vector<TimePoint> moments;
  // For a skipped minute: the moment the clock jumps over it.
  TimePoint jump;
  // No reading of this minute or a later one comes before this moment.
  TimePoint earliest_later;
};

// The moment the offset of `zone` leaves `before`, between `from` (which still has it)
// and `to` (which no longer has it).
TimePoint offset_change(const Clock& zone, TimePoint from, TimePoint to, seconds before) {
  while (to - from > seconds{1}) {
    const TimePoint middle = from + (to - from) / 2;
    (zone.utc_offset_at(middle) == before ? from : to) = middle;
  }
  return to;
}

// The offsets a day before and a day after a minute are the only ones near it: offsets
// change at most twice a year.
LocalReading read_local(const Clock& zone, LocalMinute local) {
  const TimePoint named = as_utc(local);
  const seconds before = zone.utc_offset_at(named - days{1});
  const seconds after = zone.utc_offset_at(named + days{1});
  LocalReading reading;
  for (const seconds offset : {before, after}) {
    const TimePoint moment = named - offset;
    const bool reads_local = zone.utc_offset_at(moment) == offset;
    if (reads_local && std::find(reading.moments.begin(), reading.moments.end(), moment) == reading.moments.end()) {
      reading.moments.push_back(moment);
    }
  }
  std::sort(reading.moments.begin(), reading.moments.end());
  reading.earliest_later = named - std::max(before, after);
  if (reading.moments.empty()) reading.jump = offset_change(zone, named - after, named - before, before);
  return reading;
}

}  // namespace

CronExpression CronExpression::parse(std::string_view text) {
  const auto fields = split_blanks(text);
  if (fields.size() != FIELDS.size()) {
    throw CronSyntaxError(fmt::format("A crontab expression has 5 fields, not {}: '{}'", fields.size(), text));
  }
  CronExpression expression;
  expression._minutes = read_field<60>(FIELDS[0], fields[0]);
  expression._hours = read_field<24>(FIELDS[1], fields[1]);
  expression._days = read_field<32>(FIELDS[2], fields[2]);
  expression._months = read_field<13>(FIELDS[3], fields[3]);
  expression._weekdays = read_field<7>(FIELDS[4], fields[4]);
  expression._days_restricted = fields[2].front() != '*';
  expression._weekdays_restricted = fields[4].front() != '*';
  expression._wildcard_time = fields[0].front() == '*' || fields[1].front() == '*';
  if (!expression.some_day_exists()) {
    throw CronSyntaxError(fmt::format("The crontab expression '{}' names days that no month has", text));
  }
  return expression;
}

bool CronExpression::some_day_exists() const {
  // With a restricted day of week every week has a matching day (alone or by either rule).
  if (_weekdays_restricted) return true;
  for (unsigned month = 1; month <= 12; ++month) {
    for (unsigned day = 1; _months[month] && day <= days_in_month(month); ++day) {
      if (_days[day]) return true;
    }
  }
  return false;
}

bool CronExpression::day_matches(local_days day) const {
  const year_month_day date{day};
  if (!_months[static_cast<unsigned>(date.month())]) return false;
  const bool by_day = _days[static_cast<unsigned>(date.day())];
  const bool by_weekday = _weekdays[weekday{day}.c_encoding()];
  if (_days_restricted && _weekdays_restricted) return by_day || by_weekday;
  return by_day && by_weekday;
}

std::optional<int> CronExpression::first_minute_of_day(int from_minute) const {
  for (int minute = from_minute; minute < 24 * 60; ++minute) {
    if (_hours[static_cast<std::size_t>(minute / 60)] && _minutes[static_cast<std::size_t>(minute % 60)]) {
      return minute;
    }
  }
  return std::nullopt;
}

std::optional<LocalMinute> CronExpression::next_match(LocalMinute from) const {
  local_days day = floor<days>(from);
  auto from_minute = static_cast<int>((from - day).count());
  for (int i = 0; i < SEARCH_DAYS; ++i, day += days{1}, from_minute = 0) {
    if (!day_matches(day)) continue;
    if (const auto minute = first_minute_of_day(from_minute)) return day + minutes{*minute};
  }
  return std::nullopt;
}

CronTrigger::CronTrigger(CronExpression expression, std::shared_ptr<const Clock> zone)
    : _expression(std::move(expression)), _zone(std::move(zone)) {
  if (!_zone) throw std::invalid_argument("A crontab trigger needs a time zone");
}

std::optional<TimePoint> CronTrigger::first_at_or_after(TimePoint at) const {
  // After the clock is set back, later moments read earlier local minutes: start the
  // search from the lowest offset ahead.
  const seconds lowest = std::min(_zone->utc_offset_at(at), _zone->utc_offset_at(at + days{1}));
  std::optional<TimePoint> first;
  for (auto local = _expression.next_match(to_local_minute_ceil(at, lowest)); local;
       local = _expression.next_match(*local + minutes{1})) {
    const LocalReading reading = read_local(*_zone, *local);
    if (first && reading.earliest_later >= *first) break;
    std::vector<TimePoint> fires = reading.moments;
    if (fires.empty() && !_expression.has_wildcard_time()) fires.push_back(reading.jump);
    if (fires.size() == 2 && !_expression.has_wildcard_time()) fires.pop_back();
    for (const TimePoint fire : fires) {
      if (fire >= at && (!first || fire < *first)) first = fire;
    }
  }
  return first;
}

std::optional<TimePoint> CronTrigger::first_fire_time(TimePoint added_at) const { return first_at_or_after(added_at); }

std::optional<TimePoint> CronTrigger::next_fire_time(TimePoint previous) const {
  // Fire times fall on whole minutes (a jump over skipped minutes too): the next one is
  // at least a minute later.
  return first_at_or_after(floor<minutes>(previous) + minutes{1});
}

std::unique_ptr<Trigger> make_daily_trigger(int hour, int minute, std::shared_ptr<const Clock> zone) {
  return std::make_unique<CronTrigger>(CronExpression::parse(fmt::format("{} {} * * *", minute, hour)),
                                       std::move(zone));
}

}  // namespace varnholt
