#pragma once
// The desktop's automatic sync: one recurring job on the user's schedule, one-shot runs
// on demand and after a missed run, and the outcome of every run for the owner, who
// installs the sync function and receives the outcomes through a callback.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/desktop/clock.h"
#include "varnholt/desktop/job_scheduler.h"
#include "varnholt/desktop/trigger.h"

namespace varnholt {

// How late an automatic run may start before it counts as missed (three hours).
inline constexpr int DEFAULT_MISFIRE_GRACE_SECONDS = 10800;
// The schedule when none is given: every six hours.
inline constexpr const char* DEFAULT_SYNC_INTERVAL = "6h";

// A count before "h" or "m" that is not a whole number from 1 up.
class InvalidIntervalError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// One sync; it reports failure by throwing.
using SyncFunction = std::function<void()>;
// A run's outcome: success and the message shown to the user.
using SyncCompleteCallback = std::function<void(bool success, const std::string& message)>;

class SchedulerManager {
 public:
  static constexpr const char* AUTO_SYNC_JOB_ID = "auto_sync";
  static constexpr const char* MANUAL_SYNC_JOB_ID = "manual_sync";

  // Created stopped, without sync function or job. `on_sync_complete` may be empty; it
  // is called on a worker thread after every run. `clock` must not be null; its local
  // UTC offset at this moment is the one crontab and daily schedules keep.
  explicit SchedulerManager(SyncCompleteCallback on_sync_complete = {},
                            std::shared_ptr<Clock> clock = system_clock_instance());
  // Waits for a sync that is still running: it uses the callback and the sync function.
  ~SchedulerManager() = default;
  SchedulerManager(const SchedulerManager&) = delete;
  SchedulerManager& operator=(const SchedulerManager&) = delete;

  // Starts the job scheduler ("Scheduler started"); nothing when it runs.
  void start();
  // Stops it without waiting for a running sync ("Scheduler shutdown"); nothing when stopped.
  void shutdown();
  bool running() const;

  // Replaces the function both jobs call from their next run on; empty means none.
  void set_sync_function(SyncFunction sync_function);

  // `at` as ISO 8601 local time with the UTC offset of the present moment; none stays none.
  std::optional<std::string> format_run_time(std::optional<TimePoint> at) const;

  // Replaces the automatic job with one on `interval` (see parse_interval) and starts the
  // scheduler; `run_on_startup` also queues one run at once. Answers {ok, enabled,
  // interval, next_run_time} or {ok: false, error}; never throws.
  nlohmann::ordered_json enable_auto_sync(const std::string& interval = DEFAULT_SYNC_INTERVAL,
                                          bool run_on_startup = false);
  // Removes the automatic job; the scheduler keeps running. {ok, enabled: false} or {ok: false, error}.
  nlohmann::ordered_json disable_auto_sync();
  // {ok, enabled: false, next_run_time: null, last_run_time: null} without automatic job, else
  // {ok, enabled, next_run_time, last_run_time, last_missed_time, last_missed_message}.
  nlohmann::ordered_json get_status() const;
  // Queues one run at once; a one-shot run still waiting is replaced, and one already
  // running makes this run be skipped. Never throws.
  void run_sync_now();

  // Records a job event: run times of executed and failed runs, missed runs with their
  // message; a missed automatic run queues one catch-up run.
  void handle_job_event(const JobEvent& event);
  // The job functions: one run with outcome and callback; they never throw.
  void run_automatic_sync_with_callback();
  void run_manual_sync_with_callback();
  // `source` is "automatic" or "manual".
  void run_sync_with_callback(const std::string& source);
  // "<N>h", "<N>m" (blanks and case ignored), "daily" (02:00 local time) or a crontab
  // expression; an unreadable expression falls back to every 6 hours with a warning.
  // Throws InvalidIntervalError when N is not a whole number from 1 up.
  std::unique_ptr<Trigger> parse_interval(const std::string& interval) const;

  // The underlying job scheduler, for observers of its events.
  JobScheduler& job_scheduler() { return _scheduler; }

 private:
  std::shared_ptr<const SyncFunction> sync_function() const;
  std::optional<TimePoint> next_automatic_run() const;
  void remove_automatic_job();

  const SyncCompleteCallback _on_sync_complete;
  const std::shared_ptr<Clock> _clock;
  // The fixed local offset of the moment of creation, for crontab and daily schedules.
  const std::chrono::seconds _scheduler_utc_offset;
  mutable std::mutex _mutex;  // guards the fields below
  std::shared_ptr<const SyncFunction> _sync_function;
  std::optional<std::string> _last_run_time;
  std::optional<std::string> _last_missed_time;
  std::optional<std::string> _last_missed_message;
  // Last, so that it is destroyed first: its running jobs use everything above.
  JobScheduler _scheduler;
};

}  // namespace varnholt
