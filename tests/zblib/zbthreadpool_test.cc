// ZbThreadPool: order per serial id, fairness, refusals, taking jobs out,
// growing and shrinking, registry tuning, statistics lines and metrics.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpool2.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/test_env.h"
#include "support/zbd_log_fixture.h"

namespace {

using zbtest::Gate;

// What the jobs of a test record.
struct Recorder {
  std::mutex m;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> maxRunning{0};
  Gate gate;
  bool useGate = false;
};

struct Job {
  Recorder* r;
  int tag;
};

unsigned int RecordJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  Recorder* r = job->r;
  const int now = ++r->running;
  int seen = r->maxRunning.load();
  while (now > seen && !r->maxRunning.compare_exchange_weak(seen, now)) {
  }
  if (r->useGate) r->gate.Wait();
  {
    std::lock_guard<std::mutex> lock(r->m);
    r->order.push_back(job->tag);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  --r->running;
  return 0;
}

using zbtest::Eventually;

std::vector<std::string> g_texts;
std::mutex g_textsLock;
void CollectText(const char* text) {
  std::lock_guard<std::mutex> lock(g_textsLock);
  g_texts.emplace_back(text);
}
bool TextSeen(const std::string& part) {
  std::lock_guard<std::mutex> lock(g_textsLock);
  for (const std::string& t : g_texts) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

class Pool : public zbtest::ZbdLogTest {
 protected:
  void SetUp() override {
    ZbdLogTest::SetUp();
    std::lock_guard<std::mutex> lock(g_textsLock);
    g_texts.clear();
  }
  void SetNumber(const char* section, const std::string& name, uint32_t value) {
    ASSERT_EQ(1, store_.setNumber(section, name.c_str(), value));
  }
};

// The counts and time-outs are 32-bit: a wider value is refused when the
// call is compiled, not cut when it runs (a time-out of 2^32 + 5 s would
// have become 5 s).
template <typename Pool, typename T>
concept TakesTimeout = requires(Pool& pool, T seconds) {
  pool.setThreadTimeout(seconds);
};
template <typename Pool, typename T>
concept InitTakes = requires(Pool& pool, T value) {
  pool.initThreadPool("W", value, 0, 1, 0);
  pool.initThreadPool("W", 60, value, 1, 0);
};
static_assert(TakesTimeout<ZbThreadPool, uint32_t> && TakesTimeout<ZbThreadPool, int>);
static_assert(!TakesTimeout<ZbThreadPool, uint64_t> && !TakesTimeout<ZbThreadPool, unsigned long>);
static_assert(InitTakes<ZbThreadPool, uint32_t> && !InitTakes<ZbThreadPool, uint64_t>);
static_assert(TakesTimeout<ZbThreadPool2, uint32_t> && !TakesTimeout<ZbThreadPool2, uint64_t>);
static_assert(InitTakes<ZbThreadPool2, uint32_t> && !InitTakes<ZbThreadPool2, int64_t>);
static_assert(
    std::is_same_v<uint32_t, decltype(std::declval<ZbThreadPool&>().doWork(nullptr, nullptr))>);
static_assert(std::is_same_v<uint32_t, decltype(std::declval<ZbThreadPool&>().getThreadTimeout())>);
static_assert(
    std::is_same_v<uint32_t, decltype(std::declval<ZbThreadPool2&>().getThreadTimeout())>);

// --- Order ------------------------------------------------------------------------

TEST_F(Pool, OneSerialIdRunsInOrderOneAtATimeWhileSerialZeroRunsSideBySide) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Order", 60, 4, 4, 0));
  Recorder ordered;
  Job jobs[6];
  for (int i = 0; i < 6; ++i) {
    jobs[i] = {&ordered, i};
    EXPECT_EQ(static_cast<uint32_t>(i + 1), pool.doWork(7, &RecordJob, &jobs[i], nullptr));
  }
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), ordered.order);
  EXPECT_EQ(1, ordered.maxRunning.load());

  // Serial id 0: all three are running at once before any may finish.
  Recorder parallel;
  parallel.useGate = true;
  Job free[3] = {{&parallel, 0}, {&parallel, 1}, {&parallel, 2}};
  for (Job& j : free) pool.doWork(&RecordJob, &j);
  EXPECT_TRUE(Eventually([&] { return parallel.running.load() == 3; }));
  parallel.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ(3, parallel.maxRunning.load());
}

TEST_F(Pool, SerialIdsTakeTurns) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Turns", 60, 0, 1, 0));
  Recorder r;
  Recorder hold;
  hold.useGate = true;
  Job blocker{&hold, -1};
  pool.doWork(9, &RecordJob, &blocker, nullptr);
  ASSERT_TRUE(Eventually([&] { return hold.running.load() == 1; }));
  Job a{&r, 5}, b{&r, 5}, c{&r, 6};
  pool.doWork(5, &RecordJob, &a, nullptr);
  pool.doWork(5, &RecordJob, &b, nullptr);
  pool.doWork(6, &RecordJob, &c, nullptr);
  hold.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ((std::vector<int>{5, 6, 5}), r.order);
}

// The counter is 32-bit: past 0xFFFFFFFF numbering starts again at 1, as 0
// reads as a refused job.
TEST_F(Pool, JobNumbersSkipZeroWhenTheCounterWraps) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Wrap", 60, 0, 2, 0));
  pool.setJobCounterForTesting(0xFFFFFFFEu);
  Recorder r;
  Job jobs[3] = {{&r, 0}, {&r, 1}, {&r, 2}};
  EXPECT_EQ(0xFFFFFFFFu, pool.doWork(3, &RecordJob, &jobs[0], nullptr));
  EXPECT_EQ(1u, pool.doWork(3, &RecordJob, &jobs[1], nullptr));
  EXPECT_EQ(2u, pool.doWork(3, &RecordJob, &jobs[2], nullptr));
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ((std::vector<int>{0, 1, 2}), r.order);
  EXPECT_EQ(2, pool.getServiceIdCount());
}

// --- Refusals -----------------------------------------------------------------------

TEST_F(Pool, RefusalsAndTheirTexts) {
  ZbThreadPool pool;
  pool.setDebugCallback(&CollectText);
  pool.setDebuggingLevel(TPDebug);
  EXPECT_FALSE(pool.initThreadPool("R", 60, 0, 1, 2));
  EXPECT_TRUE(
      TextSeen("ZbThreadPool::tpSetLastError(1081): -Error-: WrongArg -- Init Failed. "
               "Minimal Thread Count greater than MaxCount"));
  ASSERT_TRUE(pool.initThreadPool(nullptr, 60, 0, 2, 0));
  EXPECT_EQ("N/A", pool.getName());
  EXPECT_FALSE(pool.initThreadPool("Again", 60, 0, 8, 0));
  EXPECT_TRUE(TextSeen("-Error-: Critical -- Object already initialized"));
  EXPECT_EQ(2u, pool.getMaxCount());

  // A negative serial id: refused with 0, a text and an error line; no job
  // number is used up and nothing runs.
  Recorder r;
  Job job{&r, 1};
  EXPECT_EQ(0u, pool.doWork(-3, &RecordJob, &job, nullptr));
  EXPECT_TRUE(TextSeen("-Error-: Critical -- SerialID was less than 0! SerialID [-3]"));
  EXPECT_EQ(1, Count("Refused a job with serial id [-3]"));
  EXPECT_EQ(0, pool.getServiceIdCount());
  EXPECT_EQ(0u, pool.getTotalWorkerListCount());
  EXPECT_EQ(1u, pool.doWork(&RecordJob, &job));

  EXPECT_FALSE(pool.setMinCount(3));
  EXPECT_TRUE(TextSeen("WrongArg -- MinCount greater than MaxCount."));
  EXPECT_TRUE(pool.setMinCount(1));
  EXPECT_FALSE(pool.setMaxCount(0));
  EXPECT_TRUE(TextSeen("WrongArg -- MaxCount is less  than MinCount."));
  EXPECT_FALSE(pool.decreaseMaxCount(2));
  EXPECT_EQ(2u, pool.getMaxCount());
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ((std::vector<int>{1}), r.order);

  // Texts above the debugging level are dropped; a throwing job is reported
  // and its worker goes on.
  pool.setDebuggingLevel(TPWrongArg);
  pool.doWork(
      +[](void*) -> unsigned int { throw "boom"; }, nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_FALSE(TextSeen("boom"));
  pool.setDebuggingLevel(TPDebug);
  pool.doWork(
      +[](void*) -> unsigned int { throw "bang"; }, nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_TRUE(TextSeen("Infor    -- Got exception from worker function: bang"));
  // A ZbException gives its message alone.
  pool.doWork(
      +[](void*) -> unsigned int { throw ZbException("Job::run", "disk gone", "job.cc", 7, 0); },
      nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_TRUE(TextSeen("Infor    -- Got exception from worker function: disk gone"));
}

// Only a named pool is watched: the first one to register starts the
// monitor, whose start writes its intervals (at level 3).
class PoolWatched : public zbtest::ZbdLogTest {
 protected:
  PoolWatched() : ZbdLogTest(3) {}
};

TEST_F(PoolWatched, OnlyANamedPoolRegistersWithTheMonitor) {
  const std::string started = "Thread pool monitor interval [";
  {
    ZbThreadPool unnamed;
    ASSERT_TRUE(unnamed.initThreadPool("", 60, 0, 1, 0));
    EXPECT_EQ(0, Count(started));
  }
  ZbThreadPool noName;  // a null name is "N/A"
  ASSERT_TRUE(noName.initThreadPool(60, 0, 1, 0));
  EXPECT_EQ("N/A", noName.getName());
  EXPECT_EQ(1, Count(started));
}

// --- Taking jobs out --------------------------------------------------------------------

TEST_F(Pool, FetchAndDiscardTakeWaitingJobsOut) {
  // One worker: a second one, started while the first runs a job, would take
  // the late job below before it can be taken out.
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Fetch", 60, 0, 1, 0));
  Recorder r;
  r.useGate = true;
  Job jobs[6];
  for (int i = 0; i < 6; ++i) {
    jobs[i] = {&r, i};
    pool.doWork(4, &RecordJob, &jobs[i], nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return r.running.load() == 1; }));
  EXPECT_EQ(5u, pool.getPendingWorkCount(4));
  std::vector<void*> out{nullptr};
  ASSERT_TRUE(pool.fetchQueuedWorkers(4, out, 2));
  EXPECT_EQ((std::vector<void*>{&jobs[1], &jobs[2]}), out);
  EXPECT_EQ(3u, pool.getTotalWorkerListCount());
  EXPECT_FALSE(pool.forceDiscardQueuedWorkers(77, out));
  EXPECT_TRUE(out.empty());
  r.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ((std::vector<int>{0, 3, 4, 5}), r.order);
  EXPECT_EQ(0u, pool.getPendingWorkCount(4));

  // Everything taken out while the serial id is in the ready line: the
  // worker finds nothing and the pool keeps working.
  Recorder hold;
  hold.useGate = true;
  Job blocker{&hold, 0};
  pool.doWork(8, &RecordJob, &blocker, nullptr);
  ASSERT_TRUE(Eventually([&] { return hold.running.load() == 1; }));
  Job late[2] = {{&r, 10}, {&r, 11}};
  pool.doWork(3, &RecordJob, &late[0], nullptr);
  ASSERT_TRUE(pool.forceDiscardQueuedWorkers(3, out));
  EXPECT_EQ((std::vector<void*>{&late[0]}), out);
  hold.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  pool.doWork(3, &RecordJob, &late[1], nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ(11, r.order.back());
  EXPECT_EQ(0u, pool.getReadyWorksCount());
}

std::atomic<int> g_counted{0};
unsigned int CountJob(void*) {
  ++g_counted;
  return 0;
}

TEST_F(Pool, IdsThatComeAndGoLeaveNoQueueBehind) {
  // Far more ids than the pool keeps idle queues for: each runs, leaves no
  // waiting job or ready turn behind, has no queue to fetch from, and takes
  // jobs again afterwards.
  constexpr int kIds = 20'000;
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Ids", 60, 0, 4, 0));
  g_counted = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    for (int id = 1; id <= kIds; ++id) pool.doWork(id, &CountJob, nullptr, nullptr);
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 120));
    EXPECT_EQ(round * kIds, g_counted.load());
    EXPECT_EQ(0u, pool.getTotalWorkerListCount());
    EXPECT_EQ(0u, pool.getReadyWorksCount());
    std::vector<void*> out;
    for (const int id : {1, kIds / 2, kIds}) {
      EXPECT_EQ(0u, pool.getPendingWorkCount(id));
      EXPECT_FALSE(pool.fetchQueuedWorkers(id, out, 1)) << id;
    }
  }
}

// --- Growing and shrinking -----------------------------------------------------------------

TEST_F(Pool, GrowsOnDemandAndShrinksToTheMinimum) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Grow", 1, 0, 4, 1));
  EXPECT_EQ(0u, pool.getCurrentThreadCount());
  Recorder r;
  r.useGate = true;
  Job jobs[6];
  for (int i = 0; i < 6; ++i) {
    jobs[i] = {&r, i};
    pool.doWork(&RecordJob, &jobs[i]);
  }
  ASSERT_TRUE(Eventually([&] { return r.running.load() == 4; }));
  EXPECT_EQ(4u, pool.getCurrentThreadCount());
  EXPECT_EQ(4u, pool.getCurrentBusyThreadCount());
  EXPECT_EQ(2u, pool.getReadyWorksCount());
  // A lower maximum: workers end after their job until the pool is at it.
  ASSERT_TRUE(pool.setMaxCount(2));
  r.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_LE(pool.getCurrentThreadCount(), 2u);
  // Idle past the time-out: down to the minimum, never below.
  EXPECT_TRUE(Eventually([&] { return pool.getCurrentThreadCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(1u, pool.getCurrentThreadCount());
  // A raised maximum starts workers for ready work at once.
  Recorder more;
  more.useGate = true;
  Job extra[3] = {{&more, 0}, {&more, 1}, {&more, 2}};
  ASSERT_TRUE(pool.setMaxCount(1));
  for (Job& j : extra) pool.doWork(&RecordJob, &j);
  ASSERT_TRUE(Eventually([&] { return more.running.load() == 1; }));
  ASSERT_TRUE(pool.increaseMaxCount(2));
  EXPECT_TRUE(Eventually([&] { return more.running.load() == 3; }));
  more.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, true, true, 60));
  EXPECT_EQ(0u, pool.getCurrentThreadCount());
}

TEST_F(Pool, TimeoutsOfZeroAndAbove32BitsOfMillisecondsHoldIdleWorkers) {
  // 4294968 s is 704 ms once multiplied into 32 bits.
  ZbThreadPool longWait;
  ASSERT_TRUE(longWait.initThreadPool("Long", 4294968, 1, 2, 0));
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Zero", 0, 2, 4, 2));
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.5) << "idle workers used " << cpu << " s of CPU in 2 s";
  EXPECT_EQ(2u, pool.getCurrentThreadCount());
  EXPECT_EQ(1u, longWait.getCurrentThreadCount());
  Recorder r;
  Job job{&r, 1};
  pool.doWork(&RecordJob, &job);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ(1u, r.order.size());
}

TEST_F(Pool, DestructorWaitsForRunningJobsAndDropsQueuedOnes) {
  Recorder r;
  r.useGate = true;
  Job jobs[5];
  std::thread opener;
  {
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("End", 60, 0, 2, 0));
    for (int i = 0; i < 5; ++i) {
      jobs[i] = {&r, i};
      pool.doWork(&RecordJob, &jobs[i]);
    }
    ASSERT_TRUE(Eventually([&] { return r.running.load() == 2; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      r.gate.Open();
    });
  }
  EXPECT_EQ(2u, r.order.size());
  EXPECT_EQ(0, r.running.load());
  opener.join();
}

// --- Registry tuning and statistics -------------------------------------------------------

TEST_F(Pool, RegistryValuesTuneThePoolUntilASetterTakesOver) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Reg", 60, 0, 8, 6));
  SetNumber("Zbd", "Reg_MaxThreads", 4);
  pool.RefreshParameters();
  EXPECT_EQ(8u, pool.getMaxCount()) << "a maximum below the minimum is ignored";
  SetNumber("Zbd", "Reg_MinThreads", 2);
  SetNumber("Zbd", "Reg_Timeout", 30);
  pool.RefreshParameters();
  EXPECT_EQ(2u, pool.getMinCount());
  EXPECT_EQ(4u, pool.getMaxCount());
  EXPECT_EQ(30u, pool.getThreadTimeout());
  EXPECT_EQ(1, Count("Threadpool [Reg]. Default min count changed to [2]"));
  EXPECT_EQ(1, Count("Threadpool [Reg]. Default max count changed to [4]"));
  pool.RefreshParameters();
  EXPECT_EQ(1, Count("Default min count changed")) << "unchanged values write no line";
  EXPECT_EQ(2, Count("Threadpool [Reg]. Default timeout changed to [30]"));

  // Any setter, even refused, ends the registry's say.
  const std::vector<std::function<void(ZbThreadPool&)>> setters = {
      [](ZbThreadPool& p) { p.setMaxCount(0); },     // refused
      [](ZbThreadPool& p) { p.setMinCount(1000); },  // refused
      [](ZbThreadPool& p) { p.setThreadTimeout(9); },
      [](ZbThreadPool& p) { p.increaseMaxCount(0); },
  };
  int i = 0;
  for (const auto& set : setters) {
    const std::string name = "Set" + std::to_string(i++);
    ZbThreadPool other;
    ASSERT_TRUE(other.initThreadPool(name.c_str(), 60, 0, 8, 0));
    set(other);
    const unsigned int max = other.getMaxCount();
    SetNumber("Zbd", name + "_MaxThreads", 3);
    other.RefreshParameters();
    EXPECT_EQ(max, other.getMaxCount()) << name;
  }
  // Read when the pool initialises.
  ZbThreadPool fromStore;
  SetNumber("Zbd", "Init_MinThreads", 1);
  ASSERT_TRUE(fromStore.initThreadPool("Init", 60, 0, 8, 0));
  EXPECT_EQ(1u, fromStore.getMinCount());
}

TEST_F(Pool, StatisticsLineCarriesPendingJobsOver) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Stats", 60, 0, 1, 0));
  pool.Monitor();
  EXPECT_EQ(0, Count("TPool [Stats]")) << "no line without jobs";
  Recorder r;
  Recorder hold;
  hold.useGate = true;
  Job jobs[10];
  for (int i = 0; i < 10; ++i) {
    jobs[i] = {i == 7 ? &hold : &r, i};
    pool.doWork(1, &RecordJob, &jobs[i], nullptr);
  }
  ASSERT_TRUE(Eventually([&] { return hold.running.load() == 1; }));
  pool.Monitor();
  EXPECT_EQ(1, Count("TPool [Stats]. Ser# [1] Tot [10], Pend [3], Comp [7], Max Par [1], Avg Work "
                     "Time ["));
  EXPECT_EQ(0, Count("Ser# [0]"));
  hold.gate.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  pool.Monitor();
  EXPECT_EQ(1, Count("TPool [Stats]. Ser# [1] Tot [3], Pend [0], Comp [3], Max Par [1]"));
}

// Jobs handed in before the initialisation wait for its workers and count
// in the first line like any other.
TEST_F(Pool, StatisticsCountJobsHandedInBeforeTheInitialisation) {
  ZbThreadPool pool;
  g_counted = 0;
  for (int i = 0; i < 200; ++i) pool.doWork(i % 2, &CountJob, nullptr, nullptr);
  ASSERT_TRUE(pool.initThreadPool("Early", 60, 4, 4, 0));
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ(200, g_counted.load());
  pool.Monitor();
  EXPECT_EQ(1, Count("TPool [Early]. Ser# [0] Tot [100], Pend [0], Comp [100]"));
  EXPECT_EQ(1, Count("TPool [Early]. Ser# [1] Tot [100], Pend [0], Comp [100]"));
  for (int i = 0; i < 10; ++i) pool.doWork(&CountJob, nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  pool.Monitor();
  EXPECT_EQ(1, Count("TPool [Early]. Ser# [0] Tot [10], Pend [0], Comp [10]"));
}

// --- Terminating ------------------------------------------------------------------

struct Sleepy {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
};
unsigned int SleepAMinute(void* arg) {
  auto* s = static_cast<Sleepy*>(arg);
  ++s->started;
  for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ++s->finished;
  return 0;
}

// A job in a sleep ends there (its unwind passes the pool's catch), its
// serial id is free again, and the counts say the workers are gone.
TEST_F(Pool, TerminatingEndsJobsInASleepAndFreesTheirSerialIds) {
#if defined(__SANITIZE_ADDRESS__)
  // Its no-return hook, run as the pool's catch passes the unwind on, checks
  // its own frame against the job frames' stale poison and stops the program.
  GTEST_SKIP() << "AddressSanitizer cannot follow a cancellation through a rethrow";
#endif
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Term", 60, 0, 4, 0));
  Sleepy s;
  pool.doWork(5, &SleepAMinute, &s, nullptr);
  pool.doWork(0, &SleepAMinute, &s, nullptr);
  ASSERT_TRUE(Eventually([&] { return s.started.load() == 2; }));
  pool.terminateAllThreads();
  EXPECT_EQ(0, s.finished.load());
  // A worker not gone within the terminate's half second (a slow machine)
  // is handed off and counted until it has ended.
  EXPECT_TRUE(Eventually([&] {
    return pool.getCurrentThreadCount() == 0 && pool.getCurrentBusyThreadCount() == 0;
  })) << pool.getCurrentThreadCount()
      << " workers, " << pool.getCurrentBusyThreadCount() << " busy";
  g_counted = 0;
  pool.doWork(5, &CountJob, nullptr, nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  EXPECT_EQ(1, g_counted.load()) << "serial id 5 was never handed back";
}

// Workers asleep reach no cancellation point: they end as at the end of the
// pool, and only then do their records go. A later job starts a new worker
// and runs once.
TEST_F(Pool, TerminatingEndsSleepingWorkersBeforeTheirRecordsGo) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("TermIdle", 60, 3, 3, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all asleep
  pool.terminateAllThreads();
  EXPECT_TRUE(Eventually([&] { return pool.getCurrentThreadCount() == 0; }))
      << pool.getCurrentThreadCount() << " workers";
  g_counted = 0;
  for (int i = 0; i < 5; ++i) pool.doWork(&CountJob, nullptr);
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(5, g_counted.load());
  EXPECT_LE(pool.getCurrentThreadCount(), 3u);
}

// Runs in a fresh start of the program: metrics are switched on once per
// process, and a fork of this threaded process could inherit a held lock.
TEST_F(Pool, MetricsSeriesFollowThePool) {
  if (!zbtest::IsRerun()) {
    EXPECT_EQ(0, zbtest::RerunCurrentTest({}));
    return;
  }
  const int status = [&] {
    ZbMetricsCollector::RegisterInstance("warm");  // records the process name
    store_.setNumber("PerformanceMetrics",
                     ("LoggingThreadFrequency_" + EvDebug::getProcessName()).c_str(), 3'600'000);
    // Metrics on, with the dump thread's first dump over before the pool
    // counts anything (a dump resets the delta series).
    ZbMetricsCollector::Initialize();
    ZbMetricsCollector::StopThreadSignal();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int code = 0;
    {
      ZbThreadPool pool;
      if (!pool.initThreadPool("Met", 60, 0, 2, 0)) return 2;
      Recorder r;
      r.useGate = true;
      Job jobs[5];
      for (int i = 0; i < 5; ++i) {
        jobs[i] = {&r, i};
        pool.doWork(&RecordJob, &jobs[i]);
      }
      if (!Eventually([&] { return r.running.load() == 2; })) return 3;
      ZbMetrics* m = ZbMetricsCollector::RegisterInstance("ThreadPool", "Met");
      auto value = [&](const char* series) {
        long v = -1;
        m->getValue(series, v);
        return v;
      };
      const long expected[][2] = {{2, 2}, {2, 2}, {2, 2}, {3, 3}, {3, 3}, {5, 5}, {2, 2}};
      const char* series[] = {"MaxThreads", "WorkerThreads", "BusyThreads", "ReadyTask",
                              "TaskList",   "TaskAdded",     "TaskDone"};
      for (int i = 0; i < 7; ++i) {
        if (value(series[i]) != expected[i][0]) code = 10 + i;
      }
      r.gate.Open();
      if (!pool.waitForAllThreads(true, false, false, 60)) return 4;
      if (value("TaskDone") != 5 || value("BusyThreads") != 0 || value("TaskList") != 0) {
        code = 20;
      }
    }
    // The pool's instance goes with it.
    if (!ZbMetricsCollector::RegisterInstance("ThreadPool", "Met")->getInstance()->empty()) {
      code = 30;
    }
    return code;
  }();
  EXPECT_EQ(0, status);
}

}  // namespace
