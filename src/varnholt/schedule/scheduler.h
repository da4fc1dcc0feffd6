#pragma once
// The automatic sync: one recurring run on the user's schedule, one-shot runs on demand
// and after a missed run, and the outcome of every run for the owner, who installs the
// sync function and receives the outcomes through a callback.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/schedule/clock.h"
#include "varnholt/schedule/job_runner.h"
#include "varnholt/schedule/trigger.h"

namespace varnholt {

// How late an automatic run may start before it counts as missed (three hours).
inline constexpr int DEFAULT_MISFIRE_GRACE_SECONDS = 10800;
// The schedule when none is given: every six hours.
inline constexpr const char* DEFAULT_SYNC_INTERVAL = "6h";

// A schedule text that is no schedule: a count before "h" or "m" that is not a whole
// number in range, or (as typed) a crontab expression that cannot be read.
class InvalidIntervalError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

// One sync; it reports failure by throwing and ends soon once `stop` is requested.
using SyncFunction = std::function<void(std::stop_token stop)>;
// A run's outcome: success and the message shown to the user.
using SyncCompleteCallback = std::function<void(bool success, const std::string& message)>;
// The user's words for the failure of a run.
using FailureText = std::function<std::string(std::exception_ptr failure)>;

// How a schedule text is read: as the user typed it, where anything unreadable is an
// error, or as an earlier version saved it, where an unreadable crontab expression falls
// back to every 6 hours with a warning (a saved schedule keeps working).
enum class ScheduleText { TYPED, SAVED };

class SchedulerManager {
 public:
  // Created stopped, without sync function or schedule. `on_sync_complete` may be empty;
  // it is called on the runner's thread after every run. `clock` gives the present and
  // the local time zone; `failure_text` words failures (empty: the error's own text).
  explicit SchedulerManager(SyncCompleteCallback on_sync_complete = {},
                            std::shared_ptr<Clock> clock = system_clock_instance(), FailureText failure_text = {});
  // Waits for a sync that is still running: it uses the callback and the sync function.
  ~SchedulerManager() = default;
  SchedulerManager(const SchedulerManager&) = delete;
  SchedulerManager& operator=(const SchedulerManager&) = delete;

  // Starts the runner ("Scheduler started"); nothing when it runs or was shut down.
  void start();
  // For good: no run starts any more and a running sync is asked to stop, without
  // waiting for it ("Scheduler shutdown"); nothing when stopped.
  void shutdown();
  bool running() const;

  // Replaces the function both kinds of run call from their next run on; empty means none.
  void set_sync_function(SyncFunction sync_function);

  // `at` as ISO 8601 local time with the UTC offset of that moment; none stays none.
  std::optional<std::string> format_run_time(std::optional<TimePoint> at) const;

  // Replaces the schedule with `interval` (see parse_interval) and starts the runner;
  // `run_on_startup` also queues one run at once. An unreadable interval leaves the
  // schedule as it was. Answers {ok, enabled, interval, next_run_time} or {ok: false,
  // error}; never throws.
  nlohmann::ordered_json enable_auto_sync(const std::string& interval = DEFAULT_SYNC_INTERVAL,
                                          bool run_on_startup = false, ScheduleText reading = ScheduleText::TYPED);
  // Removes the schedule; the runner keeps running. {ok, enabled: false}.
  nlohmann::ordered_json disable_auto_sync();
  // {ok, enabled: false, next_run_time: null, last_run_time: null} without schedule, else
  // {ok, enabled, next_run_time, last_run_time, last_missed_time, last_missed_message}.
  nlohmann::ordered_json get_status() const;
  // Queues one run at once; nothing more when one is already waiting or running.
  void run_sync_now();

  // "<N>h", "<N>m" (blanks and case ignored), "daily" (02:00 local time) or a crontab
  // expression. Throws InvalidIntervalError naming the fault; as saved, an unreadable
  // crontab expression gives every 6 hours instead.
  std::unique_ptr<Trigger> parse_interval(const std::string& interval, ScheduleText reading = ScheduleText::TYPED) const;

  // The runner, for tests that wait for it.
  JobRunner& job_runner() { return _runner; }

 private:
  std::shared_ptr<const SyncFunction> sync_function() const;
  // One run with its outcome and callback; never throws.
  void run_sync_with_callback(RunSource source, std::stop_token stop);
  // Records run times and missed runs; a missed automatic run queues one catch-up run.
  void handle_run_event(const RunEvent& event);

  const SyncCompleteCallback _on_sync_complete;
  const std::shared_ptr<Clock> _clock;
  const FailureText _failure_text;
  mutable std::mutex _mutex;  // guards the fields below
  std::shared_ptr<const SyncFunction> _sync_function;
  std::optional<std::string> _last_run_time;
  std::optional<std::string> _last_missed_time;
  std::optional<std::string> _last_missed_message;
  // Last, so that it is destroyed first: its running job uses everything above.
  JobRunner _runner;
};

}  // namespace varnholt
