#include "platform/os/local_time.h"

#include <atomic>
#include <climits>

#include "platform/os/fork.h"
#include "platform/os/local_time_internal.h"

namespace zb::os {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// What the last fork's parent knew of local time. Written only by the
// forking thread, read in the child (where that thread is the only one) and
// by later forks.
std::atomic<bool> g_noted{false};
std::atomic<long> g_offset{0};
std::atomic<int> g_isdst{0};
std::atomic<const char*> g_zone{nullptr};

}  // namespace

// In the parent, before fork: the C library's lock is held by nobody who
// waits for us, so a conversion here takes it for a moment at most. A forked
// child that forks again passes on what it inherited.
void NoteLocalTimeForFork() {
  if (ForkGeneration() != 0) return;
  const time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) return;
  g_offset.store(tm.tm_gmtoff, std::memory_order_relaxed);
  g_isdst.store(tm.tm_isdst, std::memory_order_relaxed);
  g_zone.store(tm.tm_zone, std::memory_order_relaxed);
  g_noted.store(true, std::memory_order_release);
}

namespace {

// Days since 1970-01-01 to the civil date (proleptic Gregorian), by eras of
// 400 years.
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `seconds` shifted by the noted offset, field by field, without the C
// library.
bool ConvertWithNotedOffset(int64_t seconds, struct tm* out) {
  const bool noted = g_noted.load(std::memory_order_acquire);
  const long offset = noted ? g_offset.load(std::memory_order_relaxed) : 0;
  const int64_t local = seconds + offset;
  int64_t days = local / kSecondsPerDay;
  int64_t rest = local % kSecondsPerDay;
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days, &year, &month, &day);
  if (year - 1900 > INT_MAX || year - 1900 < INT_MIN) return false;
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  struct tm tm = {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  // 1970-01-01 was a Thursday.
  tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  tm.tm_yday = kDaysBefore[month - 1] + day - 1 + (month > 2 && IsLeap(year) ? 1 : 0);
  tm.tm_isdst = noted ? g_isdst.load(std::memory_order_relaxed) : 0;
  tm.tm_gmtoff = offset;
  tm.tm_zone = noted ? g_zone.load(std::memory_order_relaxed) : "UTC";
  *out = tm;
  return true;
}

}  // namespace

void EnsureLocalTimeForkHandlers() {
  // The fork service notes the offset at every fork once it is registered.
  (void)ForkGeneration();
}

bool LocalTimeOf(int64_t seconds, struct tm* out) {
  EnsureLocalTimeForkHandlers();
  if (ForkGeneration() != 0) return ConvertWithNotedOffset(seconds, out);
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return false;
  *out = tm;
  return true;
}

}  // namespace zb::os
