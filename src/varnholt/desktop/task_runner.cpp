/*
 * Runs tasks so that those on the same database take turns in queue order, while tasks on
 * different databases may run side by side. start works on a thread of _threads and run_here on
 * the caller's, but both go through enqueue, execute and finish. The entry in _tasks is what holds
 * back later tasks on that database, so finish must follow every enqueue. execute returns the
 * work's exception instead of throwing it, and finish turns it into the closing log line and
 * event. _mutex guards the list, and _turns wakes the waiting tasks.
 */
#include "varnholt/desktop/task_runner.h"

#include <algorithm>

#include "varnholt/app/error_table.h"
#include "varnholt/common/command_context.h"
#include "varnholt/common/path_util.h"
#include "varnholt/desktop/desktop_interaction.h"
#include "varnholt/desktop/desktop_logging.h"
#include "varnholt/desktop/desktop_messages.h"
#include "varnholt/desktop/output_capture.h"

namespace varnholt {
namespace {

namespace fs = std::filesystem;

// The desktop's commands run verbose and not quiet, without a log file of their own.
CommandContext task_context(const std::string& name, std::stop_token stop) {
  CommandContext context;
  context.root = RootOptions{/*quiet=*/false, /*verbose=*/true, /*log_file=*/std::nullopt};
  context.stop = std::move(stop);
  context.interaction = std::make_shared<DesktopInteraction>();
  context.progress = captured_progress();
  context.task_name = name;
  return context;
}

}  // namespace

struct TaskRunner::Task {
  std::uint64_t id;
  std::string name;
  fs::path database;
  std::stop_source stop;
};

namespace {

TaskEvent event_of(const TaskRunner::Task& task, TaskPhase phase) {
  TaskEvent event;
  event.id = task.id;
  event.task = task.name;
  event.phase = phase;
  return event;
}

}  // namespace

TaskRunner::TaskRunner(PageQueues& queues) : _queues(queues) {}

// Without the cancelling, the join would last until every queued task had run to its end. The
// threads use this object's members, so they must be done before those go.
TaskRunner::~TaskRunner() {
  cancel_all();
  _threads.join_all();
}

std::uint64_t TaskRunner::start(const std::string& name, const fs::path& database, std::function<void()> work) {
  const std::shared_ptr<Task> task = enqueue(name, database);
  _threads.start([this, task, work = std::move(work)] { finish(task, execute(*task, work)); });
  return task->id;
}

void TaskRunner::run_here(const std::string& name, const fs::path& database, std::stop_token stop,
                          const std::function<void()>& work) {
  const std::shared_ptr<Task> task = enqueue(name, database);
  std::exception_ptr failure;
  {
    // If stop was requested before, the callback runs at once in this constructor. The inner block
    // unregisters it before finish.
    const std::stop_callback follow(stop, [&task] { task->stop.request_stop(); });
    failure = execute(*task, work);
  }
  // Any exception after a stop request counts as a cancellation, whatever its type, as in finish.
  const bool cancelled = failure && task->stop.stop_requested();
  finish(task, failure);
  if (cancelled) throw StopRequestedError();
  if (failure) std::rethrow_exception(failure);
}

std::shared_ptr<TaskRunner::Task> TaskRunner::enqueue(const std::string& name, const fs::path& database) {
  std::lock_guard lock(_mutex);
  auto task = std::make_shared<Task>(Task{_next_id++, name, resolved_path(database), {}});
  TaskEvent queued = event_of(*task, TaskPhase::QUEUED);
  // Searching from the back finds the task directly ahead: with A and B queued on one database, C
  // is told it waits for B, even while A is the one running.
  const auto holder = std::find_if(_tasks.rbegin(), _tasks.rend(),
                                   [&task](const auto& other) { return other->database == task->database; });
  if (holder != _tasks.rend()) {
    queued.waiting_for = (*holder)->name;
    _queues.log.push("--- " + name + " waits for " + queued.waiting_for + " ---");
  }
  _tasks.push_back(task);
  // Pushed under the lock, so QUEUED events appear in the order of the ids.
  _queues.events.push(std::move(queued));
  return task;
}

std::exception_ptr TaskRunner::execute(Task& task, const std::function<void()>& work) {
  // The capture and the scope cover the wait as well as the work, and both end before finish runs.
  const OutputCapture capture(_queues, task.name, task.id);
  const CommandScope scope(task_context(task.name, task.stop.get_token()));
  try {
    wait_turn(task);
    _queues.log.push("--- " + task.name + " started ---");
    _queues.events.push(event_of(task, TaskPhase::STARTED));
    work();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

void TaskRunner::wait_turn(const Task& task) {
  std::unique_lock lock(_mutex);
  // The wait returns false only when a stop was requested and the turn has not come. A task whose
  // turn has come goes on even if stopped, and the work itself has to notice the stop.
  if (!_turns.wait(lock, task.stop.get_token(), [this, &task] { return has_turn(task); })) throw StopRequestedError();
}

// Call with _mutex held. For A on one database, B on another and C on A's, B meets no rival before
// its own entry and may run, while C meets A and waits.
bool TaskRunner::has_turn(const Task& task) const {
  for (const auto& other : _tasks) {
    if (other.get() == &task) return true;
    if (other->database == task.database) return false;
  }
  return true;
}

void TaskRunner::finish(const std::shared_ptr<Task>& task, std::exception_ptr failure) {
  TaskEvent finished = event_of(*task, TaskPhase::FINISHED);
  std::string line = "--- " + task->name + " completed ---";
  // Work that returns normally despite a stop request has no failure and is reported as completed.
  if (failure && (is_stop_request(failure) || task->stop.stop_requested())) {
    finished.status = TaskStatus::CANCELLED;
    line = "--- " + task->name + " cancelled ---";
  } else if (failure) {
    finished.status = TaskStatus::FAILED;
    const UserMessage message = desktop_message(failure);
    finished.message = message.text;
    finished.action = message.action;
    line = "CRITICAL [" + task->name + "]: " + message.text;
    try {
      std::rethrow_exception(failure);
    } catch (const ProgramTerminatedError&) {
      // an expected failure: its message says all
    } catch (...) {
      file_only_logger().error("Unhandled error", failure);
    }
  }
  _queues.log.push(std::move(line));
  _queues.events.push(std::move(finished));
  // The entry is removed after the closing line and event are pushed, so the next task's "started"
  // line cannot come before them.
  std::lock_guard lock(_mutex);
  _tasks.remove(task);
  // Tasks of all databases wait on _turns, so waking a single one could pick a task that still has
  // no turn.
  _turns.notify_all();
}

bool TaskRunner::cancel(std::uint64_t id) {
  std::lock_guard lock(_mutex);
  for (const auto& task : _tasks) {
    if (task->id != id) continue;
    task->stop.request_stop();
    return true;
  }
  // Reached for an unknown id and for a task that has already finished.
  return false;
}

void TaskRunner::cancel_all() {
  std::lock_guard lock(_mutex);
  for (const auto& task : _tasks) task->stop.request_stop();
}

std::vector<TaskInfo> TaskRunner::active() const {
  std::lock_guard lock(_mutex);
  std::vector<TaskInfo> tasks;
  for (const auto& task : _tasks) tasks.push_back({task->id, task->name, task->stop.stop_requested()});
  return tasks;
}

}  // namespace varnholt
