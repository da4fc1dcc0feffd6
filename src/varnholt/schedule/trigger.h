#pragma once
// When the recurring run fires: the trigger interface and a fixed interval. Crontab
// schedules are in cron_trigger.h.

#include <chrono>
#include <optional>

#include "varnholt/schedule/clock.h"

namespace varnholt {

class Trigger {
 public:
  virtual ~Trigger() = default;

  // The first fire time of a job added at `added_at`; absent when it never fires.
  virtual std::optional<TimePoint> first_fire_time(TimePoint added_at) const = 0;
  // The first fire time strictly after `previous`; absent when there is none.
  virtual std::optional<TimePoint> next_fire_time(TimePoint previous) const = 0;
};

// Every `interval`, the first run one interval after the job is added.
class IntervalTrigger : public Trigger {
 public:
  // `interval` must be positive (std::invalid_argument otherwise).
  explicit IntervalTrigger(std::chrono::seconds interval);
  std::chrono::seconds interval() const { return _interval; }
  std::optional<TimePoint> first_fire_time(TimePoint added_at) const override;
  std::optional<TimePoint> next_fire_time(TimePoint previous) const override;

 private:
  std::chrono::seconds _interval;
};

}  // namespace varnholt
