// ZbThreadPool under load: order per serial id with 16 submitting threads,
// counts that add up while workers time out under the submitters, no pool
// lock held while jobs and callbacks run, pools coming and going while the
// monitor ticks (ThreadSanitizer checks the lock order), and jobs held behind
// their serial id while idle workers give queue space back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/log_lines.h"
#include "support/test_env.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);

using zbtest::Eventually;

class PoolMt : public testing::Test {
 protected:
  zbtest::TestEnv env_;
  ZBPlatformInfo store_{0, 0};
};

// --- Order under load ------------------------------------------------------------------

constexpr int kSerials = 40;

struct SerialState {
  std::atomic<int> next{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> faults{0};
};

struct OrderedJob {
  SerialState* serial;
  int seq;
};

unsigned int CheckOrder(void* arg) {
  std::unique_ptr<OrderedJob> job(static_cast<OrderedJob*>(arg));
  SerialState* s = job->serial;
  if (s->inFlight.fetch_add(1) != 0) ++s->faults;
  if (s->next.load() != job->seq) ++s->faults;
  s->next.store(job->seq + 1);
  s->inFlight.fetch_sub(1);
  return 0;
}

std::atomic<int> g_freeJobs{0};
unsigned int CountFree(void*) {
  ++g_freeJobs;
  return 0;
}

TEST_F(PoolMt, EachSerialIdRunsInOrderUnderLoadFrom16Submitters) {
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Load", 60, 0, 8, 1));
  std::vector<SerialState> serials(kSerials);
  std::vector<std::mutex> submitLocks(kSerials);
  std::vector<int> nextSeq(kSerials, 0);
  constexpr int kSubmitters = 16, kPerSubmitter = 1500;
  g_freeJobs = 0;
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kPerSubmitter; ++i) {
        if (i % 5 == 0) {
          pool.doWork(&CountFree, nullptr);
          continue;
        }
        const int id = (t * 7 + i) % kSerials;
        // Hand-in order of one serial id is the order of its sequence numbers.
        std::lock_guard<std::mutex> lock(submitLocks[id]);
        auto* job = new OrderedJob{&serials[id], nextSeq[id]++};
        ASSERT_NE(0u, pool.doWork(id + 1, &CheckOrder, job, nullptr));
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 300));
  int total = 0;
  for (int id = 0; id < kSerials; ++id) {
    EXPECT_EQ(0, serials[id].faults.load()) << "serial id " << id + 1;
    EXPECT_EQ(nextSeq[id], serials[id].next.load()) << "serial id " << id + 1;
    total += nextSeq[id];
  }
  EXPECT_EQ(kSubmitters * kPerSubmitter, total + g_freeJobs.load());
  EXPECT_LE(pool.getCurrentThreadCount(), 8u);
  EXPECT_EQ(static_cast<int64_t>(kSubmitters * kPerSubmitter), pool.getServiceIdCount());
}

// --- Counts under load ------------------------------------------------------------------

std::atomic<int> g_tallied{0};
unsigned int Tally(void*) {
  ++g_tallied;
  return 0;
}

// A time-out of 0 ends idle workers as soon as they sleep, so jobs keep
// meeting workers on their way to sleep, asleep, or timing out. Every job
// runs once, and the statistics lines and metrics count each exactly once.
// Runs in a fresh start of the program: metrics are switched on once per
// process, and a fork of this threaded process could inherit a held lock.
TEST_F(PoolMt, CountsAddUpWhileJobsMeetWorkersThatTimeOut) {
  if (!zbtest::IsRerun()) {
    EXPECT_EQ(0, zbtest::RerunCurrentTest({}));
    return;
  }
  const std::string logs = env_.Path("logs");
  std::filesystem::create_directories(logs);
  ASSERT_EQ(1, store_.setString("EventManager", "dEVLOGDIR", logs.c_str()));
  ASSERT_TRUE(EvDebug().initialize(EvDebug::getLogId("zbd"), 0, nullptr, false, ""));
  ZbMetricsCollector::RegisterInstance("warm");  // records the process name
  ASSERT_EQ(1, store_.setNumber("PerformanceMetrics",
                                ("LoggingThreadFrequency_" + EvDebug::getProcessName()).c_str(),
                                3'600'000));
  // The dump thread's first dump (which resets the job series) before the
  // pool counts anything.
  ZbMetricsCollector::Initialize();
  ZbMetricsCollector::StopThreadSignal();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  constexpr int kSubmitters = 4, kPerSubmitter = 3000, kIds = 5;
  g_tallied = 0;
  std::map<std::string, long> series;
  {
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("Tally", 0, 0, 4, 0));
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kPerSubmitter; ++i) {
          pool.doWork(i % kIds, &Tally, nullptr, nullptr);
          if (i % 25 == 24) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (auto& t : submitters) t.join();
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 300));
    ZbMetrics* m = ZbMetricsCollector::RegisterInstance("ThreadPool", "Tally");
    for (const char* name : {"TaskAdded", "TaskDone", "TaskList", "ReadyTask", "BusyThreads"}) {
      long v = -1;
      m->getValue(name, v);
      series[name] = v;
    }
    pool.Monitor();
  }
  constexpr long kJobs = kSubmitters * kPerSubmitter;
  EXPECT_EQ(kJobs, g_tallied.load());
  EXPECT_EQ(kJobs, series["TaskAdded"]);
  EXPECT_EQ(kJobs, series["TaskDone"]);
  EXPECT_EQ(0, series["TaskList"]);
  EXPECT_EQ(0, series["ReadyTask"]);
  EXPECT_EQ(0, series["BusyThreads"]);
  EvDebug().finalize();
  const std::string zero = "TPool [Tally]. Ser# [0] Tot [" + std::to_string(kJobs / kIds) +
                           "], Pend [0], Comp [" + std::to_string(kJobs / kIds) + "]";
  const std::string other = "TPool [Tally]. Ser# [1] Tot [" + std::to_string(kJobs - kJobs / kIds) +
                            "], Pend [0], Comp [" + std::to_string(kJobs - kJobs / kIds) + "]";
  const std::vector<std::string> lines = zbtest::FolderBodyLines(logs);
  EXPECT_EQ(2, zbtest::CountHolding(lines, zero) + zbtest::CountHolding(lines, other));
  EvDebug::CleanupDefaultFileHandle();
}

// --- No pool lock while jobs and callbacks run -------------------------------------------

// Every pool lock is taken by one of these calls from another thread; a
// job or callback that ran under one of them would never see them finish.
bool ProbeFromAnotherThread(ZbThreadPool* pool) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    pool->getCurrentThreadCount();    // state lock
    pool->getTotalWorkerListCount();  // work-list lock
    pool->Monitor();                  // statistics lock
    done = true;
  });
  const bool ok = Eventually([&] { return done.load(); });
  if (ok) {
    other.join();
  } else {
    other.detach();  // the test fails; the prober is stuck behind a held lock
  }
  return ok;
}

std::atomic<int> g_probeFailures{0};
std::atomic<int> g_probes{0};

void ProbeCallback(ZbThreadPool* pool, void*) {
  ++g_probes;
  if (!ProbeFromAnotherThread(pool)) ++g_probeFailures;
}

unsigned int ProbeJob(void* arg) {
  ProbeCallback(static_cast<ZbThreadPool*>(arg), nullptr);
  return 0;
}

ZbThreadPool* g_textPool = nullptr;
void ProbeText(const char*) {
  ++g_probes;
  if (!ProbeFromAnotherThread(g_textPool)) ++g_probeFailures;
}

TEST_F(PoolMt, NoPoolLockIsHeldWhileJobsCallbacksOrTextsRun) {
  g_probeFailures = 0;
  g_probes = 0;
  {
    ZbThreadPool pool(&ProbeCallback, &ProbeCallback, nullptr);
    g_textPool = &pool;
    pool.setDebugCallback(&ProbeText);
    pool.setDebuggingLevel(TPDebug);
    ASSERT_TRUE(pool.initThreadPool("Probe", 60, 1, 2, 0));
    for (int i = 0; i < 4; ++i) pool.doWork(i % 2, &ProbeJob, &pool, nullptr);  // texts too
    pool.doWork(-1, &ProbeJob, &pool, nullptr);
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 300));
    ASSERT_TRUE(pool.waitForAllThreads(false, true, true, 300));
  }
  EXPECT_GE(g_probes.load(), 8);
  EXPECT_EQ(0, g_probeFailures.load());
}

// --- Pools and the monitor ------------------------------------------------------------------

unsigned int Nothing(void*) { return 0; }

TEST_F(PoolMt, PoolsComeAndGoWhileTheMonitorTicks) {
  ASSERT_EQ(1, store_.setNumber("Base", "ThreadPoolMonitorIntervalSeconds", 1));
  ASSERT_EQ(1, store_.setNumber("Base", "ThreadPoolRefreshIntervalSeconds", 1));
  std::atomic<bool> stop{false};
  std::vector<std::thread> owners;
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&, t] {
      int round = 0;
      while (!stop.load()) {
        const std::string name = "Churn" + std::to_string(t) + "_" + std::to_string(round++ % 3);
        ZbThreadPool pool;
        ASSERT_TRUE(pool.initThreadPool(name.c_str(), 1, 1, 3, 0));
        for (int i = 0; i < 50; ++i) pool.doWork(i % 4, &Nothing, nullptr, nullptr);
        pool.waitForAllThreads(true, false, false, 60);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few ticks
  stop = true;
  for (auto& t : owners) t.join();
}

// --- Lifetime -----------------------------------------------------------------------

std::atomic<int> g_started{0};
std::atomic<int> g_exited{0};
void CountStart(ZbThreadPool*, void*) { ++g_started; }
void SlowExit(ZbThreadPool*, void*) {
  // Long enough that a destructor not waiting for it frees the pool first.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++g_exited;
}
std::atomic<int> g_shortJobs{0};
unsigned int ShortJob(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ++g_shortJobs;
  return 0;
}

// A worker that times out (a time-out of 0 ends idle workers at once) leaves
// the count before its exit callback; neither destructor may return while
// such a worker is still on its way out of the pool.
TEST_F(PoolMt, DestroyedPoolOutlivesEveryWorker) {
  for (const bool alternate : {false, true}) {
    SCOPED_TRACE(alternate ? "alternate destructor" : "default destructor");
    for (int round = 0; round < 20; ++round) {
      g_started = 0;
      g_exited = 0;
      g_shortJobs = 0;
      {
        ZbThreadPool pool(&CountStart, &SlowExit, nullptr);
        pool.useAlternateDestructor(alternate);
        ASSERT_TRUE(pool.initThreadPool(0, 2, 4, 0));
        for (int i = 0; i < 12; ++i) pool.doWork(i % 3, &ShortJob, nullptr, nullptr);
        ASSERT_TRUE(Eventually([] { return g_shortJobs.load() == 12; }));
      }
      ASSERT_EQ(g_started.load(), g_exited.load()) << "round " << round;
    }
  }
}

// One job at a time, each handed in a random moment after the last one ran,
// around the end of the search an idle worker makes before it sleeps: a
// hand-in that leaves its job for the worker still looking races that
// worker going to sleep. A job left behind would never run.
std::atomic<int> g_ranJobs{0};
unsigned int CountRan(void*) {
  ++g_ranJobs;
  return 0;
}

TEST_F(PoolMt, NoJobIsLeftBehindWhileWorkersGoToSleep) {
  for (const unsigned int workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("Sleepy", 60, workers, workers, workers));
    g_ranJobs = 0;
    uint32_t seed = 12345;
    for (int i = 1; i <= 4000; ++i) {
      seed = seed * 1103515245 + 12345;
      pool.doWork((seed >> 8) % 3 == 0 ? 1 + i % 3 : 0, &CountRan, nullptr, nullptr);
      // Waited for without sleeping: a sleep's own delay would blur the timing.
      auto end = std::chrono::steady_clock::now() + kLimit;
      while (g_ranJobs.load() != i) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "job " << i << " never ran";
        std::this_thread::yield();
      }
      end = std::chrono::steady_clock::now() + std::chrono::microseconds(44 + (seed >> 16) % 14);
      while (std::chrono::steady_clock::now() < end) {
      }
    }
    EXPECT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    EXPECT_EQ(0u, pool.getTotalWorkerListCount());
    EXPECT_EQ(0u, pool.getCurrentBusyThreadCount());
  }
}

// Jobs waiting behind a running job of their serial id hold queue space
// while the other workers go idle and give spare space back: the waiting
// jobs must come through intact, in order, each with its own argument.
struct HeldBack {
  std::atomic<bool> open{false};
  std::atomic<int> ran{0};
  std::atomic<int> faults{0};
};
struct HeldJob {
  HeldBack* shared;
  int seq;
};
unsigned int RunHeld(void* arg) {
  const HeldJob& job = *static_cast<const HeldJob*>(arg);
  while (!job.shared->open.load()) std::this_thread::yield();
  if (job.shared->ran.load() != job.seq) ++job.shared->faults;
  job.shared->ran.store(job.seq + 1);
  return 0;
}

TEST_F(PoolMt, JobsWaitingBehindTheirSerialIdSurviveIdleWorkersGivingSpaceBack) {
  ZbThreadPool pool;
  // Idle workers time out after a second and stay (the minimum): the
  // space of a burst goes back only after a second without one, so the
  // pause after the second round lets it go and the third finds it gone.
  ASSERT_TRUE(pool.initThreadPool("HeldBack", 1, 4, 4, 4));
  const int idleAfterMs[] = {0, 2500, 0};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    HeldBack shared;
    constexpr int kJobs = 5000;  // far more than the space kept while idle
    std::vector<HeldJob> jobs(kJobs);
    for (int i = 0; i < kJobs; ++i) {
      jobs[i] = {&shared, i};
      pool.doWork(7, &RunHeld, &jobs[i], nullptr);
    }
    // The other workers find no work they may take and go to sleep; one
    // wakes for a free job and goes back to sleep with the others queued.
    ASSERT_TRUE(Eventually([&] { return pool.getCurrentBusyThreadCount() == 1; }));
    g_ranJobs = 0;
    pool.doWork(&CountRan, nullptr);
    ASSERT_TRUE(Eventually([] { return g_ranJobs.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    shared.open = true;
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    EXPECT_EQ(kJobs, shared.ran.load());
    EXPECT_EQ(0, shared.faults.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(idleAfterMs[round]));
  }
}

// --- Wake-ups -----------------------------------------------------------------------------

// A waker held between taking a sleeper off the list and writing its wake
// word (preempted there) while the sleeper timed out, ran its job and slept
// again: a later waker hands it a second job, and the held store lands
// between that waker's store and its wake. The second job must start at
// once, not at the next time-out.
struct HeldWaker {
  ZbThreadPool* pool = nullptr;
  std::atomic<std::thread::id> held{};
  std::atomic<int> heldCalls{0};
  std::atomic<bool> heldStored{false};
  zbtest::Gate release;
  zbtest::Gate firstRan;
  zbtest::Gate secondRan;
};

void HoldFirstWaker(void* arg, bool stored) {
  auto* h = static_cast<HeldWaker*>(arg);
  if (std::this_thread::get_id() == h->held.load()) {
    if (!stored && h->heldCalls.fetch_add(1) == 0) h->release.Wait();
    if (stored) h->heldStored = true;
    return;
  }
  if (stored && h->heldCalls.load() > 0 && !h->heldStored.load()) {
    h->release.Open();
    const auto end = std::chrono::steady_clock::now() + kLimit;
    while (!h->heldStored.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
  }
}

unsigned int FirstWakeJob(void* arg) {
  auto* h = static_cast<HeldWaker*>(arg);
  // The worker's next sleep is long: a lost wake-up shows as a late start.
  h->pool->setThreadTimeout(30);
  h->firstRan.Open();
  return 0;
}

unsigned int SecondWakeJob(void* arg) {
  static_cast<HeldWaker*>(arg)->secondRan.Open();
  return 0;
}

TEST_F(PoolMt, AWakerHeldBeforeItsStoreDoesNotUndoALaterWakeUp) {
  HeldWaker h;  // outlives the pool, whose end may still call the hook
  ZbThreadPool pool;
  h.pool = &pool;
  pool.setWakeHookForTesting(&HoldFirstWaker, &h);
  ASSERT_TRUE(pool.initThreadPool("Wake", 1, 1, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the worker sleeps
  // Joined on every way out, also when an assertion ends the test early.
  std::jthread first([&] {
    h.held = std::this_thread::get_id();
    pool.doWork(&FirstWakeJob, &h);
  });
  ASSERT_TRUE(Eventually([&] { return h.heldCalls.load() == 1; })) << "no sleeper was woken";
  // The held waker never writes: the worker takes its job at the time-out.
  ASSERT_TRUE(h.firstRan.Wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // asleep again
  pool.doWork(&SecondWakeJob, &h);
  EXPECT_TRUE(h.secondRan.Wait(std::chrono::seconds(15))) << "the wake-up was lost";
  ASSERT_TRUE(h.secondRan.Wait());
  first.join();
}

}  // namespace
