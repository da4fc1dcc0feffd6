#pragma once
// How long a command goes on trying to reach a service that refuses its connections: a
// dead service (or a wrong address) is answered within a minute, not after every retry
// with waits of up to a minute. Shared by every client of one command, the download
// workers' included, so that one call that succeeds tells them all the service is there.

#include <chrono>
#include <mutex>
#include <optional>

namespace varnholt {

// The patience of sync, init-db and reauth, and the shorter one of `manage ping`, which
// only tests the connection.
inline constexpr std::chrono::seconds UNREACHABLE_PATIENCE{60};
inline constexpr std::chrono::seconds PING_UNREACHABLE_PATIENCE{5};

class Reachability {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Reachability(Clock::duration patience) : _patience(patience) {}
  Reachability(const Reachability&) = delete;
  Reachability& operator=(const Reachability&) = delete;

  // A call succeeded: the service can be reached.
  void reached();
  // No connection could be set up at `now`. Returns how much longer retrying may go on:
  // the patience less the time since the first such failure after the last success;
  // zero or less once it has run out.
  Clock::duration failed_to_connect(Clock::time_point now);

 private:
  const Clock::duration _patience;
  std::mutex _mutex;
  std::optional<Clock::time_point> _first_failure;
};

}  // namespace varnholt
