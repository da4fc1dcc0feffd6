#pragma once
// A wait that a stop request of the current command ends at once.

#include <chrono>

namespace varnholt {

// Waits `duration`, or less when the current context's stop is requested meanwhile;
// true when it was.
bool wait_unless_stopped(std::chrono::nanoseconds duration);

}  // namespace varnholt
