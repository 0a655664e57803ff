// The CPU seconds of this process (user and system), for the engine-only
// benchmarks: the machine may be shared, and wall time would count the
// others' work.
#pragma once

#include <ctime>

inline double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
