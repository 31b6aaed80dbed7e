// ZbThreadPool's hand-in ring: a submitter that has claimed a place and not
// yet written its job (preempted there) hides no later job from the queries,
// costs the searching workers no CPU to speak of, a job handed in while
// the last awake worker stops looking is never left behind, and one handed
// in while every worker is busy starts with the first worker back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/zbthreadpool.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/sanitizers.h"
#include "support/spinners.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using zbtest::Eventually;

using zbtest::Gate;

// A job that notes it ran, after waiting at its gate when it has one.
struct Job {
  Gate* gate = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> ran{false};
};

unsigned int RunJob(void* arg) {
  Job* job = static_cast<Job*>(arg);
  job->started = true;
  if (job->gate != nullptr) job->gate->Wait();
  job->ran = true;
  return 0;
}

// Stands between a submitter's claim of a place and its write of the job.
struct Stall {
  std::atomic<bool> parked{false};
  Gate release;
  static void Park(void* self) {
    Stall* stall = static_cast<Stall*>(self);
    stall->parked = true;
    stall->release.Wait();
  }
};

// One worker; a submitter stalled between claim and write (its job of
// serial id 5 behind `gate5`); the worker back from a job and looking for
// work, so that later jobs are handed in without the lock.
class StalledClaim : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool_.initThreadPool("Stalled", 60, 1, 1, 1));
    Gate first;
    Job job0;
    job0.gate = &first;
    pool_.doWork(0, &RunJob, &job0, nullptr);
    ASSERT_TRUE(Eventually([&] { return job0.started.load(); }));
    job5_.gate = &gate5_;
    submitter_ = std::thread(
        [&] { pool_.doWorkStalledForTesting(5, &RunJob, &job5_, &Stall::Park, &stall_); });
    ASSERT_TRUE(Eventually([&] { return stall_.parked.load(); }));
    first.Open();
    ASSERT_TRUE(Eventually([&] { return job0.ran.load(); }));
    ASSERT_TRUE(Eventually([&] { return pool_.getCurrentBusyThreadCount() == 0; }));
    std::this_thread::sleep_for(50ms);  // the worker goes on looking
  }
  void TearDown() override {
    stall_.release.Open();
    gate5_.Open();
    if (submitter_.joinable()) submitter_.join();
    EXPECT_TRUE(pool_.waitForAllThreads(true, false, false, 60));
  }

  zbtest::TestEnv env_;
  ZbThreadPool pool_;
  Gate gate5_;
  Job job5_;
  Job job7_;  // handed in behind the stalled one; may run in TearDown
  Stall stall_;
  std::thread submitter_;
};

TEST_F(StalledClaim, AJobHandedInBehindAnUnwrittenPlaceIsSeenByTheQueries) {
  ASSERT_NE(0u, pool_.doWork(7, &RunJob, &job7_, nullptr));
  // Each query waits for the stalled submitter, which goes on after a while.
  uint32_t pending = 0;
  std::thread query([&] { pending = pool_.getPendingWorkCount(7); });
  std::this_thread::sleep_for(100ms);
  stall_.release.Open();
  query.join();
  EXPECT_EQ(1u, pending);
  EXPECT_FALSE(job7_.started.load());
}

TEST_F(StalledClaim, ADiscardBehindAnUnwrittenPlaceFindsTheJob) {
  ASSERT_NE(0u, pool_.doWork(7, &RunJob, &job7_, nullptr));
  std::vector<void*> out;
  bool found = false;
  std::thread query([&] { found = pool_.forceDiscardQueuedWorkers(7, out); });
  std::this_thread::sleep_for(100ms);
  stall_.release.Open();
  query.join();
  EXPECT_TRUE(found);
  EXPECT_EQ(std::vector<void*>{&job7_}, out);
  gate5_.Open();
  ASSERT_TRUE(pool_.waitForAllThreads(true, false, false, 60));
  EXPECT_FALSE(job7_.started.load());
}

TEST_F(StalledClaim, WaitingForTheWorkCoversAJobBehindAnUnwrittenPlace) {
  gate5_.Open();
  ASSERT_NE(0u, pool_.doWork(7, &RunJob, &job7_, nullptr));
  bool idle = false;
  bool ranWhenIdle = false;
  std::thread query([&] {
    idle = pool_.waitForAllThreads(true, false, false, 60);
    ranWhenIdle = job7_.ran.load();
  });
  std::this_thread::sleep_for(100ms);
  stall_.release.Open();
  query.join();
  EXPECT_TRUE(idle);
  EXPECT_TRUE(ranWhenIdle);
}

// The CPU time of the whole process while only the searching worker can
// run: the test thread sleeps and the submitter is parked.
TEST_F(StalledClaim, ASearchingWorkerBacksOffWhileAPlaceIsUnwritten) {
  const auto wall0 = std::chrono::steady_clock::now();
  const std::clock_t cpu0 = std::clock();
  std::this_thread::sleep_for(500ms);
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("CPU while a place is unwritten: %.0f ms in %.0f ms\n", cpu * 1e3, wall * 1e3);
  EXPECT_LT(cpu, wall / 4);
  // And the job comes through once written.
  stall_.release.Open();
  gate5_.Open();
  ASSERT_TRUE(Eventually([&] { return job5_.ran.load(); }));
}

// Two jobs handed in back to back while workers search: the first waits for
// the second to start. A second job left in the ring as the last awake worker
// takes the first would wait for the next hand-in, which never comes.
TEST(PoolHandIn, AJobHandedInAsTheLastAwakeWorkerStartsAJobIsNotLeftBehind) {
  zbtest::TestEnv env;
  zbtest::Spinners spinners;
  constexpr int kRounds = zbtest::kSanitized ? 150 : 600;
  struct Round {
    std::atomic<bool> secondStarted{false};
    std::atomic<int> done{0};
    std::atomic<int> stuck{0};
  };
  static Round* round;
  auto first = [](void*) -> unsigned int {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!round->secondStarted.load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    if (!round->secondStarted.load()) ++round->stuck;
    ++round->done;
    return 0;
  };
  auto second = [](void*) -> unsigned int {
    round->secondStarted = true;
    ++round->done;
    return 0;
  };
  int stuck = 0;
  {
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("Handover", ZbThreadPool::kNoTimeout, 2, 2, 2));
    uint32_t seed = 7;
    for (int i = 0; i < kRounds && stuck == 0; ++i) {
      Round r;
      round = &r;
      // Around the end of the workers' search, so that one may be asleep
      // while the other still looks.
      seed = seed * 1103515245 + 12345;
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((seed >> 16) % 100);
      while (std::chrono::steady_clock::now() < until) {
      }
      pool.doWork(0, first, nullptr, nullptr);
      seed = seed * 1103515245 + 12345;
      for (uint32_t n = (seed >> 16) % 256; n > 0; --n) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      pool.doWork(0, second, nullptr, nullptr);
      const auto end = std::chrono::steady_clock::now() + 60s;
      while (r.done.load() != 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::yield();
      }
      ASSERT_EQ(2, r.done.load()) << "round " << i;
      stuck += r.stuck.load();
      if (stuck != 0) ADD_FAILURE() << "round " << i << ": the second job waited 20 s";
    }
    EXPECT_TRUE(pool.waitForAllThreads(true, false, false, 60));
  }
  spinners.Stop();
  EXPECT_EQ(0, stuck);
}

// Every worker in a job and none asleep: the job waits for the first worker
// back, whichever way it comes back, and the queries see it meanwhile.
TEST(PoolHandIn, AJobHandedInWhileEveryWorkerIsBusyStartsWithTheFirstOneBack) {
  enum class Back { kJobEnds, kLeavesAboveTheMaximum };
  for (Back back : {Back::kJobEnds, Back::kLeavesAboveTheMaximum}) {
    SCOPED_TRACE(back == Back::kJobEnds ? "job ends" : "leaves above the maximum");
    zbtest::TestEnv env;
    Gate gateA, gateB;
    Job a, b, c;
    a.gate = &gateA;
    b.gate = &gateB;
    {
      ZbThreadPool pool;
      ASSERT_TRUE(pool.initThreadPool("Busy", ZbThreadPool::kNoTimeout, 2, 2, 0));
      pool.doWork(0, RunJob, &a, nullptr);
      pool.doWork(0, RunJob, &b, nullptr);
      ASSERT_TRUE(Eventually([&] { return a.started.load() && b.started.load(); }));
      ASSERT_NE(0u, pool.doWork(7, RunJob, &c, nullptr));
      EXPECT_EQ(1u, pool.getTotalWorkerListCount());
      EXPECT_EQ(1u, pool.getPendingWorkCount(7));
      if (back == Back::kLeavesAboveTheMaximum) {
        ASSERT_TRUE(pool.setMaxCount(1));
        gateA.Open();
        ASSERT_TRUE(Eventually([&] { return pool.getCurrentThreadCount() == 1; }));
        EXPECT_FALSE(c.started.load());
        gateB.Open();
      } else {
        gateA.Open();
      }
      ASSERT_TRUE(Eventually([&] { return c.ran.load(); }));
      gateA.Open();
      gateB.Open();
      EXPECT_TRUE(pool.waitForAllThreads(true, false, false, 60));
      EXPECT_EQ(0u, pool.getTotalWorkerListCount());
    }
  }
}

}  // namespace
