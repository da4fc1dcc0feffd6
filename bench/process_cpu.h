#pragma once
// The process's CPU time, for benchmarks that set it against wall-clock time.

#include <ctime>

// CPU time of the whole process (all threads) so far, in seconds.
inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
