// ZbThreadPool keeps the hand-in order of each serial id on a machine with
// more runnable threads than CPUs: a thread that hands in a job can be
// preempted halfway through, and no later job of any id may pass it then.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/zbthreadpool.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/spinners.h"
#include "support/test_env.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kPerSubmitter = 4'000;
#else
constexpr int kPerSubmitter = 50'000;
#endif
constexpr int kSubmitters = 32;

struct Serial {
  std::atomic<int> next{0};
  std::atomic<int> inFlight{0};
  std::atomic<int> outOfOrder{0};
  std::atomic<int> overlapped{0};
  char first[96] = {};  // the first fault, written once
};

struct Job {
  Serial* serial;
  int seq;
};

// Counts the job in flight for `hold`, then checks that it runs in its turn.
void RunChecked(Serial& s, int seq, std::chrono::milliseconds hold) {
  if (s.inFlight.fetch_add(1) != 0) ++s.overlapped;
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  const int expected = s.next.load(std::memory_order_relaxed);
  if (expected != seq && s.outOfOrder.fetch_add(1) == 0) {
    std::snprintf(s.first, sizeof s.first, "seq %d ran when %d expected", seq, expected);
  }
  s.next.store(seq + 1, std::memory_order_relaxed);
  s.inFlight.fetch_sub(1);
}

unsigned int RunInOrder(void* arg) {
  const Job* job = static_cast<const Job*>(arg);
  RunChecked(*job->serial, job->seq, std::chrono::milliseconds(0));
  return 0;
}

class PoolOrder : public testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(PoolOrder, NoJobOvertakesAnEarlierOneOfItsIdOnAnOversubscribedMachine) {
  // Spinners on every CPU: submitters and workers are preempted all the time,
  // also in the middle of a hand-in.
  zbtest::Spinners spinners;

  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Order", 60, 0, 8, 1));
  std::vector<Serial> serials(kSubmitters);
  std::vector<std::vector<Job>> jobs(kSubmitters);
  for (int t = 0; t < kSubmitters; ++t) {
    for (int i = 0; i < kPerSubmitter; ++i) jobs[t].push_back({&serials[t], i});
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      uint32_t last = 0;
      for (int i = 0; i < kPerSubmitter; ++i) {
        const uint32_t number = pool.doWork(t + 1, &RunInOrder, &jobs[t][i], nullptr);
        // Numbers follow the order of queuing, so one thread's rise.
        if (number == 0 || number <= last) ++refused;
        last = number;
      }
    });
  }
  for (auto& t : submitters) t.join();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 600));
  spinners.Stop();

  EXPECT_EQ(0, refused.load());
  for (int t = 0; t < kSubmitters; ++t) {
    const Serial& s = serials[t];
    EXPECT_EQ(0, s.overlapped.load()) << "id " << t + 1;
    EXPECT_EQ(0, s.outOfOrder.load()) << "id " << t + 1 << ": " << s.first;
    EXPECT_EQ(kPerSubmitter, s.next.load()) << "id " << t + 1;
  }
  EXPECT_EQ(int64_t{kSubmitters} * kPerSubmitter, pool.getServiceIdCount());
}

using zbtest::Gate;

struct Held {
  Gate* gate;
  std::atomic<int>* running;
};

unsigned int WaitAtGate(void* arg) {
  const Held* held = static_cast<const Held*>(arg);
  ++*held->running;
  held->gate->Wait();
  return 0;
}

// A job of one serial id that stays in flight a while, so that another job
// of its id started meanwhile is seen.
struct Slow {
  Serial* serial;
  int seq;
  std::atomic<bool> started{false};
};

unsigned int RunSlowly(void* arg) {
  Slow* job = static_cast<Slow*>(arg);
  job->started = true;
  RunChecked(*job->serial, job->seq, std::chrono::milliseconds(200));
  return 0;
}

TEST_F(PoolOrder, AnIdWhoseJobsWereDiscardedStillRunsOneJobAtATime) {
  // Discarded while waiting in the ready line; then one job handed in before
  // the workers are free and one while it runs, or both before.
  for (const bool secondWhileFirstRuns : {false, true}) {
    SCOPED_TRACE(secondWhileFirstRuns ? "second while the first runs" : "both before");
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("Discard", 60, 2, 2, 2));
    Gate gate;
    std::atomic<int> running{0};
    Held held{&gate, &running};
    pool.doWork(101, &WaitAtGate, &held, nullptr);
    pool.doWork(102, &WaitAtGate, &held, nullptr);
    ASSERT_TRUE(zbtest::Eventually([&] { return running.load() == 2; }));

    Serial serial;
    Slow a{&serial, -1}, b{&serial, 0}, c{&serial, 1};
    pool.doWork(3, &RunSlowly, &a, nullptr);
    std::vector<void*> out;
    ASSERT_TRUE(pool.forceDiscardQueuedWorkers(3, out));
    EXPECT_EQ(std::vector<void*>{&a}, out);
    EXPECT_EQ(0u, pool.getReadyWorksCount());
    pool.doWork(3, &RunSlowly, &b, nullptr);
    if (!secondWhileFirstRuns) pool.doWork(3, &RunSlowly, &c, nullptr);
    EXPECT_EQ(1u, pool.getReadyWorksCount());
    gate.Open();
    if (secondWhileFirstRuns) {
      ASSERT_TRUE(zbtest::Eventually([&] { return b.started.load(); }));
      pool.doWork(3, &RunSlowly, &c, nullptr);
    }
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    EXPECT_EQ(0, serial.overlapped.load());
    EXPECT_EQ(0, serial.outOfOrder.load()) << serial.first;
    EXPECT_EQ(2, serial.next.load());
    EXPECT_FALSE(a.started.load());
    EXPECT_EQ(0u, pool.getReadyWorksCount());
    EXPECT_EQ(0u, pool.getTotalWorkerListCount());
  }
}

// A job that may be discarded: checks it runs alone and after every
// earlier job of its id that ran, and notes whether it ran.
struct Churned {
  Serial* serial;
  int seq;
  std::atomic<int> ran{0};
  std::atomic<int> taken{0};
};

unsigned int RunChurned(void* arg) {
  Churned* job = static_cast<Churned*>(arg);
  Serial& s = *job->serial;
  if (s.inFlight.fetch_add(1) != 0) ++s.overlapped;
  const int last = s.next.load(std::memory_order_relaxed);
  if (job->seq < last && s.outOfOrder.fetch_add(1) == 0) {
    std::snprintf(s.first, sizeof s.first, "seq %d ran after %d", job->seq, last - 1);
  }
  s.next.store(job->seq + 1, std::memory_order_relaxed);
  ++job->ran;
  s.inFlight.fetch_sub(1);
  return 0;
}

TEST_F(PoolOrder, DiscardsWhileJobsFlowTakeEachJobOnceAndKeepTheRestInOrder) {
  // An id emptied by a fetch while its turn waits in the ready line, is in a
  // worker's hand, or is on its way back from a job: whatever is left runs
  // alone and in order, every job runs or is taken out exactly once, and the
  // counts come back to nothing.
#if defined(__SANITIZE_THREAD__)
  constexpr int kPerId = 2'000;
#else
  constexpr int kPerId = 20'000;
#endif
  constexpr int kIds = 8;
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Churn", 60, 0, 8, 1));
  std::vector<Serial> serials(kIds);
  std::vector<std::unique_ptr<Churned[]>> jobs;
  for (int id = 0; id < kIds; ++id) {
    jobs.push_back(std::make_unique<Churned[]>(kPerId));
    for (int i = 0; i < kPerId; ++i) {
      jobs[id][i].serial = &serials[id];
      jobs[id][i].seq = i;
    }
  }
  std::atomic<int> submitting{kIds};
  std::vector<std::thread> threads;
  for (int id = 0; id < kIds; ++id) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < kPerId; ++i) pool.doWork(id + 1, &RunChurned, &jobs[id][i], nullptr);
      --submitting;
    });
  }
  std::atomic<int> fetches{0};
  threads.emplace_back([&] {
    std::vector<void*> out;
    for (int round = 0; submitting.load() > 0; ++round) {
      const int64_t id = 1 + round % kIds;
      const bool found = round % 3 == 0 ? pool.forceDiscardQueuedWorkers(id, out)
                                        : pool.fetchQueuedWorkers(id, out, 1 + round % 4);
      if (found) ++fetches;
      for (void* arg : out) ++static_cast<Churned*>(arg)->taken;
      if (round % 16 == 0) std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 600));

  int ran = 0;
  for (int id = 0; id < kIds; ++id) {
    const Serial& s = serials[id];
    EXPECT_EQ(0, s.overlapped.load()) << "id " << id + 1;
    EXPECT_EQ(0, s.outOfOrder.load()) << "id " << id + 1 << ": " << s.first;
    int once = 0;
    for (int i = 0; i < kPerId; ++i) {
      once += jobs[id][i].ran.load() + jobs[id][i].taken.load() == 1 ? 1 : 0;
      ran += jobs[id][i].ran.load();
    }
    EXPECT_EQ(kPerId, once) << "id " << id + 1;
    EXPECT_EQ(0u, pool.getPendingWorkCount(id + 1));
  }
  std::printf("%d of %d jobs ran, %d fetches found their id\n", ran, kIds * kPerId, fetches.load());
  EXPECT_EQ(0u, pool.getReadyWorksCount());
  EXPECT_EQ(0u, pool.getTotalWorkerListCount());
  EXPECT_EQ(0u, pool.getCurrentBusyThreadCount());
}

TEST_F(PoolOrder, TakingSerialZeroJobsOutLowersTheReadyCount) {
  // One worker, held: the serial-id-0 jobs wait. Some taken out, then the
  // rest; then some, and what is left runs.
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("Zero", 60, 1, 1, 1));
  Serial serial;
  std::vector<Job> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back({&serial, i});
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "all taken out" : "one left");
    Gate gate;
    std::atomic<int> running{0};
    Held held{&gate, &running};
    pool.doWork(9, &WaitAtGate, &held, nullptr);
    ASSERT_TRUE(zbtest::Eventually([&] { return running.load() == 1; }));
    for (Job& job : jobs) pool.doWork(0, &RunInOrder, &job, nullptr);
    EXPECT_EQ(5u, pool.getReadyWorksCount());
    std::vector<void*> out;
    ASSERT_TRUE(pool.fetchQueuedWorkers(0, out, 2));
    EXPECT_EQ((std::vector<void*>{&jobs[0], &jobs[1]}), out);
    EXPECT_EQ(3u, pool.getReadyWorksCount());
    ASSERT_TRUE(pool.fetchQueuedWorkers(0, out, all ? 3 : 2));
    EXPECT_EQ(all ? 0u : 1u, pool.getReadyWorksCount());
    EXPECT_EQ(all ? 0u : 1u, pool.getTotalWorkerListCount());
    serial.next = all ? 0 : 4;
    gate.Open();
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    EXPECT_EQ(0u, pool.getReadyWorksCount());
    EXPECT_EQ(all ? 0 : 5, serial.next.load());
    EXPECT_EQ(0, serial.outOfOrder.load()) << serial.first;
  }
}

}  // namespace
