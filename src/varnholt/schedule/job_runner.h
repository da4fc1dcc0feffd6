#pragma once
// The job runner of the automatic sync: one recurring run on a trigger and one run on
// request, one at a time on a thread of its own. A recurring run that can start only
// more than the misfire grace late is reported missed instead; several overdue recurring
// runs fold into one; a recurring run that comes due while the previous one still runs
// is skipped; a run on request waits for a running run instead of overlapping it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "varnholt/schedule/clock.h"
#include "varnholt/schedule/trigger.h"

namespace varnholt {

enum class RunSource { AUTOMATIC, MANUAL };

enum class RunEventKind { EXECUTED, MISSED };

struct RunEvent {
  RunEventKind kind;
  RunSource source;
  // When the run was due (a run on request: when it was asked for), not when it ran.
  TimePoint scheduled_run_time;
};

class JobRunner {
 public:
  // One run; it must not throw and should end soon once `stop` is requested.
  using Job = std::function<void(RunSource source, std::stop_token stop)>;
  // Told after every run and every missed run, on the runner's thread, without a lock
  // held: it may call back into the runner.
  using Listener = std::function<void(const RunEvent& event)>;

  // `clock` must not be null. Created stopped, without trigger.
  JobRunner(std::shared_ptr<Clock> clock, Job job, Listener listener);
  // Stops and joins the thread, after the running job has ended.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Replaces the recurring run; its first run is the trigger's first fire time from now.
  void set_trigger(std::unique_ptr<Trigger> trigger, std::chrono::seconds misfire_grace);
  // Removes the recurring run; false when there was none. A running run goes on.
  bool clear_trigger();
  bool has_trigger() const;
  // The next recurring run; absent without trigger or when it never fires again.
  std::optional<TimePoint> next_run_time() const;

  // Asks for one run at once: it waits for a running recurring run. Nothing happens when
  // a run on request is already waiting or running; false then.
  bool request_run();

  // Starts the thread; false (and nothing done) when it runs already or was shut down.
  bool start();
  // For good: stops starting runs and asks a running one to stop, without waiting for it
  // (its event is still delivered). False when it was not running.
  bool shutdown();
  bool running() const;

  // For tests: returns once the thread has started every run that is due and waits,
  // or is busy with a run (at once when stopped).
  void wait_until_scheduled();
  // For tests: returns once, besides, no run is going and every event is delivered.
  void wait_until_idle();

 private:
  struct Due {
    RunSource source;
    TimePoint scheduled_run_time;
  };

  void loop();
  // Takes the next run to start; sets `missed` instead for a recurring run too late to run.
  std::optional<Due> take_due(TimePoint now, std::optional<RunEvent>& missed);
  void skip_runs_due_by(TimePoint now);
  // The trigger's next fire time after `previous`; absent when it does not move forward.
  std::optional<TimePoint> following(TimePoint previous) const;
  void notify(const RunEvent& event) const;
  bool has_due(TimePoint now) const;
  bool idle_state() const;

  const std::shared_ptr<Clock> _clock;
  const Job _job;
  const Listener _listener;
  mutable std::mutex _mutex;  // guards the fields below
  std::condition_variable _wake_cv;
  std::condition_variable _idle_cv;
  std::unique_ptr<Trigger> _trigger;
  std::chrono::seconds _misfire_grace{0};
  std::optional<TimePoint> _next_run_time;
  std::optional<TimePoint> _requested_at;
  bool _running = false;
  bool _closed = false;
  bool _busy = false;  // the thread is handling a change, a run or its events
  std::optional<RunSource> _running_source;
  bool _changed = false;
  std::stop_source _run_stop;
  std::thread _thread;
};

}  // namespace varnholt
