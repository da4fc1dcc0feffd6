/*
 * Runs jobs at the times their triggers give. One scheduling thread collects the due jobs, starts
 * a worker thread for each batch of run times and sleeps until the earliest next one; a worker
 * calls the job, tells the listeners and reports itself finished, and the scheduling thread then
 * joins it. The jobs, counters and thread handles are shared under `_mutex`, which is released
 * while jobs and listeners run, so these may call back into the scheduler. A shutdown can be
 * followed by a new start; destruction is final and waits for running jobs.
 */
#include "varnholt/desktop/job_scheduler.h"

#include <fmt/format.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "varnholt/common/log_util.h"

namespace varnholt {
namespace {

const Logger& logger() { return get_logger("job_scheduler"); }

void join_all(std::vector<std::thread>& threads) {
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace

JobScheduler::JobScheduler(std::shared_ptr<Clock> clock) : _clock(std::move(clock)) {
  if (!_clock) throw std::invalid_argument("The job scheduler needs a clock");
}

// `_closed` is set first so that a job or listener still running cannot start the scheduler again.
// The handles are moved out under the lock but joined without it, because a worker needs the lock
// to finish. Must not run on one of the scheduler's own threads, which would have to join itself.
JobScheduler::~JobScheduler() {
  {
    std::lock_guard lock(_mutex);
    _closed = true;
  }
  shutdown();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_mutex);
    if (_scheduling_thread.joinable()) threads.push_back(std::move(_scheduling_thread));
    for (auto& thread : _retired_threads) threads.push_back(std::move(thread));
    for (auto& [id, thread] : _workers) threads.push_back(std::move(thread));
  }
  join_all(threads);
}

void JobScheduler::add_listener(JobListener listener) {
  std::lock_guard lock(_mutex);
  _listeners.push_back(std::move(listener));
}

void JobScheduler::add_job(std::string id, std::string name, JobFunction function, std::unique_ptr<Trigger> trigger,
                           const JobOptions& options) {
  if (!function || !trigger) throw std::invalid_argument("A job needs a function and a trigger");
  if (options.max_instances < 1) throw std::invalid_argument("A job needs at least one running instance");
  const auto first_run = trigger->first_fire_time(_clock->now());
  std::lock_guard lock(_mutex);
  if (_jobs.contains(id) && !options.replace_existing) {
    throw ConflictingJobIdError(fmt::format("A job with the id '{}' exists already", id));
  }
  // The count of running instances is kept by id outside the job, so runs of a replaced job still
  // count towards the new job's limit.
  _jobs.insert_or_assign(std::move(id), Job{std::move(name), std::move(function), std::move(trigger), options, first_run});
  // The new job may be due before the time the scheduling thread sleeps to, so it has to look
  // again.
  wake();
}

bool JobScheduler::remove_job(const std::string& id) {
  std::lock_guard lock(_mutex);
  const bool removed = _jobs.erase(id) > 0;
  if (removed) wake();
  return removed;
}

std::optional<JobInfo> JobScheduler::get_job(const std::string& id) const {
  std::lock_guard lock(_mutex);
  const auto found = _jobs.find(id);
  if (found == _jobs.end()) return std::nullopt;
  return JobInfo{id, found->second.name, found->second.next_run_time};
}

bool JobScheduler::start() {
  std::lock_guard lock(_mutex);
  if (_running || _closed) return false;
  // A thread stopped from its own listener is still finishing that listener.
  if (_scheduling_thread.joinable()) _retired_threads.push_back(std::move(_scheduling_thread));
  _running = true;
  // Set before the thread exists, so that a waiter cannot take the time before the first scan for
  // a finished one.
  _scanning = true;
  // Each loop runs only while its number is current: start gives 1, shutdown makes it 2, the next
  // start 3, and a loop still holding 1 ends even though the scheduler runs again.
  const std::uint64_t generation = ++_generation;
  _scheduling_thread = std::thread([this, generation] { scheduling_loop(generation); });
  return true;
}

bool JobScheduler::shutdown() {
  std::thread stopped;
  {
    std::lock_guard lock(_mutex);
    if (!_running) return false;
    _running = false;
    ++_generation;
    wake();
    // A stopped scheduler counts as scheduled, so threads waiting for that state must check again.
    _idle_cv.notify_all();
    // A listener on the scheduling thread may call this, and a thread cannot join itself; its
    // handle then stays for the next start or the destructor.
    if (_scheduling_thread.get_id() != std::this_thread::get_id()) stopped = std::move(_scheduling_thread);
  }
  // The scheduling thread only finishes its listener calls; job functions are not awaited.
  if (stopped.joinable()) stopped.join();
  return true;
}

bool JobScheduler::running() const {
  std::lock_guard lock(_mutex);
  return _running;
}

void JobScheduler::wait_until_scheduled() {
  std::unique_lock lock(_mutex);
  _idle_cv.wait(lock, [this] { return scheduled_state(); });
}

void JobScheduler::wait_until_idle() {
  std::unique_lock lock(_mutex);
  // A worker stays in `_workers` until it is joined, so equal sizes mean that all have finished. A
  // job function must not call this: it would wait for its own worker.
  _idle_cv.wait(lock, [this] { return scheduled_state() && _workers.size() == _finished_workers.size(); });
}

void JobScheduler::scheduling_loop(std::uint64_t generation) {
  std::unique_lock lock(_mutex);
  while (generation == _generation) {
    // Cleared before the scan, so a wake that arrives while the lock is released below is still
    // seen and leads to another scan.
    _wake = false;
    _scanning = true;
    std::vector<std::thread> finished = take_finished_workers();
    std::vector<Dispatch> dispatches;
    std::vector<JobEvent> missed;
    process_due_jobs(_clock->now(), dispatches, missed);
    for (auto& dispatch : dispatches) start_worker(std::move(dispatch));
    // Listeners may add jobs or shut the scheduler down, which takes this mutex; holding it here
    // would deadlock.
    lock.unlock();
    join_all(finished);
    deliver(missed);
    lock.lock();
    // After a shutdown in the meantime the state below may belong to a newer loop and must be left
    // alone.
    if (generation != _generation) break;
    if (_wake) continue;
    _next_wakeup = earliest_next_run();
    _scanning = false;
    _idle_cv.notify_all();
    _clock->wait_until(lock, _wake_cv, _next_wakeup, [this, generation] { return _wake || generation != _generation; });
  }
}

// Needs the mutex. It only collects the work; the caller starts the threads and delivers the
// events.
void JobScheduler::process_due_jobs(TimePoint now, std::vector<Dispatch>& dispatches, std::vector<JobEvent>& missed) {
  for (auto it = _jobs.begin(); it != _jobs.end();) {
    auto& [id, job] = *it;
    if (!job.next_run_time || *job.next_run_time > now) {
      ++it;
      continue;
    }
    // This also moves the job on to its next time, so run times skipped at the instance limit are
    // dropped, not made up later.
    const std::vector<TimePoint> run_times = due_run_times(job, now);
    int& instances = _instances[id];
    if (instances >= job.options.max_instances) {
      logger().warning(fmt::format("Execution of job \"{}\" skipped: maximum number of running instances reached ({})",
                                   job.name, job.options.max_instances));
    } else {
      Dispatch dispatch{id, job.function, {}};
      for (const TimePoint run_time : run_times) {
        const auto late = now - run_time;
        // The limit itself still counts as in time: with a grace of 60 s a run 60 s late is
        // executed and one 61 s late is missed. Without a grace time no run is too late.
        if (job.options.misfire_grace_time && late > *job.options.misfire_grace_time) {
          logger().warning(fmt::format("Run time of job \"{}\" was missed by {} s", job.name,
                                       std::chrono::duration_cast<std::chrono::seconds>(late).count()));
          missed.push_back(JobEvent{JobEventKind::MISSED, id, run_time, nullptr});
        } else {
          dispatch.run_times.push_back(run_time);
        }
      }
      if (!dispatch.run_times.empty()) {
        // One batch is one instance, however many run times it holds, because its worker runs them
        // one after another.
        ++instances;
        dispatches.push_back(std::move(dispatch));
      }
    }
    // A job without a further time is erased; the batch has its own copy of the function and still
    // runs.
    it = job.next_run_time ? std::next(it) : _jobs.erase(it);
  }
}

// With a trigger every 10 minutes, a next time of 10:00 and now 10:25, this gives 10:00, 10:10 and
// 10:20, or 10:20 alone when coalescing, and sets the next time to 10:30.
std::vector<TimePoint> JobScheduler::due_run_times(Job& job, TimePoint now) const {
  std::vector<TimePoint> run_times;
  std::optional<TimePoint> next = job.next_run_time;
  while (next && *next <= now) {
    if (job.options.coalesce) run_times.clear();
    run_times.push_back(*next);
    std::optional<TimePoint> following = job.trigger->next_fire_time(*next);
    if (following && *following <= *next) {
      // A trigger that does not move forward would run the job without end.
      logger().error(fmt::format("The trigger of job \"{}\" does not move forward; the job ends", job.name));
      following.reset();
    }
    next = following;
  }
  job.next_run_time = next;
  return run_times;
}

void JobScheduler::start_worker(Dispatch dispatch) {
  const std::uint64_t worker_id = _next_worker_id++;
  // Copied because the batch is moved into the thread, while the error path still needs the id.
  const std::string job_id = dispatch.job_id;
  try {
    // The caller holds the mutex, so the worker cannot report itself finished before its entry is
    // in the map.
    _workers.emplace(worker_id, std::thread([this, dispatch = std::move(dispatch), worker_id] {
                       run_worker(dispatch, worker_id);
                     }));
  } catch (const std::system_error&) {
    --_instances[job_id];
    logger().error(fmt::format("Could not start a thread for job \"{}\"", job_id), std::current_exception());
  }
}

void JobScheduler::run_worker(const Dispatch& dispatch, std::uint64_t worker_id) {
  std::vector<JobEvent> events;
  for (const TimePoint run_time : dispatch.run_times) {
    JobEvent event{JobEventKind::EXECUTED, dispatch.job_id, run_time, nullptr};
    try {
      dispatch.function();
    } catch (...) {
      event.kind = JobEventKind::FAILED;
      event.failure = std::current_exception();
      logger().error(fmt::format("Job \"{}\" raised an exception", dispatch.job_id), event.failure);
    }
    events.push_back(std::move(event));
  }
  {
    std::lock_guard lock(_mutex);
    // Given back before the listeners are told, so their time does not count against the job's
    // instance limit.
    --_instances[dispatch.job_id];
  }
  deliver(events);
  std::lock_guard lock(_mutex);
  // Comes after the delivery, so wait_until_idle() returns only when the listeners have had the
  // events too.
  _finished_workers.push_back(worker_id);
  wake();
  _idle_cv.notify_all();
}

void JobScheduler::deliver(const std::vector<JobEvent>& events) {
  if (events.empty()) return;
  std::vector<JobListener> listeners;
  {
    std::lock_guard lock(_mutex);
    // Copied so that the listeners are called without the lock; one added meanwhile gets the next
    // delivery.
    listeners = _listeners;
  }
  for (const JobEvent& event : events) {
    for (const JobListener& listener : listeners) {
      try {
        listener(event);
      } catch (...) {
        logger().error("Error in job event listener", std::current_exception());
      }
    }
  }
}

// Needs the mutex. The handle and the finished id go together, which keeps the two sizes compared
// in wait_until_idle() in step.
std::vector<std::thread> JobScheduler::take_finished_workers() {
  std::vector<std::thread> finished;
  for (const std::uint64_t worker_id : _finished_workers) {
    const auto found = _workers.find(worker_id);
    if (found == _workers.end()) continue;
    finished.push_back(std::move(found->second));
    _workers.erase(found);
  }
  _finished_workers.clear();
  return finished;
}

TimePoint JobScheduler::earliest_next_run() const {
  // Without any due time the result stays at the maximum, and the thread sleeps until it is woken.
  TimePoint earliest = TimePoint::max();
  for (const auto& [id, job] : _jobs) {
    if (job.next_run_time && *job.next_run_time < earliest) earliest = *job.next_run_time;
  }
  return earliest;
}

bool JobScheduler::scheduled_state() const {
  return !_running || (!_scanning && !_wake && _next_wakeup > _clock->now());
}

void JobScheduler::wake() {
  // Needs the mutex. The flag keeps the request when the scheduling thread is not waiting yet and
  // would miss the notification.
  _wake = true;
  _wake_cv.notify_all();
}

}  // namespace varnholt
