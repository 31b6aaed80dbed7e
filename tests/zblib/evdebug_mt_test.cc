// The log handle on many threads: per-thread instances, concurrent lines,
// refreshes, prefixes and initialisations.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hxutils/hx_logger.h"
#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

using zbtest::ReadFile;

// Atomic because the changer thread of the refresh test advances it while the clock may be read on
// other threads. It outlives a single test, so SetUp sets it again.
std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }

// Restarts one character after each hit, so overlapping matches count too: "aa" is found twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EvDebugThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Unix second 1700000000 expressed in ticks since the FILETIME epoch. The int64_t makes the
    // product 64-bit; the seconds alone are already near the limit of a 32-bit int.
    g_now = hx::kUnixEpochAsFileTime + int64_t{1700000000} * hx::kTicksPerSecond;
    hx::SetClockForTesting(&FakeClock);
    env_.SetEnv("SOLMIRA_LOG_ROOT", env_.Path("machine"));
    // Log() reads its files from this same directory, so the setting must be in place before a
    // test initialises a handle.
    ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("EventManager", "dEVLOGDIR", env_.dir().c_str()));
  }
  void TearDown() override {
    // Runs while env_ still exists, since the fixture's members are destroyed only after TearDown.
    EvDebug::CleanupFileHandleList();
    hx::SetClockForTesting(nullptr);
  }
  std::string Log(const char* name) const {
    return ReadFile(env_.Path(std::string(name) + ".log"));
  }

  zbtest::TestEnv env_;
};

TEST_F(EvDebugThreadsTest, PushedInstanceCountsOnItsThreadOnly) {
  // Three targets tell the routes apart: b writes to zbcl, c to EvMgrS and the default instance to
  // zbd.
  EvDebugFileInstance b;
  ASSERT_TRUE(EvDebug(&b).initialize(&b, EvDebug::getLogId("zbcl"), 0, false, ""));
  {
    // The default log is not initialised yet: a pushed instance is not consulted.
    ThLvlEvDebugFileInstance scope(&b);
    EvDebug().Error("T::f", "dropped while the default log is off");
  }
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  EvDebugFileInstance c;
  ASSERT_TRUE(EvDebug(&c).initialize(&c, EvDebug::getLogId("EvMgrS"), 0, false, ""));

  // Used twice by the same two threads. The first meeting guarantees that the scope is already
  // pushed when the other thread writes; the second keeps it alive until that line is out. Without
  // them the scope could be gone before the other thread ran, and the test would show nothing
  // about isolation.
  std::barrier meet(2);
  std::thread withScope([&] {
    ThLvlEvDebugFileInstance scope(&b);
    meet.arrive_and_wait();  // both threads write while the scope lives
    EvDebug().Error("T::f", "thread with scope");
    EvDebug(&c).Error("T::f", "own instance wins over the scope");
    {
      // Pushes c on top of b for this block only. Leaving the block must bring b back, which the
      // line "outer scope again" shows by arriving in zbcl.
      ThLvlEvDebugFileInstance inner(&c);
      EvDebug().Error("T::f", "innermost scope");
      ThLvlEvDebugFileInstance none(nullptr);
      EvDebug().Error("T::f", "null scope changes nothing");
    }
    EvDebug().Error("T::f", "outer scope again");
    meet.arrive_and_wait();
  });
  std::thread without([&] {
    meet.arrive_and_wait();
    EvDebug().Error("T::f", "thread without scope");
    meet.arrive_and_wait();
  });
  withScope.join();
  without.join();
  EvDebug().Error("T::f", "after every scope");
  EXPECT_EQ(EvDebug().RefreshInstance(), EvDebug(nullptr).RefreshInstance());

  const std::string zbd = Log("zbd");
  const std::string zbcl = Log("zbcl");
  const std::string evmgr = Log("EvMgrS");
  // The three logs are joined so that the dropped line is looked for in every possible target at
  // once.
  EXPECT_EQ(0u, CountOf(zbd + zbcl + evmgr, "while the default log is off"));
  // The leading space and the closing newline pin the whole message, so a longer text that merely
  // contains these words does not count.
  EXPECT_EQ(1u, CountOf(zbcl, " T::f thread with scope\n"));
  EXPECT_EQ(1u, CountOf(zbd, " T::f thread without scope\n"));
  EXPECT_EQ(1u, CountOf(evmgr, " T::f own instance wins over the scope\n"));
  EXPECT_EQ(1u, CountOf(evmgr, " T::f innermost scope\n"));
  EXPECT_EQ(1u, CountOf(evmgr, " T::f null scope changes nothing\n"));
  EXPECT_EQ(1u, CountOf(zbcl, " T::f outer scope again\n"));
  EXPECT_EQ(1u, CountOf(zbd, " T::f after every scope\n"));
}

TEST_F(EvDebugThreadsTest, LinesOfManyThreadsAcrossRefreshes) {
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, ""));
  EvDebug().setPrefixMessage("[p-one]");
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  std::atomic<bool> done{false};
  // The store's level and the instance's prefix change while lines go out;
  // the clock passes the refresh period again and again.
  std::thread changer([&] {
    int i = 0;
    // Runs until the writers have been joined, so settings keep changing for as long as lines are
    // being written.
    while (!done.load()) {
      // Cycles through levels 1, 2 and 3. All stay below 9, so the level nine lines must be
      // missing whichever level a writer happens to see.
      ZBPlatformInfo(0, 0).setNumber("EventManager", "zbd_DEBUGLEVEL", 1 + (i % 3));
      EvDebug().setPrefixMessage(i % 2 == 0 ? "[p-two]" : "[p-one]");
      g_now += 31 * hx::kTicksPerSecond;
      ++i;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // A handle per thread, but without an instance of its own, so the writers all go through the
      // shared default instance whose prefix is being changed.
      EvDebug ev;
      for (int i = 0; i < kLines; ++i) {
        ev.Error("W::f", "writer %d line %d", t, i);
        ev.DebugLvl("W::f", 9, "never at level nine %d", i);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  done = true;
  changer.join();

  const std::string log = Log("zbd");
  EXPECT_EQ(0u, CountOf(log, "never at level nine"));
  size_t lines = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // Skips whatever else the log holds, so that only the writers' lines enter the total.
    if (line.find(" W::f ") == std::string::npos) continue;
    ++lines;
    // A prefix is always one whole text, never a torn one.
    const bool one = line.find(" W::f [p-one] writer ") != std::string::npos;
    const bool two = line.find(" W::f [p-two] writer ") != std::string::npos;
    // Exactly one prefix must match. Neither matching means a torn or missing prefix; both
    // matching means two lines ran together.
    EXPECT_TRUE(one != two) << line;
  }
  // 8 threads with 1500 lines give 12000. A lost line, or two lines merged into one, lowers the
  // count.
  EXPECT_EQ(size_t{kThreads} * kLines, lines);
}

TEST_F(EvDebugThreadsTest, ConcurrentInitialisationsMakeOneLogger) {
  EvDebugFileInstance shared;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  std::barrier start(kThreads);
  // Sized before the threads start and never grown, so the references to own[t] stay valid and
  // each thread works on its own element.
  std::vector<EvDebugFileInstance> own(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // All eight threads compete for this one instance, and the calls that find it already
      // initialised must report success as well.
      if (EvDebug(&shared).initialize(&shared, EvDebug::getLogId("zbd"), 0, false, "")) ++succeeded;
      // Instances of the same file share the first one's logger.
      if (EvDebug(&own[t]).initialize(&own[t], EvDebug::getLogId("zbd"), 0, false, "")) ++succeeded;
      EvDebug(&own[t]).Error("C::f", "from thread %d", t);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Two successful calls per thread, 16 in all.
  EXPECT_EQ(2 * kThreads, succeeded.load());
  std::set<CHxLogger*> loggers{shared.logger.load()};
  for (const EvDebugFileInstance& instance : own) loggers.insert(instance.logger.load());
  // The set drops equal pointers, so a size of one means that shared and the eight own instances
  // hold the same logger.
  EXPECT_EQ(1u, loggers.size());
  EXPECT_EQ(size_t{kThreads}, CountOf(Log("zbd"), " C::f from thread "));
}

TEST_F(EvDebugThreadsTest, ReportsReadTheIdentityWhileInitialisationsRewriteIt) {
  ASSERT_EQ(1, ZBPlatformInfo(0, 0).setString("RoraZuzor", "sTSHOSTNAME", "ts-host"));
  // The reports go to standard error, where the sanitizer's findings go too.
  constexpr int kRounds = 40;
  // Releases the two loops together, so that the identity is read while it is being rewritten.
  std::barrier start(2);
  std::thread initialiser([&] {
    start.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      // Every initialisation re-reads the identity texts, also one that
      // shares an existing logger.
      EvDebugFileInstance instance;
      EvDebug(&instance).initialize(&instance, EvDebug::getLogId("zbd"), 0, false, "");
    }
  });
  std::thread reporter([&] {
    start.arrive_and_wait();
    // No logger of its own: the report builds a logger from the identity.
    EvDebugFileInstance none;
    for (int i = 0; i < kRounds; ++i) EvDebug(&none).ReportToSysLog("identity report");
  });
  initialiser.join();
  reporter.join();
  // Read only after both joins, when no thread can still be writing the text.
  EXPECT_EQ("ts-host", EvDebug::sTSHostName);
}

}  // namespace
