#pragma once
// Test helper: a clock that stands still until the test moves it. Moving it wakes every
// thread that waits on it, as a machine waking from sleep would, without real sleeping.
// Its local time has a fixed UTC offset, or follows the machine's time zone (TZ).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "varnholt/schedule/clock.h"

namespace varnholt::testing {

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start, std::chrono::seconds utc_offset = std::chrono::hours{1})
      : _now(start), _utc_offset(utc_offset) {}
  // Local time as the machine's time zone has it.
  static std::shared_ptr<FakeClock> in_local_zone(TimePoint start) {
    auto clock = std::make_shared<FakeClock>(start);
    clock->_machine_zone = true;
    return clock;
  }

  TimePoint now() const override {
    std::lock_guard lock(_time_mutex);
    return _now;
  }
  std::chrono::seconds utc_offset_at(TimePoint at) const override {
    if (_machine_zone) return local_utc_offset_at(at);
    std::lock_guard lock(_time_mutex);
    return _utc_offset;
  }
  void set_local_utc_offset(std::chrono::seconds offset) {
    std::lock_guard lock(_time_mutex);
    _utc_offset = offset;
  }

  // Moves time forward in one jump and wakes the waiters.
  void advance(std::chrono::system_clock::duration step) {
    {
      std::lock_guard lock(_time_mutex);
      _now += step;
    }
    std::lock_guard lock(_waiters_mutex);
    for (const Waiter* waiter : _waiters) {
      std::lock_guard waiter_lock(*waiter->mutex);
      waiter->cv->notify_all();
    }
  }

  // The waiter's mutex is released while it registers, so that advance() (which takes
  // the registry first, then the waiter's mutex) can never deadlock with it.
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                  const std::function<bool()>& wake) override {
    const Waiter waiter{&cv, lock.mutex()};
    lock.unlock();
    {
      std::lock_guard registry(_waiters_mutex);
      _waiters.push_back(&waiter);
    }
    lock.lock();
    cv.wait(lock, [&] { return wake() || now() >= deadline; });
    lock.unlock();
    {
      std::lock_guard registry(_waiters_mutex);
      _waiters.erase(std::find(_waiters.begin(), _waiters.end(), &waiter));
    }
    lock.lock();
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
  };

  mutable std::mutex _time_mutex;
  TimePoint _now;
  std::chrono::seconds _utc_offset;
  bool _machine_zone = false;
  std::mutex _waiters_mutex;
  std::vector<const Waiter*> _waiters;
};

}  // namespace varnholt::testing
