// CTimeStamp and CTimeInterval: points in time and spans of the utility library.
//
// A stamp is a 64-bit count of 100 ns units since 1601-01-01 UTC, the value
// of a Windows FILETIME, so the times of find records convert without loss;
// 0 is the clear stamp. An interval is a signed count of the same units.
// "Now" and sleeping go through a process-wide clock and sleep that tests
// may replace (hx::SetClockForTesting, hx::SetSleepForTesting); both setters
// are thread-safe, and passing null restores the real one.
#pragma once

#include <cstdint>
#include <string>

// The two halves of a FILETIME as a find record holds them.
struct HxFileTime {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

namespace hx {

// 100 ns units between 1601-01-01 and 1970-01-01 (UTC).
inline constexpr int64_t kUnixEpochAsFileTime = 116444736000000000LL;
inline constexpr int64_t kTicksPerMillisecond = 10000;
inline constexpr int64_t kTicksPerSecond = 10000000;

// Returns the current time as 100 ns units since 1601 (UTC).
using ClockFunction = int64_t (*)();
// Sleeps `milliseconds`.
using SleepFunction = void (*)(uint32_t milliseconds);

void SetClockForTesting(ClockFunction clock);
void SetSleepForTesting(SleepFunction sleep);

// The current time through the replaceable clock.
int64_t NowAsFileTime();
// Whole seconds since 1970 through the replaceable clock; without a test
// clock it reads the coarse real-time clock (a few ms old, a few ns to read),
// for hot paths that only need seconds.
int64_t NowUnixSecondsCoarse();
// Sleeps through the replaceable sleep.
void Sleep(uint32_t milliseconds);

}  // namespace hx

// Sleeps `milliseconds` through the replaceable sleep; `file` and `line` name
// the caller (kept for diagnostics, may be null/0).
void HXSLEEP_InTeRnAl(uint32_t milliseconds, const char* file = nullptr, int line = 0);
#define HXSLEEP(milliseconds) HXSLEEP_InTeRnAl((milliseconds), __FILE__, __LINE__)

class CTimeInterval {
 public:
  CTimeInterval() = default;
  static CTimeInterval FromTicks(int64_t ticks) { return CTimeInterval(ticks); }
  static CTimeInterval FromMilliseconds(int64_t ms) {
    return CTimeInterval(ms * hx::kTicksPerMillisecond);
  }
  static CTimeInterval FromSeconds(int64_t seconds) {
    return CTimeInterval(seconds * hx::kTicksPerSecond);
  }

  int64_t AsTicks() const { return ticks_; }
  // Whole units, rounded toward zero.
  int64_t AsMilliseconds() const { return ticks_ / hx::kTicksPerMillisecond; }
  int64_t AsSeconds() const { return ticks_ / hx::kTicksPerSecond; }
  bool IsClear() const { return ticks_ == 0; }
  void Clear() { ticks_ = 0; }

  CTimeInterval& operator+=(const CTimeInterval& other) {
    ticks_ += other.ticks_;
    return *this;
  }
  CTimeInterval& operator-=(const CTimeInterval& other) {
    ticks_ -= other.ticks_;
    return *this;
  }
  friend CTimeInterval operator+(CTimeInterval a, const CTimeInterval& b) { return a += b; }
  friend CTimeInterval operator-(CTimeInterval a, const CTimeInterval& b) { return a -= b; }
  friend auto operator<=>(const CTimeInterval&, const CTimeInterval&) = default;

 private:
  explicit CTimeInterval(int64_t ticks) : ticks_(ticks) {}
  int64_t ticks_ = 0;
};

class CTimeStamp {
 public:
  CTimeStamp() = default;  // clear
  static CTimeStamp Now() { return CTimeStamp(hx::NowAsFileTime()); }
  static CTimeStamp FromFileTime(const HxFileTime& file_time) {
    return CTimeStamp(static_cast<int64_t>((static_cast<uint64_t>(file_time.dwHighDateTime) << 32) |
                                           file_time.dwLowDateTime));
  }
  static CTimeStamp FromFileTime(int64_t file_time) { return CTimeStamp(file_time); }
  // Seconds since 1970-01-01 UTC.
  static CTimeStamp FromUnixTime(int64_t seconds) {
    return CTimeStamp(hx::kUnixEpochAsFileTime + seconds * hx::kTicksPerSecond);
  }

  int64_t AsFileTime() const { return ticks_; }
  HxFileTime AsFileTimeRecord() const {
    HxFileTime record;
    record.dwLowDateTime = static_cast<uint32_t>(static_cast<uint64_t>(ticks_) & 0xFFFFFFFFu);
    record.dwHighDateTime = static_cast<uint32_t>(static_cast<uint64_t>(ticks_) >> 32);
    return record;
  }
  // Whole seconds since 1970-01-01 UTC, rounded toward minus infinity.
  int64_t AsUnixTime() const;
  // "YYYY/MM/DD HH:MM:SS" in the machine's local time; "" for a clear stamp.
  std::string AsLocalDateTimeString() const;

  bool IsClear() const { return ticks_ == 0; }
  void Clear() { ticks_ = 0; }

  CTimeStamp& operator+=(const CTimeInterval& interval) {
    ticks_ += interval.AsTicks();
    return *this;
  }
  CTimeStamp& operator-=(const CTimeInterval& interval) {
    ticks_ -= interval.AsTicks();
    return *this;
  }
  friend CTimeStamp operator+(CTimeStamp a, const CTimeInterval& b) { return a += b; }
  friend CTimeStamp operator-(CTimeStamp a, const CTimeInterval& b) { return a -= b; }
  friend CTimeInterval operator-(const CTimeStamp& a, const CTimeStamp& b) {
    return CTimeInterval::FromTicks(a.ticks_ - b.ticks_);
  }
  friend auto operator<=>(const CTimeStamp&, const CTimeStamp&) = default;

 private:
  explicit CTimeStamp(int64_t ticks) : ticks_(ticks) {}
  int64_t ticks_ = 0;
};
