/*
 * Sleeps on a local condition variable that nobody notifies, tied to the current command's stop
 * token.
 */
#include "varnholt/common/interruptible_wait.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "varnholt/common/command_context.h"

namespace varnholt {

bool wait_unless_stopped(std::chrono::nanoseconds duration) {
  const std::stop_token stop = current_context().stop;
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate never holds, so a spurious wake-up resumes waiting until the time is up or a
  // stop is requested.
  wake.wait_for(lock, stop, duration, [] { return false; });
  return stop.stop_requested();
}

}  // namespace varnholt
