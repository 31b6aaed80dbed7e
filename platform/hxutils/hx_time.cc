/*
 * Reads the time and sleeps through two process-wide function pointers, and turns stamps into Unix
 * seconds and local text. The pointers start at the real functions and are atomic, so one can be
 * swapped while other threads call through it.
 */
#include "platform/hxutils/hx_time.h"

#include <time.h>

#include <atomic>
#include <cerrno>

namespace hx {
namespace {

int64_t RealClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return kUnixEpochAsFileTime + static_cast<int64_t>(now.tv_sec) * kTicksPerSecond +
         now.tv_nsec / 100;
}

void RealSleep(uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a nanosecond part of a full second or
  // more.
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal cuts nanosleep short; sleep what is left.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::atomic<ClockFunction> g_clock{&RealClock};
std::atomic<SleepFunction> g_sleep{&RealSleep};

}  // namespace

void SetClockForTesting(ClockFunction clock) { g_clock.store(clock ? clock : &RealClock); }
void SetSleepForTesting(SleepFunction sleep) { g_sleep.store(sleep ? sleep : &RealSleep); }

int64_t NowAsFileTime() { return g_clock.load()(); }

int64_t NowUnixSecondsCoarse() {
  const ClockFunction clock = g_clock.load(std::memory_order_relaxed);
  // A replaced clock must answer here too, so the coarse clock is read only while RealClock is
  // installed.
  if (clock != &RealClock) {
    const int64_t since = clock() - kUnixEpochAsFileTime;
    // Division rounds toward zero, so times before 1970 need the correction: -1 tick gives -1, not
    // 0.
    return since / kTicksPerSecond - (since % kTicksPerSecond < 0 ? 1 : 0);
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec);
}
void Sleep(uint32_t milliseconds) { g_sleep.load()(milliseconds); }

}  // namespace hx

void HXSLEEP_InTeRnAl(uint32_t milliseconds, const char* /*file*/, int /*line*/) {
  hx::Sleep(milliseconds);
}

int64_t CTimeStamp::AsUnixTime() const {
  const int64_t since = ticks_ - hx::kUnixEpochAsFileTime;
  int64_t seconds = since / hx::kTicksPerSecond;
  // For example, -15000000 ticks divide to -1 with a remainder, giving -2.
  if (since % hx::kTicksPerSecond < 0) --seconds;
  return seconds;
}

std::string CTimeStamp::AsLocalDateTimeString() const {
  if (IsClear()) return std::string();
  const time_t seconds = static_cast<time_t>(AsUnixTime());
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::string();
  char text[64];
  const size_t n = strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}
