#pragma once
// The two channels from every thread of the desktop to its page: log lines, which the
// page only shows, and events, which the page's state follows. Many threads produce;
// the log pump alone consumes.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace varnholt {

// An unbounded first-in first-out queue; push never blocks.
template <typename T>
class ConcurrentQueue {
 public:
  void push(T item) {
    std::lock_guard lock(_mutex);
    _items.push_back(std::move(item));
  }
  // Everything queued now, oldest first; the queue is empty afterwards.
  std::vector<T> take_all() {
    std::lock_guard lock(_mutex);
    std::vector<T> items(std::make_move_iterator(_items.begin()), std::make_move_iterator(_items.end()));
    _items.clear();
    return items;
  }

 private:
  std::mutex _mutex;
  std::deque<T> _items;
};

// One position of a progress bar drawn by a task.
struct ProgressEvent {
  std::string task;  // the task's name, "unknown" outside a task
  long long current = 0;
  long long total = 0;
  double percent = 0.0;  // a fraction from 0.0 to 1.0
  std::uint64_t task_id = 0;  // 0 outside a task
  bool operator==(const ProgressEvent&) const = default;
};

enum class TaskPhase { QUEUED, STARTED, FINISHED };
enum class TaskStatus { COMPLETED, FAILED, CANCELLED };

// A change of a task's state.
struct TaskEvent {
  std::uint64_t id = 0;
  std::string task;
  TaskPhase phase = TaskPhase::QUEUED;
  // QUEUED: the name of the task whose turn on the same backup file it waits for; empty
  // when it starts at once.
  std::string waiting_for;
  // FINISHED: how it ended, the user's message of a failure, and "sign_in" when signing
  // in again is the way out.
  TaskStatus status = TaskStatus::COMPLETED;
  std::string message;
  std::string action;
  bool operator==(const TaskEvent&) const = default;
};

// The automatic sync saved the outcome of a run.
struct ScheduleEvent {
  bool success = false;
  std::string message;
  bool operator==(const ScheduleEvent&) const = default;
};

using PageEvent = std::variant<TaskEvent, ProgressEvent, ScheduleEvent>;

// One item of the log queue may hold several lines (a record with a trace).
using LogQueue = ConcurrentQueue<std::string>;
using EventQueue = ConcurrentQueue<PageEvent>;

struct PageQueues {
  LogQueue log;
  EventQueue events;
};

}  // namespace varnholt
