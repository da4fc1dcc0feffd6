#pragma once
// A fixed set of threads that run jobs and hand their results back in the order the jobs
// were submitted, with a bound on the jobs under way, so that one consumer can keep
// every core busy while it writes results strictly in order.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace varnholt {

template <typename Result>
class OrderedPool {
 public:
  using Job = std::function<Result()>;

  // Starts `threads` workers (at least one). At most `capacity` jobs (at least one) may
  // be submitted and not yet taken. Used from one thread; the jobs run on the workers.
  OrderedPool(unsigned threads, std::size_t capacity) : _capacity(std::max<std::size_t>(capacity, 1)) {
    try {
      for (unsigned i = 0; i < std::max(threads, 1u); ++i) _workers.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  // Drops the jobs not started, waits for the running ones and joins the workers.
  ~OrderedPool() { stop(); }
  OrderedPool(const OrderedPool&) = delete;
  OrderedPool& operator=(const OrderedPool&) = delete;

  std::size_t capacity() const { return _capacity; }
  // Whether submit must wait for a take.
  bool full() const {
    const std::lock_guard lock(_mutex);
    return _slots.size() >= _capacity;
  }
  // Whether there is nothing to take.
  bool empty() const {
    const std::lock_guard lock(_mutex);
    return _slots.empty();
  }

  // Queues a job; the pool must not be full.
  void submit(Job job) {
    {
      const std::lock_guard lock(_mutex);
      _slots.push_back(std::make_shared<Slot>(std::move(job)));
    }
    _work_ready.notify_one();
  }

  // The result of the oldest job not taken yet, once it is done; what the job threw is
  // thrown here. The pool must not be empty.
  Result take() {
    std::unique_lock lock(_mutex);
    const std::shared_ptr<Slot> slot = _slots.front();
    _done.wait(lock, [&] { return slot->finished; });
    _slots.pop_front();
    --_next_to_start;
    lock.unlock();
    if (slot->failure) std::rethrow_exception(slot->failure);
    return std::move(*slot->result);
  }

 private:
  struct Slot {
    explicit Slot(Job work) : job(std::move(work)) {}
    Job job;
    std::optional<Result> result;
    std::exception_ptr failure;
    bool finished = false;
  };

  void stop() {
    {
      const std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _work_ready.notify_all();
    for (std::thread& worker : _workers) worker.join();
  }

  void work() {
    std::unique_lock lock(_mutex);
    while (true) {
      _work_ready.wait(lock, [&] { return _stopping || _next_to_start < _slots.size(); });
      if (_stopping) return;
      const std::shared_ptr<Slot> slot = _slots[_next_to_start++];
      lock.unlock();
      try {
        slot->result.emplace(slot->job());
      } catch (...) {
        slot->failure = std::current_exception();
      }
      slot->job = nullptr;  // what the job holds goes now, not when the result is taken
      lock.lock();
      slot->finished = true;
      _done.notify_all();
    }
  }

  const std::size_t _capacity;
  mutable std::mutex _mutex;
  std::condition_variable _work_ready;
  std::condition_variable _done;
  // Submitted and not taken, oldest first; those before _next_to_start have started.
  std::deque<std::shared_ptr<Slot>> _slots;
  std::size_t _next_to_start = 0;
  bool _stopping = false;
  std::vector<std::thread> _workers;
};

}  // namespace varnholt
