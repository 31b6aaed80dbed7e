// ZbThreadPool keeps the hand-in order of each serial id on a machine with
// more runnable threads than CPUs: a thread that hands in a job can be
// preempted halfway through, and no later job of any id may pass it then.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/zbthreadpool.h"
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

unsigned int RunInOrder(void* arg) {
  const Job* job = static_cast<const Job*>(arg);
  Serial& s = *job->serial;
  if (s.inFlight.fetch_add(1) != 0) ++s.overlapped;
  const int expected = s.next.load(std::memory_order_relaxed);
  if (expected != job->seq && s.outOfOrder.fetch_add(1) == 0) {
    std::snprintf(s.first, sizeof s.first, "seq %d ran when %d expected", job->seq, expected);
  }
  s.next.store(job->seq + 1, std::memory_order_relaxed);
  s.inFlight.fetch_sub(1);
  return 0;
}

class PoolOrder : public testing::Test {
 protected:
  zbtest::TestEnv env_;
};

TEST_F(PoolOrder, NoJobOvertakesAnEarlierOneOfItsIdOnAnOversubscribedMachine) {
  // Spinners on every CPU: submitters and workers are preempted all the time,
  // also in the middle of a hand-in.
  std::atomic<bool> spin{true};
  std::vector<std::thread> spinners;
  const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cpus; ++i) {
    spinners.emplace_back([&] {
      while (spin.load(std::memory_order_relaxed)) {
      }
    });
  }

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
  spin = false;
  for (auto& t : spinners) t.join();

  EXPECT_EQ(0, refused.load());
  for (int t = 0; t < kSubmitters; ++t) {
    const Serial& s = serials[t];
    EXPECT_EQ(0, s.overlapped.load()) << "id " << t + 1;
    EXPECT_EQ(0, s.outOfOrder.load()) << "id " << t + 1 << ": " << s.first;
    EXPECT_EQ(kPerSubmitter, s.next.load()) << "id " << t + 1;
  }
  EXPECT_EQ(int64_t{kSubmitters} * kPerSubmitter, pool.getServiceIdCount());
}

}  // namespace
