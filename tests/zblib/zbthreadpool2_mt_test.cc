// ZbThreadPool2: FIFO order, waiting for idle, growing and shrinking, the
// registry's say, the destructor, exceptions from jobs and its statistics.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool2.h"
#include "support/eventually.h"
#include "support/zbd_log_fixture.h"

namespace {

// Drives a first-in, first-out worker pool through its public calls and checks what jobs recorded,
// how many threads remain and what was logged. Tests pass RecordJob a pointer to a Job, which
// leads the worker to a shared Recorder. Tests that need a known number of busy workers set the
// recorder's gate before handing in, poll until the jobs are held, then open it. The arguments
// after the name in initThreadPool act as idle timeout in seconds, starting threads, maximum and
// minimum.
constexpr auto kLimit = std::chrono::seconds(60);

using zbtest::Eventually;

// The mutex guards open and started; the atomic counters can be polled without it. Reading started
// without the lock relies on wait() having covered every job that appends to it.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool useGate = false;
  std::vector<int> started;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  void Open() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

struct Job {
  Recorder* r;
  int tag;
};

// Appending under the lock before anything else makes started show the order in which jobs began.
// That equals the hand-in order only with a single worker.
void RecordJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  Recorder* r = job->r;
  {
    std::unique_lock<std::mutex> lock(r->m);
    r->started.push_back(job->tag);
    ++r->running;
    // Waiting releases the mutex, so several jobs can be held here at once. The time limit lets a
    // job go on even if the gate is never opened.
    if (r->useGate) r->cv.wait_for(lock, kLimit, [&] { return r->open; });
  }
  // Sleeping outside the lock lets jobs overlap and gives a wait() that returns too early time to
  // show as a low finished count.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  --r->running;
  ++r->finished;
}

class Pool2 : public zbtest::ZbdLogTest {};

TEST_F(Pool2, JobsStartInHandInOrderAndWaitCoversThemAll) {
  ZbThreadPool2 pool;
  ASSERT_TRUE(pool.initThreadPool("Fifo", 60, 0, 1, 0));
  EXPECT_TRUE(pool.wait()) << "idle pool";
  Recorder r;
  Job jobs[20];
  for (int i = 0; i < 20; ++i) {
    jobs[i] = {&r, i};
    pool.doWork(&RecordJob, &jobs[i]);
  }
  pool.wait();
  EXPECT_EQ(20, r.finished.load());
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(expected, r.started);
  // The refused call must also leave the settings alone: the maximum stays 1, not 4.
  EXPECT_FALSE(pool.initThreadPool("Again", 60, 0, 4, 0)) << "a second initialisation";
  EXPECT_EQ(1u, pool.getMaxCount());

  // Several workers, jobs handed in from many threads while one waits.
  ZbThreadPool2 wide;
  ASSERT_TRUE(wide.initThreadPool("Wide", 60, 2, 6, 0));
  Recorder many;
  // Sized up front so that the addresses handed to the pool stay valid. Each submitter writes only
  // its own slots, for example thread 3 with i = 5 fills slot 305.
  std::vector<Job> manyJobs(800);
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        manyJobs[t * 100 + i] = {&many, t * 100 + i};
        wide.doWork(&RecordJob, &manyJobs[t * 100 + i]);
      }
    });
  }
  // Joining first means all 800 jobs are handed in before wait() starts, so the exact count below
  // holds.
  for (auto& t : submitters) t.join();
  wide.wait();
  EXPECT_EQ(800, many.finished.load());
  EXPECT_LE(wide.getCurrentThreadCount(), 6u);
}

TEST_F(Pool2, IdleWorkersEndAfterTheTimeoutDownToTheMinimum) {
  ZbThreadPool2 pool;
  ASSERT_TRUE(pool.initThreadPool("Shrink", 1, 0, 4, 1));
  Recorder r;
  r.useGate = true;
  Job jobs[6];
  // Six gated jobs against a maximum of four leave four running and two queued.
  for (int i = 0; i < 6; ++i) {
    jobs[i] = {&r, i};
    pool.doWork(&RecordJob, &jobs[i]);
  }
  ASSERT_TRUE(Eventually([&] { return r.running.load() == 4; }));
  EXPECT_EQ(4u, pool.getCurrentThreadCount());
  // Longer than the 1 s timeout, so a busy worker wrongly counted as idle would be gone by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(4u, pool.getCurrentThreadCount()) << "busy workers never time out";
  r.Open();
  pool.wait();
  EXPECT_TRUE(Eventually([&] { return pool.getCurrentThreadCount() == 1; }));
  // More than two further timeouts pass, showing that the last worker is kept by the minimum of 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(1u, pool.getCurrentThreadCount());
}

TEST_F(Pool2, TimeoutsOfZeroAndAbove32BitsOfMillisecondsHoldIdleWorkers) {
  // 4294968 s is 704 ms once multiplied into 32 bits.
  ZbThreadPool2 longWait;
  // With a minimum of 0, only the timeout keeps this one starting worker alive.
  ASSERT_TRUE(longWait.initThreadPool("Long", 4294968, 1, 2, 0));
  ZbThreadPool2 zero;
  ASSERT_TRUE(zero.initThreadPool("Zero", 0, 2, 4, 2));
  // On POSIX clock() counts the CPU time of the whole process, so sleeping adds almost nothing
  // while a worker spinning on a zero timeout would exceed the bound.
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_EQ(1u, longWait.getCurrentThreadCount());
  EXPECT_EQ(2u, zero.getCurrentThreadCount());
  EXPECT_LT(cpu, 0.5) << "idle workers used " << cpu << " s of CPU in 2 s";
  Recorder r;
  Job job{&r, 1};
  zero.doWork(&RecordJob, &job);
  zero.wait();
  EXPECT_EQ(1, r.finished.load());
}

TEST_F(Pool2, OnlySetMaxCountEndsTheRegistrysSay) {
  const std::vector<std::pair<std::string, std::function<void(ZbThreadPool2&)>>> cases = {
      {"Untouched", [](ZbThreadPool2&) {}},
      {"SetMin", [](ZbThreadPool2& p) { p.setMinCount(1); }},
      {"SetTimeout", [](ZbThreadPool2& p) { p.setThreadTimeout(9); }},
      {"Increase", [](ZbThreadPool2& p) { p.increaseMaxCount(1); }},
      {"SetMax", [](ZbThreadPool2& p) { p.setMaxCount(5); }},
  };
  for (const auto& [name, set] : cases) {
    ZbThreadPool2 pool;
    ASSERT_TRUE(pool.initThreadPool(name.c_str(), 60, 0, 4, 0));
    set(pool);
    // Written after the setter has run, so the refresh decides which wins. Increase, for instance,
    // goes from 4 to 5 and is then overridden to 3, while SetMax keeps its 5.
    ASSERT_EQ(1, store_.setNumber("Zbd", (name + "_MaxThreads").c_str(), 3));
    pool.RefreshParameters();
    EXPECT_EQ(name == "SetMax" ? 5u : 3u, pool.getMaxCount()) << name;
  }
  // A minimum of 2 above a maximum of 1 is refused.
  EXPECT_FALSE(ZbThreadPool2().initThreadPool("Bad", 60, 0, 1, 2));
}

TEST_F(Pool2, DestructorFinishesRunningJobsAndDropsQueuedOnes) {
  // The recorder, jobs and opener are declared outside the inner scope because workers and the
  // opener still use them while the pool's destructor runs.
  Recorder r;
  r.useGate = true;
  Job jobs[12];
  std::thread opener;
  {
    ZbThreadPool2 pool;
    ASSERT_TRUE(pool.initThreadPool("End", 60, 0, 2, 0));
    for (int i = 0; i < 12; ++i) {
      jobs[i] = {&r, i};
      pool.doWork(&RecordJob, &jobs[i]);
    }
    // Both workers must hold a job before the scope ends; this fixes the split at 2 running and 10
    // queued.
    ASSERT_TRUE(Eventually([&] { return r.running.load() == 2; }));
    opener = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      r.Open();
    });
  }
  EXPECT_EQ(2, r.finished.load());
  opener.join();
}

TEST_F(Pool2, AThrowingJobIsLoggedAndTheWorkerGoesOn) {
  ZbThreadPool2 pool;
  ASSERT_TRUE(pool.initThreadPool("Throw", 60, 0, 1, 0));
  // The unary plus turns the lambda into a plain function pointer.
  pool.doWork(
      +[](void*) { throw ZbException("Job::run", "disk gone", "job.cc", 7, 0); }, nullptr);
  pool.doWork(
      +[](void*) { throw "plain text"; }, nullptr);
  Recorder r;
  Job job{&r, 1};
  pool.doWork(&RecordJob, &job);
  pool.wait();
  EXPECT_EQ(1, r.finished.load());
  // The shared prefix matches both lines, one per throwing job; the next two checks tell them
  // apart by text.
  EXPECT_EQ(2, Count("Exception thrown from worker function. Exception ["));
  EXPECT_EQ(1, Count("Exception thrown from worker function. Exception [plain text]"));
  EXPECT_EQ(1, Count("Exception thrown from worker function. Exception [disk gone]"));
}

// The first pool to register starts the monitor, whose start writes its
// intervals (at level 3); an unnamed pool is not watched.
class Pool2Watched : public zbtest::ZbdLogTest {
 protected:
  Pool2Watched() : ZbdLogTest(3) {}
};

TEST_F(Pool2Watched, OnlyANamedPoolRegistersWithTheMonitor) {
  const std::string started = "Thread pool monitor interval [";
  {
    // The unnamed pool has to come first: after a named one had started the monitor, a count of 0
    // could no longer be expected.
    ZbThreadPool2 unnamed;
    ASSERT_TRUE(unnamed.initThreadPool("", 60, 0, 1, 0));
    EXPECT_EQ(0, Count(started));
  }
  ZbThreadPool2 noName;  // a null name is "N/A"
  ASSERT_TRUE(noName.initThreadPool(nullptr, 60, 0, 1, 0));
  EXPECT_EQ(1, Count(started));
}

TEST_F(Pool2, StatisticsLineIsWrittenEveryTimeAndCarriesPendingJobs) {
  ZbThreadPool2 pool;
  ASSERT_TRUE(pool.initThreadPool("Stat2", 60, 0, 1, 0));
  pool.Monitor();
  EXPECT_EQ(1, Count("TPool [Stat2]. Tot [0], Pend [0], Comp [0], Max Par [0], Avg Work Time "
                     "[0.00 s], Avg Wait Time [0.00 s]"));
  Recorder r;
  r.useGate = true;
  Job jobs[3] = {{&r, 0}, {&r, 1}, {&r, 2}};
  for (Job& j : jobs) pool.doWork(&RecordJob, &j);
  ASSERT_TRUE(Eventually([&] { return r.running.load() == 1; }));
  pool.Monitor();
  // Pending includes the job being run: 3 handed in less 0 completed gives 3, although one is
  // already on the worker.
  EXPECT_EQ(1, Count("TPool [Stat2]. Tot [3], Pend [3], Comp [0], Max Par [1]"));
  r.Open();
  pool.wait();
  pool.Monitor();
  // The parallel figure is a peak, so it stays 1 after the pool has gone idle.
  EXPECT_EQ(1, Count("TPool [Stat2]. Tot [3], Pend [0], Comp [3], Max Par [1]"));
}

}  // namespace
