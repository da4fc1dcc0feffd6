/*
 * Runs one job at a time on a single thread, which sleeps on the clock until a run is due,
 * requested or the state changes. Callers alter the shared fields under the mutex and wake the
 * thread; loop() picks its work through take_due(), drops the lock for the job and the listener,
 * and takes it again to update the state. start() succeeds once at most, because shutdown() closes
 * the runner for good.
 */
#include "varnholt/schedule/job_runner.h"

#include <stdexcept>
#include <utility>

#include "varnholt/common/log_util.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("job_runner"); }

}  // namespace

JobRunner::JobRunner(std::shared_ptr<Clock> clock, Job job, Listener listener)
    : _clock(std::move(clock)), _job(std::move(job)), _listener(std::move(listener)) {
  if (!_clock || !_job) throw std::invalid_argument("The job runner needs a clock and a job");
}

JobRunner::~JobRunner() {
  // The order matters: until shutdown() clears _running, loop() does not end and join() would wait
  // forever.
  shutdown();
  if (_thread.joinable()) _thread.join();
}

void JobRunner::set_trigger(std::unique_ptr<Trigger> trigger, std::chrono::seconds misfire_grace) {
  if (!trigger) throw std::invalid_argument("A recurring run needs a trigger");
  // No field has been touched yet, so if the trigger throws here the previous recurring run stays
  // in place.
  const auto first = trigger->first_fire_time(_clock->now());
  std::lock_guard lock(_mutex);
  _trigger = std::move(trigger);
  _misfire_grace = misfire_grace;
  _next_run_time = first;
  _changed = true;
  _wake_cv.notify_all();
}

bool JobRunner::clear_trigger() {
  std::lock_guard lock(_mutex);
  const bool had = _trigger != nullptr;
  _trigger.reset();
  _next_run_time.reset();
  _changed = true;
  _wake_cv.notify_all();
  return had;
}

bool JobRunner::has_trigger() const {
  std::lock_guard lock(_mutex);
  return _trigger != nullptr;
}

std::optional<TimePoint> JobRunner::next_run_time() const {
  std::lock_guard lock(_mutex);
  return _next_run_time;
}

bool JobRunner::request_run() {
  const TimePoint now = _clock->now();
  std::lock_guard lock(_mutex);
  // A request made during an automatic run is accepted and stays in _requested_at until loop()
  // comes round again.
  if (_requested_at || _running_source == RunSource::MANUAL) return false;
  _requested_at = now;
  _changed = true;
  _wake_cv.notify_all();
  return true;
}

bool JobRunner::start() {
  std::lock_guard lock(_mutex);
  if (_running || _closed) return false;
  _running = true;
  // Busy from the outset, so that a waiter arriving before the thread's first pass does not take
  // the runner for idle.
  _busy = true;
  _thread = std::thread([this] { loop(); });
  return true;
}

bool JobRunner::shutdown() {
  std::lock_guard lock(_mutex);
  _closed = true;
  if (!_running) return false;
  _running = false;
  _run_stop.request_stop();
  _wake_cv.notify_all();
  _idle_cv.notify_all();
  return true;
}

bool JobRunner::running() const {
  std::lock_guard lock(_mutex);
  return _running;
}

void JobRunner::wait_until_scheduled() {
  std::unique_lock lock(_mutex);
  _idle_cv.wait(lock, [this] { return !_running || _running_source || (!_busy && !has_due(_clock->now())); });
}

void JobRunner::wait_until_idle() {
  std::unique_lock lock(_mutex);
  _idle_cv.wait(lock, [this] { return idle_state(); });
}

void JobRunner::loop() {
  std::unique_lock lock(_mutex);
  while (_running) {
    _changed = false;
    std::optional<RunEvent> missed;
    if (const std::optional<Due> due = take_due(_clock->now(), missed)) {
      _running_source = due->source;
      _idle_cv.notify_all();  // a run under way counts as scheduled
      const std::stop_token stop = _run_stop.get_token();
      lock.unlock();
      _job(due->source, stop);
      notify(RunEvent{RunEventKind::EXECUTED, due->source, due->scheduled_run_time});
      lock.lock();
      // Times that passed during an automatic run are dropped without a missed event: an hourly
      // run lasting from 10:00 to 12:30 is next due at 13:00. After a manual run they stay due,
      // and take_due() judges them.
      if (due->source == RunSource::AUTOMATIC) skip_runs_due_by(_clock->now());
      _running_source.reset();
      continue;
    }
    if (missed) {
      lock.unlock();
      notify(*missed);
      lock.lock();
      continue;
    }
    if (_changed) continue;
    _busy = false;
    _idle_cv.notify_all();
    // Without a next run the deadline is the latest time point, so a change or a shutdown has to
    // end the wait. After waking, the loop works out afresh what is due.
    _clock->wait_until(lock, _wake_cv, _next_run_time.value_or(TimePoint::max()),
                       [this] { return _changed || !_running; });
    _busy = true;
  }
  _busy = false;
  _idle_cv.notify_all();
}

std::optional<JobRunner::Due> JobRunner::take_due(TimePoint now, std::optional<RunEvent>& missed) {
  // A request goes first. A recurring run due at the same moment keeps its time and is looked at
  // on the next pass.
  if (_requested_at) {
    const Due due{RunSource::MANUAL, *_requested_at};
    _requested_at.reset();
    return due;
  }
  if (!_next_run_time || *_next_run_time > now) return std::nullopt;
  // Runs that came due meanwhile (a machine that slept) fold into the latest.
  TimePoint latest = *_next_run_time;
  _next_run_time = following(latest);
  while (_next_run_time && *_next_run_time <= now) {
    latest = *_next_run_time;
    _next_run_time = following(latest);
  }
  // Just the latest time is measured against the grace. With runs due at 08:00, 09:00 and 10:00
  // and a grace of 300 seconds, waking at 10:04 starts one run for 10:00, and waking at 10:06
  // reports one missed run for 10:00.
  if (now - latest <= _misfire_grace) return Due{RunSource::AUTOMATIC, latest};
  missed = RunEvent{RunEventKind::MISSED, RunSource::AUTOMATIC, latest};
  return std::nullopt;
}

void JobRunner::skip_runs_due_by(TimePoint now) {
  while (_next_run_time && *_next_run_time <= now) _next_run_time = following(*_next_run_time);
}

std::optional<TimePoint> JobRunner::following(TimePoint previous) const {
  const std::optional<TimePoint> next = _trigger->next_fire_time(previous);
  if (!next || *next > previous) return next;
  // A trigger that does not move forward would run the job without end.
  logger().error("The trigger of the recurring run does not move forward; the schedule ends");
  return std::nullopt;
}

void JobRunner::notify(const RunEvent& event) const {
  if (!_listener) return;
  // An exception that left the thread's function would end the whole process.
  try {
    _listener(event);
  } catch (...) {
    logger().error("Error in job event listener", std::current_exception());
  }
}

bool JobRunner::has_due(TimePoint now) const {
  return _requested_at || (_next_run_time && *_next_run_time <= now);
}

bool JobRunner::idle_state() const {
  // Once stopped, a due run no longer counts, because loop() will not start it and the waiter
  // would never return.
  return !_busy && !_running_source && (!_running || !has_due(_clock->now()));
}

}  // namespace varnholt
