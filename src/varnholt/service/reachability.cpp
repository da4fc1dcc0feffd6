/*
 * Times an outage from its first failed connection; later failures leave that start alone, and a
 * success clears it.
 */
#include "varnholt/service/reachability.h"

namespace varnholt {

void Reachability::reached() {
  const std::lock_guard lock(_mutex);
  _first_failure.reset();
}

Reachability::Clock::duration Reachability::failed_to_connect(Clock::time_point now) {
  const std::lock_guard lock(_mutex);
  if (!_first_failure) _first_failure = now;
  return _patience - (now - *_first_failure);
}

}  // namespace varnholt
