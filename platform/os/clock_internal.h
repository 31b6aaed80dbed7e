// Clock readings in nanoseconds and their timespec form, for the waits of
// platform/os (futex deadlines, timed locks); private to os.
//
// CLOCK_MONOTONIC is the clock of every deadline os takes (see futex.h).
// Nothing here fails, and every function may be called from any thread and
// from a signal handler.
#pragma once

#include <time.h>

#include <cstdint>

namespace zb::os::clock_internal {

// Nanoseconds of `clock` now.
inline int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// `ns` (not negative) in seconds and nanoseconds.
inline timespec ToTimespec(int64_t ns) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return ts;
}

}  // namespace zb::os::clock_internal
