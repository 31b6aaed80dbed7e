// The thread-pool monitor: its schedule, its intervals from the store, one
// tick's work and the text helpers of the statistics lines.

#include <gtest/gtest.h>

#include <string>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "support/log_lines.h"
#include "support/zbd_log_fixture.h"

namespace {

// The tick is the greatest common divisor of the two intervals and the cycle their least common
// multiple. For 90 and 60, ticks of 30 meet both intervals, and at 180 the pattern starts again.
// Two zeros give 1 and 1, so neither number can be a zero divisor.
TEST(PoolMonitor, ScheduleIsGcdTickAndLcmCycle) {
  struct Case {
    uint32_t monitor, refresh;
    uint64_t tick, cycle;
  };
  const Case cases[] = {
      {600, 60, 60, 600},
      {90, 60, 30, 180},
      {7, 5, 1, 35},
      {0, 0, 1, 1},
      {4294967295u, 2, 1, 8589934590ull},  // cycle beyond 32 bits
  };
  for (const Case& c : cases) {
    const auto s = ZbThreadPoolMonitor::MakeSchedule(c.monitor, c.refresh);
    EXPECT_EQ(c.tick, s.tick) << c.monitor << "/" << c.refresh;
    EXPECT_EQ(c.cycle, s.cycle) << c.monitor << "/" << c.refresh;
  }
}

// Units of bytes step by 1024 and stop at PB, so 1ull << 60 stays 1024.00 PB. Times pick a smaller
// unit down to ns, below which the two decimals round to 0.00.
TEST(PoolMonitor, FormatBytesAndTime) {
  const std::pair<uint64_t, const char*> bytes[] = {
      {0, "0.00 B"},        {1023, "1023.00 B"},     {1536, "1.50 KB"},
      {1048576, "1.00 MB"}, {1ull << 50, "1.00 PB"}, {1ull << 60, "1024.00 PB"},
  };
  for (const auto& [n, text] : bytes) EXPECT_EQ(text, FormatBytes(n)) << n;
  const std::pair<double, const char*> times[] = {
      {0, "0.00 s"},      {2.5, "2.50 s"},    {0.0015, "1.50 ms"},
      {5e-10, "0.50 ns"}, {1e-12, "0.00 ns"}, {0.000002, "2.00 us"},
  };
  for (const auto& [s, text] : times) EXPECT_EQ(text, FormatTime(s)) << s;
}

class PoolMonitorStore : public zbtest::ZbdLogTest {};

TEST_F(PoolMonitorStore, IntervalsComeFromTheStoreAndZeroMeansTheDefault) {
  struct Case {
    int monitor, refresh;  // -1: not set
    uint32_t expectMonitor, expectRefresh;
  };
  const Case cases[] = {{-1, -1, 600, 60}, {90, 60, 90, 60}, {0, 0, 600, 60}, {5, -1, 5, 60}};
  for (const Case& c : cases) {
    ZBPlatformInfo store(0, 0);
    store.delRegKey("~Base");
    // With -1 nothing is written, while a 0 is written and must still give the default. Both
    // numbers are stored before the monitor is built and started.
    if (c.monitor >= 0) store.setNumber("Base", "ThreadPoolMonitorIntervalSeconds", c.monitor);
    if (c.refresh >= 0) store.setNumber("Base", "ThreadPoolRefreshIntervalSeconds", c.refresh);
    ZbThreadPoolMonitor monitor;
    ASSERT_EQ(0, monitor.Start());
    EXPECT_EQ(c.expectMonitor, monitor.monitorInterval());
    EXPECT_EQ(c.expectRefresh, monitor.refreshInterval());
    EXPECT_EQ(0, monitor.Stop());
  }
}

unsigned int Nothing(void*) { return 0; }

TEST_F(PoolMonitorStore, ATickWritesStatisticsBeforeTheRefresh) {
  ASSERT_EQ(1, store_.setNumber("Base", "ThreadPoolMonitorIntervalSeconds", 90));
  ASSERT_EQ(1, store_.setNumber("Base", "ThreadPoolRefreshIntervalSeconds", 60));
  ZbThreadPoolMonitor monitor;
  ASSERT_EQ(0, monitor.Start());
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Tick", 60, 0, 1, 0));
  registerThreadPool(&monitor, &pool);
  // A second entry for the same pool would log twice in each round, and the list of kinds below
  // would grow past four.
  registerThreadPool(&monitor, &pool);  // once only
  // The number is stored once, yet the rounds at 60 and at 180 must each log a refresh line.
  ASSERT_EQ(1, store_.setNumber("Zbd", "Tick_Timeout", 33));
  // Waiting for the work item before the tick keeps the tick from running beside it. A failed
  // ASSERT leaves just this lambda, not the test.
  auto round = [&](uint64_t elapsed) {
    pool.doWork(&Nothing, nullptr);
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    monitor.runTick(elapsed);
  };
  round(60);   // refresh only
  round(90);   // statistics only
  // 180 is a multiple of both 90 and 60, so this one tick does both jobs.
  round(180);  // both, statistics first
  std::vector<std::string> kinds;
  for (const std::string& line : LogLines()) {
    if (zbtest::Contains(line, "TPool [Tick]")) kinds.push_back("stats");
    if (zbtest::Contains(line, "Threadpool [Tick]. Default timeout")) kinds.push_back("refresh");
  }
  EXPECT_EQ((std::vector<std::string>{"refresh", "stats", "stats", "refresh"}), kinds);
  // The pool is declared after the monitor and so is destroyed first; the monitor must let go of
  // it before that.
  unregisterThreadPool(&monitor, &pool);
  monitor.Stop();
}

}  // namespace
