// The periodic task manager on a stepped clock: schedule, failures and
// throws, settings in the store, a persistent schedule across processes, and
// task libraries (good, missing entry, throwing, missing file).
//
// The manager's one-second sleep is replaced by a gate: each step lets one
// pass through and moves the clock on by a second, so pass k runs at t0 + k.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/hxutils/hx_time.h"
#include "platform/os/settings.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbperiodictaskmgr.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool.h"
#include "support/test_env.h"
#include "support/zbd_log_fixture.h"

namespace {

const std::string kTaskFolder = std::string(TEST_BINARY_DIR) + "/fixtures/periodictask";
constexpr int64_t kT0 = 1'700'000'000;

// --- The stepped clock ---------------------------------------------------------------

std::mutex g_m;
std::condition_variable g_cv;
int64_t g_now = kT0;
int g_allowed = 0, g_passes = 0;
bool g_blocked = false, g_free = false;
// When set, a pass ends only once every callback it queued has run, so that
// each pass sees the effects of the one before.
ZbThreadPool* g_idlePool = nullptr;

bool PoolIdle(ZbThreadPool* pool) {
  return pool->getTotalWorkerListCount() == 0 && pool->getCurrentBusyThreadCount() == 0;
}

int64_t SteppedClock() {
  std::lock_guard<std::mutex> lock(g_m);
  return g_now;
}

void SteppedSleep(uint32_t ms) {
  if (ms != 1000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  std::unique_lock<std::mutex> lock(g_m);
  if (ZbThreadPool* pool = g_idlePool) {
    lock.unlock();
    while (!PoolIdle(pool)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    lock.lock();
  }
  g_blocked = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_free || g_allowed > g_passes; });
  g_blocked = false;
  if (!g_free) {
    ++g_passes;
    ++g_now;
  }
}

void ResetClock(int64_t now) {
  std::lock_guard<std::mutex> lock(g_m);
  g_now = now;
  g_allowed = g_passes = 0;
  g_blocked = g_free = false;
  g_idlePool = nullptr;
}

// Lets `n` passes run, then waits until the manager sleeps again and every
// callback it queued has run.
void Step(ZbThreadPool& pool, int n = 1, bool waitForPool = true) {
  {
    std::unique_lock<std::mutex> lock(g_m);
    g_allowed += n;
    g_cv.notify_all();
    ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(120),
                              [] { return g_passes == g_allowed && g_blocked; }));
  }
  if (waitForPool) {
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  }
}

void Release() {
  std::lock_guard<std::mutex> lock(g_m);
  g_free = true;
  g_cv.notify_all();
}

// --- Tasks ------------------------------------------------------------------------------

struct Counters {
  std::atomic<int> c[3]{};  // OnStart, OnTimer, OnStop
  std::atomic<int> timerResult{0};
  int starts() const { return c[0].load(); }
  int timers() const { return c[1].load(); }
  int stops() const { return c[2].load(); }
};

Counters* Of(ZbPeriodicTaskStatus* task) { return static_cast<Counters*>(*task->refUserData()); }
int CountStart(ZbPeriodicTaskStatus* t) { return ++Of(t)->c[0], 0; }
int CountTimer(ZbPeriodicTaskStatus* t) { return ++Of(t)->c[1], Of(t)->timerResult.load(); }
int CountStop(ZbPeriodicTaskStatus* t) { return ++Of(t)->c[2], 0; }
int ThrowTimer(ZbPeriodicTaskStatus* t) {
  ++Of(t)->c[1];
  throw "timer broke";
}

ZbPeriodicTaskItem Row(const char* name, int frequency, Counters* counters, bool persistent = false,
                       ZbPeriodicTaskEntry timer = &CountTimer) {
  return {name,    true,    true,    persistent,  frequency, 0,          nullptr,
          nullptr, nullptr, nullptr, &CountStart, timer,     &CountStop, counters};
}

ZbPeriodicTaskItem LibraryRow(const char* name, const char* library, const char* start,
                              const char* timer, const char* stop, Counters* counters) {
  return {name,  true,  true, false,   10,      0,       library,
          start, timer, stop, nullptr, nullptr, nullptr, counters};
}

const ZbPeriodicTaskItem kEnd{};

class Periodic : public zbtest::ZbdLogTest {
 protected:
  Periodic() : ZbdLogTest(20) {}
  void SetUp() override {
    ZbdLogTest::SetUp();
    ResetClock(kT0);
    hx::SetSleepForTesting(&SteppedSleep);
    ZbPeriodicTaskMgr::SetClockForTesting(&SteppedClock);
    ASSERT_TRUE(pool_.initThreadPool("Tasks", 60, 0, 4, 0));
  }
  void TearDown() override {
    Release();
    g_idlePool = nullptr;
    ZbPeriodicTaskMgr::SetClockForTesting(nullptr);
    hx::SetSleepForTesting(nullptr);
    ZbdLogTest::TearDown();
  }
  // Starts `mgr` and waits for its first pass and the OnStarts it queued.
  // The pool is held meanwhile, so the pass at t0 finds the OnStarts still
  // queued whatever the machine's load.
  void Start(ZbPeriodicTaskMgr& mgr) {
    std::atomic<bool> hold{true};
    auto blocker = +[](void* flag) -> unsigned int {
      while (static_cast<std::atomic<bool>*>(flag)->load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return 0;
    };
    for (unsigned i = 0; i < pool_.getMaxCount(); ++i) pool_.doWork(blocker, &hold);
    ASSERT_TRUE(mgr.StartPeriodicTasks());
    Step(pool_, 0, false);
    hold = false;
    ASSERT_TRUE(pool_.waitForAllThreads(true, false, false, 60));
    g_idlePool = &pool_;
  }
  void Stop(ZbPeriodicTaskMgr& mgr) {
    Release();
    mgr.StopPeriodicTasks();
    ASSERT_TRUE(pool_.waitForAllThreads(true, false, false, 60));
  }
  std::string Setting(const std::string& name) {
    std::string text;
    store_.getString("PeriodicTasks\\Mgr", name.c_str(), &text);
    return text;
  }
  void SetSetting(const std::string& name, const std::string& text) {
    ASSERT_EQ(1, store_.setString("PeriodicTasks\\Mgr", name.c_str(), text.c_str()));
  }

  ZbThreadPool pool_;
};

// --- Schedule ---------------------------------------------------------------------------

TEST_F(Periodic, StartThenEveryFrequencySecondsThenStop) {
  Counters c;
  const ZbPeriodicTaskItem table[] = {Row("Tick", 10, &c), kEnd};
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  ASSERT_EQ(1u, mgr.taskCount());
  Start(mgr);
  EXPECT_EQ(1, c.starts());
  EXPECT_EQ(0, c.timers());
  Step(pool_);  // the first pass after OnStart
  EXPECT_EQ(1, c.timers());
  Step(pool_, 9);
  EXPECT_EQ(1, c.timers());
  Step(pool_);
  EXPECT_EQ(2, c.timers());
  EXPECT_EQ("", Setting("Tick_frequency")) << "no value: the default, nothing written";
  Stop(mgr);
  EXPECT_EQ(1, c.stops());
  EXPECT_EQ(1, Count("[Mgr] Main Thread Exiting"));
  EXPECT_FALSE(mgr.StartPeriodicTasks()) << "a stopped manager does not start again";
}

TEST_F(Periodic, ALongRunningTimerIsSkippedNotStacked) {
  Counters c;
  static std::atomic<bool> hold{false};
  hold = true;
  const ZbPeriodicTaskItem table[] = {
      Row(
          "Slow", 2, &c, false,
          +[](ZbPeriodicTaskStatus* t) {
            ++Of(t)->c[1];
            while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 0;
          }),
      kEnd};
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  Start(mgr);
  g_idlePool = nullptr;
  // Passes run while the timer is held, so no waiting for the pool here.
  auto passes = [&](int n) {
    std::unique_lock<std::mutex> lock(g_m);
    g_allowed += n;
    g_cv.notify_all();
    g_cv.wait_for(lock, std::chrono::seconds(60),
                  [] { return g_passes == g_allowed && g_blocked; });
  };
  passes(1);
  for (int i = 0; i < 60000 && c.timers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  passes(5);
  EXPECT_EQ(1, c.timers());
  EXPECT_GE(Count("[Mgr][Slow] still running. Skipping this turn."), 3);
  hold = false;
  ASSERT_TRUE(pool_.waitForAllThreads(true, false, false, 60));
  g_idlePool = &pool_;
  Step(pool_);
  EXPECT_EQ(2, c.timers());
  Stop(mgr);
}

TEST_F(Periodic, FailingOrThrowingEntriesDisableTheTaskUntilTheStoreSwitchesItOn) {
  Counters failing, throwing;
  failing.timerResult = 1;
  const ZbPeriodicTaskItem table[] = {Row("Fail", 1, &failing),
                                      Row("Throw", 1, &throwing, false, &ThrowTimer), kEnd};
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  Start(mgr);
  Step(pool_);
  EXPECT_EQ(1, failing.timers());
  EXPECT_EQ(1, failing.stops()) << "OnStop runs at once on the same worker";
  EXPECT_EQ(1, throwing.timers());
  EXPECT_EQ(1, throwing.stops());
  EXPECT_EQ(1, Count("[Mgr] [Throw] OnTimer threw: timer broke. Disabling task"));
  Step(pool_, 5);
  EXPECT_EQ(1, failing.timers());
  EXPECT_EQ(1, throwing.timers());
  // Switched on again (unmarked): OnStart, then the timer runs again.
  failing.timerResult = 0;
  SetSetting("Fail_enable", "1");
  SetSetting("Throw_enable", "1");
  Step(pool_, 30);
  EXPECT_EQ(2, failing.starts());
  EXPECT_EQ(2, throwing.starts());
  EXPECT_GE(failing.timers(), 2);
  EXPECT_EQ(2, throwing.timers()) << "its running flag was cleared by the throw";
  EXPECT_EQ("*1", Setting("Fail_enable"));
  Stop(mgr);
}

// A job numbered 0 would read as refused: the manager would free the task's
// reference while the job still holds it, and queue the task again.
TEST_F(Periodic, CallbacksQueuedAcrossTheWrapOfThePoolsJobNumbersRunOnce) {
  Counters c;
  const ZbPeriodicTaskItem table[] = {Row("Wrap", 1, &c), kEnd};
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  // Start hands in one blocker per worker first: OnStart is the first job
  // past 0xFFFFFFFF, and it waits queued while the manager goes on.
  pool_.setJobCounterForTesting(0xFFFFFFFFu - pool_.getMaxCount());
  Start(mgr);
  EXPECT_EQ(1, c.starts());
  EXPECT_EQ(int64_t{1}, pool_.getServiceIdCount());
  Step(pool_, 3);
  EXPECT_EQ(1, c.starts()) << "queued once";
  EXPECT_EQ(3, c.timers());
  Stop(mgr);
  EXPECT_EQ(1, c.stops());
}

TEST_F(Periodic, ACopyRunsTheSameTasksOnItsOwnThread) {
  Counters c;
  const ZbPeriodicTaskItem table[] = {Row("Tick", 10, &c), kEnd};
  auto original = std::make_unique<ZbPeriodicTaskMgr>("Mgr", &pool_, table);
  ZbPeriodicTaskMgr copy(*original);
  EXPECT_EQ("Mgr", copy.getMgrName());
  EXPECT_EQ(1u, copy.taskCount());
  EXPECT_FALSE(copy.isQuitFlagOn());
  original.reset();  // stops only itself; the tasks live on in the copy
  EXPECT_FALSE(copy.isQuitFlagOn());
  Start(copy);
  EXPECT_EQ(1, c.starts());
  Step(pool_);
  EXPECT_EQ(1, c.timers());
  Stop(copy);
  EXPECT_EQ(1, c.stops());
  EXPECT_EQ(1, Count("Adding task [Mgr][Tick]")) << "nothing loaded twice";
}

// --- Settings -----------------------------------------------------------------------------

TEST_F(Periodic, SettingsAreAppliedAndMarked) {
  Counters a, b;
  SetSetting("A_frequency", "300");  // new: applied and marked
  SetSetting("B_enable", "*0");      // marked: still applied on the first read
  const ZbPeriodicTaskItem table[] = {Row("A", 5, &a), Row("B", 5, &b), kEnd};
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  Start(mgr);
  EXPECT_EQ("*300", Setting("A_frequency"));
  EXPECT_EQ(1, Count("Setting frequency for [Mgr][A] to 300 secs"));
  EXPECT_EQ(0, b.starts());
  Step(pool_);
  EXPECT_EQ(1, a.timers());
  Step(pool_, 10);
  EXPECT_EQ(1, a.timers()) << "300 s, not the default 5";

  // An administrator's unmarked values are taken at the next read, 30 s on.
  SetSetting("A_frequency", "2");
  SetSetting("A_enable", "0");
  SetSetting("B_enable", "1");
  Step(pool_, 30);
  EXPECT_EQ("*2", Setting("A_frequency"));
  EXPECT_EQ("*0", Setting("A_enable"));
  EXPECT_EQ("*1", Setting("B_enable"));
  EXPECT_EQ(1, a.stops()) << "switched off while started: OnStop";
  EXPECT_EQ(1, b.starts());
  EXPECT_EQ(1, Count("Setting state of [Mgr][A] to disabled"));
  Stop(mgr);
  EXPECT_EQ(1, a.stops()) << "a disabled task gets no second OnStop";
  EXPECT_EQ(1, b.stops());
}

// Each phase runs in a new start of the test program on the parent's store.
TEST_F(Periodic, PersistentScheduleSurvivesANewProcess) {
  constexpr char kStore[] = "ZBTEST_PERIODIC_STORE";
  constexpr char kPhase[] = "ZBTEST_PERIODIC_PHASE";
  if (zbtest::IsRerun()) {
    env_.SetEnv("SOLMIRA_REGISTRY", std::getenv(kStore));
    zb::os::NoteEnvironmentChanged();
    Counters c;
    const ZbPeriodicTaskItem table[] = {Row("Keep", 3600, &c, true), kEnd};
    ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
    if (std::string(std::getenv(kPhase)) == "1") {
      // The task runs once at t0 + 1 and stores that time.
      Start(mgr);
      Step(pool_);
      EXPECT_EQ(1, c.timers());
    } else {
      // Started 50 s later: the next run is due at t0 + 3601.
      ResetClock(kT0 + 51);
      Start(mgr);
      Step(pool_, 3549);  // now t0 + 3600
      EXPECT_EQ(0, c.timers());
      Step(pool_);
      EXPECT_EQ(1, c.timers());
    }
    Stop(mgr);
    return;
  }
  ASSERT_EQ(0, zbtest::RerunCurrentTest({{kStore, env_.registry()}, {kPhase, "1"}}));
  EXPECT_EQ(std::to_string(kT0 + 1), Setting("Keep_lastRunTime"));
  ASSERT_EQ(0, zbtest::RerunCurrentTest({{kStore, env_.registry()}, {kPhase, "2"}}));
  EXPECT_EQ(std::to_string(kT0 + 3601), Setting("Keep_lastRunTime"));
}

// --- Tables and task libraries -----------------------------------------------------------

TEST_F(Periodic, TaskLibrariesLoadOnlyWhenWholeAndFromTheHomeFolder) {
  ASSERT_EQ(1, store_.setString("Base", "dBASEHOME", kTaskFolder.c_str()));
  Counters good, partial, throwing, missing, outside;
  const ZbPeriodicTaskItem table[] = {
      LibraryRow("Good", "zbtask_good", "TaskStart", "TaskTimer", "TaskStop", &good),
      LibraryRow("Partial", "zbtask_partial", "TaskStart", "TaskTimer", nullptr, &partial),
      LibraryRow("Throwing", "zbtask_throwing.dll", nullptr, "TaskTimer", nullptr, &throwing),
      LibraryRow("Missing", "zbtask_nowhere", nullptr, "TaskTimer", nullptr, &missing),
      LibraryRow("NoTimer", "zbtask_good", "TaskStart", nullptr, nullptr, &missing),
      LibraryRow("Outside", "../periodictask/zbtask_good", nullptr, "TaskTimer", nullptr, &outside),
      Row("NoEntry", 1, &missing, false, nullptr),
      kEnd};
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  EXPECT_EQ(2u, mgr.taskCount());
  EXPECT_EQ(1, Count("[Mgr][Partial] Failed to get entry point [TaskStart] in library [" +
                     kTaskFolder + "/libzbtask_partial.so]"));
  EXPECT_EQ(1, Count("[Mgr][Missing] library [" + kTaskFolder +
                     "/libzbtask_nowhere.so] not found. Skipping task"));
  EXPECT_EQ(1, Count("Not adding task [Mgr][NoTimer] as OnTimer function is NULL. Dll "
                     "[zbtask_good]"));
  EXPECT_EQ(1, Count("Not loading task [Mgr] [Outside]"));
  EXPECT_EQ(1, Count("Not adding task [Mgr][NoEntry] as OnTimer function is NULL"));
  // A task with a library path reports the unload when it goes, loaded or not.
  EXPECT_EQ(1, Count("[Mgr][Missing] Successfully unloaded library [" + kTaskFolder +
                     "/libzbtask_nowhere.so]."));
  EXPECT_EQ(1, Count("[Mgr][Partial] Successfully unloaded library [" + kTaskFolder +
                     "/libzbtask_partial.so]."));
  EXPECT_EQ(0, Count("[Mgr][Outside] Successfully unloaded library"));
  EXPECT_EQ(0, Count("[Mgr][NoEntry] Successfully unloaded library"));
  Start(mgr);
  Step(pool_);
  EXPECT_EQ(1, good.starts());
  EXPECT_EQ(1, good.timers());
  EXPECT_EQ(1, throwing.timers());
  EXPECT_EQ(1, Count("[Mgr] [Throwing] OnTimer threw: task library failed. Disabling task"));
  Stop(mgr);
  EXPECT_EQ(1, good.stops());
}

TEST_F(Periodic, EmptyTablesAndScaleComputeNodes) {
  ZbPeriodicTaskMgr none("None", &pool_, nullptr);
  EXPECT_EQ(0u, none.taskCount());
  EXPECT_EQ(1, Count("Task list is NULL for manager [None].  Cannot continue"));
  ZbPeriodicTaskMgr empty("Empty", &pool_, &kEnd);
  Start(empty);
  EXPECT_EQ(1, Count("Starting periodic task mgr [Empty] with 0 tasks"));
  Stop(empty);

  ASSERT_EQ(1, store_.setString(nullptr, "sComputeID", "node7"));
  Counters c;
  ZbPeriodicTaskItem table[] = {Row("Scale", 5, &c), Row("Classic", 5, &c), kEnd};
  table[1].allowedOnScaleCompute = false;
  ZbPeriodicTaskMgr mgr("Mgr", &pool_, table);
  EXPECT_EQ(1u, mgr.taskCount());
  EXPECT_EQ(1, Count("Not adding ZbScale-incompatible task [Mgr][Classic]"));
}

}  // namespace
