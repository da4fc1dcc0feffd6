#pragma once
// Test helper: a job body that counts its runs and, while the gate is closed, holds each
// run until the test opens it; the test can wait for runs to start or finish.

#include <condition_variable>
#include <mutex>

namespace varnholt::testing {

class RunGate {
 public:
  explicit RunGate(bool open = true) : _open(open) {}

  // The job body: counts the start, waits for the gate, counts the end.
  void run() {
    std::unique_lock lock(_mutex);
    ++_started;
    _changed.notify_all();
    _changed.wait(lock, [this] { return _open; });
    ++_finished;
    _changed.notify_all();
  }
  void open() {
    std::lock_guard lock(_mutex);
    _open = true;
    _changed.notify_all();
  }
  // Holds the runs that start from now on.
  void close() {
    std::lock_guard lock(_mutex);
    _open = false;
  }
  void wait_started(int count) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _started >= count; });
  }
  int started() const {
    std::lock_guard lock(_mutex);
    return _started;
  }
  int finished() const {
    std::lock_guard lock(_mutex);
    return _finished;
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _open;
  int _started = 0;
  int _finished = 0;
};

}  // namespace varnholt::testing
