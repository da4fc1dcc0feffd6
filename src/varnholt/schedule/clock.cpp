/*
 * Reads system time and local offsets, waits in short slices and formats moments. SystemClock
 * takes its offsets from local_utc_offset_at, while format_local_iso8601 looks up none: the caller
 * passes the offset that holds at that same moment.
 */
#include "varnholt/schedule/clock.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace varnholt {
namespace {

// The longest single wait, so that a wall-clock jump is seen within this time.
constexpr std::chrono::minutes MAX_WAIT{1};

}  // namespace

TimePoint SystemClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::seconds SystemClock::utc_offset_at(TimePoint at) const { return local_utc_offset_at(at); }

void SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             TimePoint deadline, const std::function<bool()>& wake) {
  // A deadline ten minutes off returns after about one, unless `wake` holds sooner.
  const TimePoint latest = now() + MAX_WAIT;
  cv.wait_until(lock, std::min(deadline, latest), wake);
}

std::shared_ptr<Clock> system_clock_instance() {
  // Initialised once even when threads race on the first call.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::chrono::seconds local_utc_offset_at(TimePoint at) {
  // Floor keeps moments before 1970 in order: -0.5 s becomes -1, not 0.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm local{};
  localtime_r(&seconds, &local);
  return std::chrono::seconds(local.tm_gmtoff);
}

std::string format_local_iso8601(TimePoint at, std::chrono::seconds utc_offset) {
  using namespace std::chrono;
  // Shifting by the offset lets the UTC calendar types yield local fields.
  const auto local = floor<microseconds>(at) + utc_offset;
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (time.subseconds().count() != 0) text += fmt::format(".{:06}", time.subseconds().count());
  const auto offset_minutes = duration_cast<minutes>(utc_offset).count();
  // The sign is split off first: -12600 s is -210 minutes, written as -03:30.
  const auto magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  text += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace varnholt
