/*
 * Each thread reports its own id once its body returns, so the next start can join it without
 * waiting for bodies still running.
 */
#include "varnholt/desktop/thread_group.h"

namespace varnholt {

ThreadGroup::~ThreadGroup() { join_all(); }

void ThreadGroup::start(std::function<void()> body) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(_mutex);
    ended = take_ended();
    const std::uint64_t id = _next_id++;
    // Created under the lock, so even a body that returns at once cannot report its id before the
    // map holds it.
    _threads.emplace(id, std::thread([this, id, body = std::move(body)] {
                       body();
                       std::lock_guard lock(_mutex);
                       _ended.push_back(id);
                     }));
  }
  for (std::thread& thread : ended) thread.join();
}

void ThreadGroup::join_all() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_mutex);
    for (auto& [id, thread] : _threads) threads.push_back(std::move(thread));
    _threads.clear();
    _ended.clear();
  }
  // Joined without the lock, which a running thread still needs to report its end.
  for (std::thread& thread : threads) thread.join();
}

std::vector<std::thread> ThreadGroup::take_ended() {
  std::vector<std::thread> ended;
  for (const std::uint64_t id : _ended) {
    const auto found = _threads.find(id);
    // join_all took this thread before it reported its id.
    if (found == _threads.end()) continue;
    ended.push_back(std::move(found->second));
    _threads.erase(found);
  }
  _ended.clear();
  return ended;
}

}  // namespace varnholt
