#pragma once
// The time source of the scheduler: the present, the local time zone's UTC offset at any
// moment, and waiting for a moment. Tests replace it to move time forward or jump it
// without sleeping.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace varnholt {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;

  // The present moment.
  virtual TimePoint now() const = 0;
  // The UTC offset of local time at the moment `at`; it changes with daylight-saving time,
  // so every conversion asks for the moment it converts.
  virtual std::chrono::seconds utc_offset_at(TimePoint at) const = 0;
  // Called with `lock` held on `cv`'s mutex; returns with it held once `deadline` has come
  // or `wake()` is true (checked under the lock; wakers notify `cv`). May return early:
  // the caller checks again what it waits for.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          TimePoint deadline, const std::function<bool()>& wake) = 0;
};

// System time and the local time zone of the machine (TZ when set).
class SystemClock : public Clock {
 public:
  TimePoint now() const override;
  std::chrono::seconds utc_offset_at(TimePoint at) const override;
  // Wakes at least once a minute, so that a jump of the wall clock (a machine that slept)
  // is noticed soon even where a timed wait would not see it.
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& wake) override;
};

// The process's shared system clock.
std::shared_ptr<Clock> system_clock_instance();

// The UTC offset of the machine's local time zone at the moment `at`.
std::chrono::seconds local_utc_offset_at(TimePoint at);

// `at` as local time with `utc_offset`, in ISO 8601 with the offset:
// "2025-03-01T14:05:09+01:00", with ".ffffff" microseconds only when they are not zero.
std::string format_local_iso8601(TimePoint at, std::chrono::seconds utc_offset);

}  // namespace varnholt
