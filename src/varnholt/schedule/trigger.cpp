#include "varnholt/schedule/trigger.h"

#include <stdexcept>

namespace varnholt {

IntervalTrigger::IntervalTrigger(std::chrono::seconds interval) : _interval(interval) {
  // A zero or negative interval would make the job fire without end.
  if (interval <= std::chrono::seconds::zero()) throw std::invalid_argument("The interval must be positive");
}

std::optional<TimePoint> IntervalTrigger::first_fire_time(TimePoint added_at) const { return added_at + _interval; }

std::optional<TimePoint> IntervalTrigger::next_fire_time(TimePoint previous) const { return previous + _interval; }

}  // namespace varnholt
