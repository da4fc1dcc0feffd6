#pragma once
// A background job scheduler: jobs by id on triggers, run on worker threads of its own,
// with coalescing, a misfire grace time, a running-instance limit, and events about
// executed, failed and missed runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varnholt/common/varnholt_error.h"
#include "varnholt/desktop/clock.h"
#include "varnholt/desktop/trigger.h"

namespace varnholt {

// A job id that is taken, added without replace_existing.
class ConflictingJobIdError : public VarnholtError {
 public:
  using VarnholtError::VarnholtError;
};

enum class JobEventKind { EXECUTED, FAILED, MISSED };

struct JobEvent {
  JobEventKind kind;
  std::string job_id;
  // The time the run was due, not the time it ran.
  TimePoint scheduled_run_time;
  // What the job function threw; set for FAILED only.
  std::exception_ptr failure;
};

struct JobOptions {
  // Replace a job of the same id instead of failing.
  bool replace_existing = false;
  // Fold several overdue runs into one run of the latest due time.
  bool coalesce = true;
  // A run that can start only more than this late is not run but reported missed;
  // absent means any lateness is accepted.
  std::optional<std::chrono::seconds> misfire_grace_time = std::chrono::seconds{1};
  // A run due while this many runs of the same id are going is skipped without event.
  int max_instances = 1;
};

// What can be read of a job that waits in the scheduler.
struct JobInfo {
  std::string id;
  std::string name;
  // Absent when the trigger will not fire again.
  std::optional<TimePoint> next_run_time;
};

using JobFunction = std::function<void()>;
using JobListener = std::function<void(const JobEvent&)>;

class JobScheduler {
 public:
  // `clock` gives every time the scheduler uses and must not be null.
  explicit JobScheduler(std::shared_ptr<Clock> clock);
  // Shuts down, then waits for running job functions: they may use what their owner holds.
  ~JobScheduler();
  JobScheduler(const JobScheduler&) = delete;
  JobScheduler& operator=(const JobScheduler&) = delete;

  // Listeners are called in the order added, on a scheduler or worker thread, never with
  // the scheduler's lock held, so they may call back into the scheduler.
  void add_listener(JobListener listener);

  // Adds a job; its first run time is taken from the trigger at once. A run-once job
  // leaves the scheduler when it is started. Throws ConflictingJobIdError for a taken id
  // unless options.replace_existing; std::invalid_argument for a bad function or trigger.
  void add_job(std::string id, std::string name, JobFunction function, std::unique_ptr<Trigger> trigger,
               const JobOptions& options);
  // Removes a waiting job; false when there is none of that id. Runs under way go on.
  bool remove_job(const std::string& id);
  std::optional<JobInfo> get_job(const std::string& id) const;

  // Starts the scheduling thread; false (and nothing done) when it runs already.
  bool start();
  // Stops scheduling without waiting for running jobs; their events are still delivered.
  // Jobs stay and run again after the next start. May be called from a listener.
  // False when the scheduler was not running.
  bool shutdown();
  bool running() const;

  // Blocks until the scheduling thread has handled every change and the clock's present,
  // and waits for the next due time (returns at once when the scheduler is not running).
  void wait_until_scheduled();
  // Blocks until that holds and, besides, no job function runs and every event is delivered.
  void wait_until_idle();

 private:
  struct Job {
    std::string name;
    JobFunction function;
    std::unique_ptr<Trigger> trigger;
    JobOptions options;
    std::optional<TimePoint> next_run_time;
  };
  // One run of a job handed to a worker thread.
  struct Dispatch {
    std::string job_id;
    JobFunction function;
    std::vector<TimePoint> run_times;
  };

  void scheduling_loop(std::uint64_t generation);
  // Moves every due job on; fills the runs to start and the missed events.
  void process_due_jobs(TimePoint now, std::vector<Dispatch>& dispatches, std::vector<JobEvent>& missed);
  std::vector<TimePoint> due_run_times(Job& job, TimePoint now) const;
  void start_worker(Dispatch dispatch);
  void run_worker(const Dispatch& dispatch, std::uint64_t worker_id);
  void deliver(const std::vector<JobEvent>& events);
  std::vector<std::thread> take_finished_workers();
  TimePoint earliest_next_run() const;
  bool scheduled_state() const;
  void wake();

  std::shared_ptr<Clock> _clock;
  mutable std::mutex _mutex;
  std::condition_variable _wake_cv;   // the scheduling thread waits on it
  std::condition_variable _idle_cv;   // wait_until_* wait on it
  std::map<std::string, Job> _jobs;
  // Runs under way by job id; kept after a run-once job has left.
  std::map<std::string, int> _instances;
  std::vector<JobListener> _listeners;
  bool _running = false;
  // Set when destruction begins: nothing starts any more.
  bool _closed = false;
  // Changes at every start and shutdown; a scheduling thread of an older one ends.
  std::uint64_t _generation = 0;
  bool _wake = false;
  bool _scanning = false;
  TimePoint _next_wakeup = TimePoint::max();
  std::thread _scheduling_thread;
  // Scheduling threads that were stopped from their own listener and could not be joined.
  std::vector<std::thread> _retired_threads;
  std::map<std::uint64_t, std::thread> _workers;
  std::vector<std::uint64_t> _finished_workers;
  std::uint64_t _next_worker_id = 0;
};

}  // namespace varnholt
