#pragma once
// The two channels from every thread of the desktop to its page: log lines and progress
// events. Many threads produce; the log pump alone consumes.

#include <deque>
#include <mutex>
#include <string>
#include <utility>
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
  bool operator==(const ProgressEvent&) const = default;
};

// One item of the log queue may hold several lines (a record with a trace).
using LogQueue = ConcurrentQueue<std::string>;
using ProgressQueue = ConcurrentQueue<ProgressEvent>;

struct PageQueues {
  LogQueue log;
  ProgressQueue progress;
};

}  // namespace varnholt
