/*
 * Checks time stamps and intervals against fixed numbers: file time and Unix time conversion,
 * arithmetic, clearing and local text. File time counts 100-nanosecond ticks from 1601, which puts
 * the Unix epoch at 116444736000000000. The last test swaps the clock and sleep for fakes sharing
 * one tick count, so a sleep moves the time without waiting. The TZ variable and the two hooks are
 * process-wide, so the tests put them back.
 */
#include "platform/hxutils/hx_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace {

TEST(HxTimeTest, FileTimeRoundTrip) {
  const uint64_t values[] = {0x01D9A1B2C3D4E5F6ull, 116444736000000000ull, 1ull,
                             0x7FFFFFFFFFFFFFFFull};
  for (const uint64_t value : values) {
    HxFileTime record;
    record.dwLowDateTime = static_cast<uint32_t>(value);
    record.dwHighDateTime = static_cast<uint32_t>(value >> 32);
    const CTimeStamp stamp = CTimeStamp::FromFileTime(record);
    EXPECT_EQ(static_cast<uint64_t>(stamp.AsFileTime()), value);
    const HxFileTime back = stamp.AsFileTimeRecord();
    EXPECT_EQ(back.dwLowDateTime, record.dwLowDateTime);
    EXPECT_EQ(back.dwHighDateTime, record.dwHighDateTime);
  }
  EXPECT_EQ(CTimeStamp::FromUnixTime(0).AsFileTime(), 116444736000000000LL);
  EXPECT_EQ(CTimeStamp::FromUnixTime(1700000000).AsUnixTime(), 1700000000);
  // One tick before the epoch is second -1: the conversion rounds down, where plain integer
  // division would give 0.
  EXPECT_EQ(CTimeStamp::FromFileTime(116444736000000000LL - 1).AsUnixTime(), -1);
}

TEST(HxTimeTest, ArithmeticAndOrder) {
  const CTimeStamp now = CTimeStamp::FromUnixTime(1700000000);
  const CTimeStamp week_ago = now - CTimeInterval::FromSeconds(7 * 86400);
  EXPECT_TRUE(week_ago < now);
  EXPECT_TRUE(now > week_ago);
  EXPECT_EQ((now - week_ago).AsSeconds(), 7 * 86400);
  EXPECT_EQ((now - week_ago).AsMilliseconds(), 7LL * 86400 * 1000);
  EXPECT_EQ(week_ago + CTimeInterval::FromSeconds(7 * 86400), now);

  CTimeInterval total;
  total += CTimeInterval::FromMilliseconds(1500);
  // 1500 + 1600 ms make 3100 ms, so 3 whole seconds; rounding each part to seconds first would
  // give 2.
  total += CTimeInterval::FromMilliseconds(1600);
  EXPECT_EQ(total.AsSeconds(), 3);
  EXPECT_EQ(CTimeInterval::FromMilliseconds(10000).AsMilliseconds(), 10000);
  total.Clear();
  EXPECT_TRUE(total.IsClear());

  CTimeStamp stamp = now;
  EXPECT_FALSE(stamp.IsClear());
  stamp.Clear();
  EXPECT_TRUE(stamp.IsClear());
  EXPECT_EQ(stamp.AsLocalDateTimeString(), "");
}

TEST(HxTimeTest, LocalDateTimeString) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer getenv returned; afterwards `old` only tells
  // whether TZ was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(CTimeStamp::FromUnixTime(0).AsLocalDateTimeString(), "1970/01/01 00:00:00");
  EXPECT_EQ(CTimeStamp::FromUnixTime(1700000000).AsLocalDateTimeString(), "2023/11/14 22:13:20");
  // POSIX counts hours west of UTC as positive, so CET-1 is one hour ahead.
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(CTimeStamp::FromUnixTime(0).AsLocalDateTimeString(), "1970/01/01 01:00:00");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// A fake clock that the fake sleep moves forward.
std::atomic<int64_t> g_fake_now{0};
std::atomic<int64_t> g_slept_ms{0};
int64_t FakeClock() { return g_fake_now.load(); }
void FakeSleep(uint32_t ms) {
  g_slept_ms += ms;
  g_fake_now += static_cast<int64_t>(ms) * hx::kTicksPerMillisecond;
}

TEST(HxTimeTest, ReplaceableClockAndSleep) {
  g_fake_now = CTimeStamp::FromUnixTime(1000).AsFileTime();
  hx::SetClockForTesting(&FakeClock);
  hx::SetSleepForTesting(&FakeSleep);
  const CTimeStamp before = CTimeStamp::Now();
  EXPECT_EQ(before.AsUnixTime(), 1000);
  // Both forms must reach the fake: 20000 + 1000 ms show up as 21000 in the sleep count and on the
  // clock.
  HXSLEEP_InTeRnAl(20000, __FILE__, __LINE__);
  HXSLEEP(1000);
  EXPECT_EQ(g_slept_ms.load(), 21000);
  EXPECT_EQ((CTimeStamp::Now() - before).AsMilliseconds(), 21000);

  // Null brings back the real clock and sleep; the count staying at 21000 shows the fake is no
  // longer called.
  hx::SetClockForTesting(nullptr);
  hx::SetSleepForTesting(nullptr);
  const int64_t real = CTimeStamp::Now().AsUnixTime();
  const int64_t system = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::llabs(real - system), 5);
  HXSLEEP(1);  // the real sleep returns
  EXPECT_EQ(g_slept_ms.load(), 21000);
}

}  // namespace
