#pragma once
// Threads that end on their own, owned until they are joined: each is joined once it has
// ended, when the next one starts, and at the latest by join_all.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace varnholt {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Joins every thread.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `body` on a new thread. `body` must not throw.
  void start(std::function<void()> body);
  // Waits for every thread started so far; call it from none of them.
  void join_all();

 private:
  std::vector<std::thread> take_ended();

  std::mutex _mutex;
  std::map<std::uint64_t, std::thread> _threads;
  std::vector<std::uint64_t> _ended;
  std::uint64_t _next_id = 0;
};

}  // namespace varnholt
