#pragma once
// Background tasks of the desktop. Each task runs in a command context of its own, with
// its own stop, its output captured for the page, and one task at a time per backup
// file: a task on a file that another task holds waits for its turn. Its state reaches
// the page as events (queued, started, finished as completed, failed or cancelled with
// the user's message) and as task lines in the log: "--- <name> started ---", then
// "--- <name> completed ---", "--- <name> cancelled ---" or "CRITICAL [<name>]: <message>".

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "varnholt/desktop/page_queues.h"
#include "varnholt/desktop/thread_group.h"

namespace varnholt {

// A task queued or running.
struct TaskInfo {
  std::uint64_t id;
  std::string name;
  // Its stop was requested; it ends at its next check.
  bool stopping;
};

class TaskRunner {
 public:
  // `queues` must outlive the runner.
  explicit TaskRunner(PageQueues& queues);
  // Stops every task and waits for their threads.
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Queues `work` as the task `name` on the backup file `database` and returns its id at
  // once; it runs on a thread of its own when its turn comes.
  std::uint64_t start(const std::string& name, const std::filesystem::path& database, std::function<void()> work);
  // The same on the calling thread, which waits for the turn; `stop` stops it as well.
  // Afterwards its failure passes on (a stop as StopRequestedError).
  void run_here(const std::string& name, const std::filesystem::path& database, std::stop_token stop,
                const std::function<void()>& work);

  // Requests the stop of a queued or running task; false when there is none of that id.
  bool cancel(std::uint64_t id);
  void cancel_all();
  // The tasks queued or running, oldest first.
  std::vector<TaskInfo> active() const;

  PageQueues& queues() { return _queues; }

  struct Task;

 private:
  std::shared_ptr<Task> enqueue(const std::string& name, const std::filesystem::path& database);
  // Runs the task's work once its turn has come; the failure, null when it completed.
  std::exception_ptr execute(Task& task, const std::function<void()>& work);
  void wait_turn(const Task& task);
  bool has_turn(const Task& task) const;
  void finish(const std::shared_ptr<Task>& task, std::exception_ptr failure);

  PageQueues& _queues;
  mutable std::mutex _mutex;  // guards the fields below
  std::condition_variable_any _turns;
  // Queued and running tasks in the order they came.
  std::list<std::shared_ptr<Task>> _tasks;
  std::uint64_t _next_id = 1;
  // Last: its threads use everything above.
  ThreadGroup _threads;
};

}  // namespace varnholt
