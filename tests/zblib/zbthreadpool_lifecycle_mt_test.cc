// The pools' lifecycle: member calls made from a job or from another thread
// while the pool ends, is terminated, grows, shrinks through time-outs, or is
// copied by fork(), for both pool kinds; fork() also for the periodic task
// manager and the metrics. Run under AddressSanitizer (a worker's record
// freed while it runs, records leaked) and ThreadSanitizer.
//
//   event            | from a job of the pool             | from another thread
//   -----------------+------------------------------------+------------------------------------
//   destroy          | GrowsThePoolWhileItIsDestroyed (1) | (a call must end before the pool
//                    |                                    |  goes: nothing to test)
//   terminate (2)    | TwoJobsThatTerminateAtOnce,        | NoWorkerStartsWhileATerminateRuns
//                    | NoWorkerStartsWhileATerminateRuns  |  (the terminate's caller),
//                    |                                    | BehindACallThatBlocks
//   setMaxCount,     | GrowsThePoolWhileItIsDestroyed,    | MemberCallsMeetWorkersThatTimeOut
//   increaseMaxCount | MemberCallsMeetWorkersThatTimeOut  |
//   time-out shrink  | MemberCallsMeetWorkersThatTimeOut  | MemberCallsMeetWorkersThatTimeOut
//   fork()           | AChildForkedFromAJob...            | AForkedChildFinds... (each kind),
//                    |                                    |  ...PeriodicTaskManager, ...Metrics
//
//   (1) both kinds, with increaseMaxCount and with setMaxCount + doWork.
//   (2) ZbThreadPool only; ZbThreadPool2 has no terminate.
// AnIdHandedInBeforeAJobEnds... holds a job's end against the hand-in ring.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbperiodictaskmgr.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpool2.h"
#include "support/eventually.h"
#include "support/gate.h"
#include "support/sanitizers.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using zbtest::Eventually;

// The sanitizers' own allocators and thread tables are not made whole in a
// child forked from a threaded process: a thread started there may wait for
// ever on a lock a parent's thread held.
using zbtest::kAddressSanitizer;
using zbtest::kSanitized;
constexpr int kForkRounds = kSanitized ? 6 : 24;

// AddressSanitizer's allocator is such a lock: a forked child that allocates
// while a parent's thread held it waits for ever (1-2 % of forks under load).
#define SKIP_FORK_UNDER_ASAN()                                                          \
  if (kAddressSanitizer) {                                                              \
    GTEST_SKIP() << "AddressSanitizer's allocator is not made whole in a forked child"; \
  }

class Lifecycle : public testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// Busy-waits: a job that must not reach a cancellation point.
void Spin(std::chrono::milliseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// --- Both pool kinds behind one face -----------------------------------------------------------

struct Shared {
  std::atomic<int> ran{0};  // jobs handed in by a job that ran
  std::atomic<bool> started{false};
  std::atomic<bool> grown{false};
  std::atomic<bool> growOk{false};
  std::atomic<bool> refused{false};  // a hand-in got no job number
  std::function<void()> during;      // what the first job does
};

unsigned int CountJob1(void* arg) {
  ++static_cast<Shared*>(arg)->ran;
  return 0;
}
void CountJob2(void* arg) { ++static_cast<Shared*>(arg)->ran; }

struct SerialPool {
  static constexpr const char* kKind = "ZbThreadPool";
  ZbThreadPool pool;
  bool init(const char* name, uint32_t timeout, uint32_t initial, unsigned max, unsigned min) {
    return pool.initThreadPool(name, timeout, initial, max, min);
  }
  // False when the pool refused the job.
  bool hand(Shared* s) { return pool.doWork(0, &CountJob1, s, nullptr) != 0; }
  bool handFirst(Shared* s) {
    return pool.doWork(
               0,
               [](void* a) -> unsigned {
                 static_cast<Shared*>(a)->during();
                 return 0;
               },
               s, nullptr) != 0;
  }
  uint32_t threads() { return pool.getCurrentThreadCount(); }
};

struct FifoPool {
  static constexpr const char* kKind = "ZbThreadPool2";
  ZbThreadPool2 pool;
  bool init(const char* name, uint32_t timeout, uint32_t initial, unsigned max, unsigned min) {
    return pool.initThreadPool(name, timeout, initial, max, min);
  }
  bool hand(Shared* s) {
    try {
      pool.doWork(&CountJob2, s);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  bool handFirst(Shared* s) {
    pool.doWork([](void* a) { static_cast<Shared*>(a)->during(); }, s);
    return true;
  }
  uint32_t threads() { return pool.getCurrentThreadCount(); }
};

enum class Grow { kIncreaseMaxCount, kSetMaxCountThenDoWork };

// A pool of one worker whose job, 200 ms in, grows the pool and hands in 8
// jobs while the pool is being destroyed (as soon as the job runs: a job
// still queued when the pool ends is dropped, not waited for). No worker may
// start then: the 8 hand-ins are refused, and no record of a running worker
// is freed.
template <typename Pool>
void GrowWhileDestroyed(Grow grow) {
  Shared s;
  auto pool = std::make_unique<Pool>();
  ASSERT_TRUE(pool->init("GrowEnd", 1, 0, 1, 0));
  Pool* raw = pool.get();
  s.during = [&s, raw, grow] {
    s.started = true;
    std::this_thread::sleep_for(200ms);
    if (grow == Grow::kIncreaseMaxCount) {
      s.growOk = raw->pool.increaseMaxCount(3);
    } else {
      s.growOk = raw->pool.setMaxCount(4);
    }
    for (int i = 0; i < 8; ++i) {
      if (!raw->hand(&s)) s.refused = true;
    }
    s.grown = true;
  };
  ASSERT_TRUE(pool->handFirst(&s));
  ASSERT_TRUE(Eventually([&] { return s.started.load(); }));
  pool.reset();
  EXPECT_TRUE(s.grown.load()) << "the running job was not waited for";
  EXPECT_TRUE(s.growOk.load()) << "the setter answers as for any pool";
  EXPECT_TRUE(s.refused.load()) << "a hand-in while the pool ends was taken, to be dropped";
  EXPECT_EQ(s.ran.load(), 0) << "a worker started while the pool ended";
}

TEST_F(Lifecycle, AJobThatGrowsThePoolWhileItIsDestroyedStartsNoWorker) {
  for (Grow grow : {Grow::kIncreaseMaxCount, Grow::kSetMaxCountThenDoWork}) {
    SCOPED_TRACE(grow == Grow::kIncreaseMaxCount ? "increaseMaxCount" : "setMaxCount + doWork");
    {
      SCOPED_TRACE(SerialPool::kKind);
      GrowWhileDestroyed<SerialPool>(grow);
    }
    {
      SCOPED_TRACE(FifoPool::kKind);
      GrowWhileDestroyed<FifoPool>(grow);
    }
  }
}

// --- A job's end and the hand-in ring -----------------------------------------------------------

struct ReturnOrder {
  zbtest::Gate releaseA, releaseX, releaseHook;
  std::atomic<bool> aRuns{false}, xRuns{false}, hookHeld{false};
  std::atomic<int> firstAfterA{0};  // 'B' or 'A': the first of B1 and A2 to start
};

void HoldReturnOfThree(void* arg, int64_t serialId) {
  auto* r = static_cast<ReturnOrder*>(arg);
  if (serialId != 3 || r->hookHeld.exchange(true)) return;
  r->releaseHook.Wait();
}

unsigned int JobA1(void* arg) {
  auto* r = static_cast<ReturnOrder*>(arg);
  r->aRuns = true;
  r->releaseA.Wait();
  return 0;
}
unsigned int JobX(void* arg) {
  auto* r = static_cast<ReturnOrder*>(arg);
  r->xRuns = true;
  r->releaseX.Wait();
  return 0;
}
unsigned int JobA2(void* arg) {
  int none = 0;
  static_cast<ReturnOrder*>(arg)->firstAfterA.compare_exchange_strong(none, 'A');
  return 0;
}
unsigned int JobB1(void* arg) {
  int none = 0;
  static_cast<ReturnOrder*>(arg)->firstAfterA.compare_exchange_strong(none, 'B');
  return 0;
}

// Serial id 2's job is handed in (and left in the hand-in ring, as a worker
// is on its way back from a job) before id 1's job ends: id 1 goes to the
// line behind id 2, and its worker takes id 2's job first.
TEST_F(Lifecycle, AnIdHandedInBeforeAJobEndsIsTakenBeforeThatJobsIdAgain) {
  ReturnOrder r;  // outlives the pool, whose workers call the hook
  ZbThreadPool pool;
  pool.setReturnHookForTesting(&HoldReturnOfThree, &r);
  ASSERT_TRUE(pool.initThreadPool("ReturnOrder", 60, 2, 2, 2));
  pool.doWork(1, &JobA1, &r, nullptr);
  pool.doWork(1, &JobA2, &r, nullptr);
  pool.doWork(3, &JobX, &r, nullptr);
  ASSERT_TRUE(Eventually([&] { return r.aRuns.load() && r.xRuns.load(); }));
  r.releaseX.Open();
  ASSERT_TRUE(Eventually([&] { return r.hookHeld.load(); }));
  // The other worker is on its way back (held): the job waits in the ring.
  pool.doWork(2, &JobB1, &r, nullptr);
  r.releaseA.Open();
  ASSERT_TRUE(Eventually([&] { return r.firstAfterA.load() != 0; }));
  EXPECT_EQ(static_cast<char>(r.firstAfterA.load()), 'B');
  r.releaseHook.Open();
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
}

// --- terminateAllThreads -----------------------------------------------------------------------

struct TermState {
  ZbThreadPool* pool = nullptr;
  std::atomic<bool> terminating{false};
  std::atomic<int> arrived{0};
  std::atomic<int> returned{0};
  std::atomic<int> ran{0};
  std::atomic<uint32_t> threadsDuring{0};  // as the growing job saw them
};

unsigned int RanJob(void* arg) {
  ++static_cast<TermState*>(arg)->ran;
  return 0;
}

// Runs without a cancellation point until another thread has begun a
// terminate, then grows the pool and hands work in.
unsigned int GrowDuringTerminate(void* arg) {
  auto* t = static_cast<TermState*>(arg);
  ++t->arrived;
  while (!t->terminating.load()) {
  }
  Spin(30ms);
  t->pool->increaseMaxCount(2);
  for (int i = 0; i < 3; ++i) t->pool->doWork(0, &RanJob, t, nullptr);
  t->threadsDuring = t->pool->getCurrentThreadCount();
  ++t->returned;
  return 0;
}

// A job of another thread's terminate grows the pool: the worker it would
// start is not among those the terminate ends, so none starts until it ends;
// then workers start for the jobs it handed in.
TEST_F(Lifecycle, NoWorkerStartsWhileATerminateRuns) {
  TermState t;
  ZbThreadPool pool;
  t.pool = &pool;
  ASSERT_TRUE(pool.initThreadPool("TermGrow", 60, 0, 1, 0));
  pool.doWork(0, &GrowDuringTerminate, &t, nullptr);
  ASSERT_TRUE(Eventually([&] { return t.arrived.load() == 1; }));
  t.terminating = true;
  pool.terminateAllThreads();
  // A job still running when the terminate's wait ran out was handed off,
  // and what it sees after that is not the terminate's (a machine too busy
  // to run it in half a second).
  if (t.returned.load() == 1) {
    EXPECT_EQ(t.threadsDuring.load(), 1u) << "a worker started during the terminate";
  }
  // The jobs it handed in stay and run once the terminate is done.
  EXPECT_TRUE(Eventually([&] { return t.ran.load() == 3; }));
  pool.doWork(0, &RanJob, &t, nullptr);
  EXPECT_TRUE(Eventually([&] { return t.ran.load() == 4; }));
}

unsigned int TerminateFromAJob(void* arg) {
  auto* t = static_cast<TermState*>(arg);
  ++t->arrived;
  // No cancellation point before the call: both calls are made.
  while (t->arrived.load() < 2) {
  }
  t->pool->terminateAllThreads();
  ++t->returned;
  // The loser of the two is being ended; it leaves as its job ends (no
  // cancellation point: AddressSanitizer cannot follow a cancellation's
  // unwind through the pool's catch).
  Spin(200ms);
  return 0;
}

// Two jobs end each other's workers at once: one terminate runs, the other
// caller (being ended) returns at once; every record and thread object goes
// (LeakSanitizer), and the pool goes on with the survivor.
TEST_F(Lifecycle, TwoJobsThatTerminateAtOnceLeaveThePoolWhole) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TermState t;
    ZbThreadPool pool;
    t.pool = &pool;
    ASSERT_TRUE(pool.initThreadPool("TermTwice", 60, 2, 2, 0));
    pool.doWork(0, &TerminateFromAJob, &t, nullptr);
    pool.doWork(0, &TerminateFromAJob, &t, nullptr);
    ASSERT_TRUE(Eventually([&] { return t.returned.load() == 2; }))
        << "a terminate was ended by the other: " << t.returned.load() << " returned";
    ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 60));
    // The loser may have been handed off (still spinning when the winner's
    // wait ran out): it leaves once its job ends.
    EXPECT_TRUE(Eventually([&] { return pool.getCurrentThreadCount() == 1u; }))
        << "the job that ran the terminate goes on";
    pool.doWork(0, &RanJob, &t, nullptr);
    EXPECT_TRUE(Eventually([&] { return t.ran.load() == 1; }));
  }
}

// A library call that holds terminates off and blocks until the test lets
// it go, as one whose directory service does not answer would.
struct Blocking {
  enum class After { kCancellationPoint, kReturns };
  After after = After::kReturns;
  std::atomic<bool> open{false};
  std::atomic<bool> inside{false};
  std::atomic<uint32_t> worker{0};
  std::atomic<bool> pastCall{false};
  std::atomic<bool> pastPoint{false};
  std::atomic<int> nextRan{0};
};

void BlockingCall(Blocking* b) {
  const zb::os::CancelGuard noTerminate;
  b->worker = ZbThread::getCurrentThreadID();
  b->inside = true;
  while (!b->open.load()) std::this_thread::sleep_for(1ms);
}

unsigned int JobInBlockingCall(void* arg) {
  auto* b = static_cast<Blocking*>(arg);
  BlockingCall(b);
  b->pastCall = true;
  if (b->after == Blocking::After::kCancellationPoint) {
    pthread_testcancel();
    b->pastPoint = true;
  }
  return 0;
}

unsigned int NextOfTheSerialId(void* arg) {
  ++static_cast<Blocking*>(arg)->nextRan;
  return 0;
}

bool ThreadLives(uint32_t tid) {
  return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

// terminateAllThreads returns while a worker is inside a call that blocks;
// the worker ends when the call returns (at the job's next cancellation
// point, or as the job ends), its serial id free only then, and frees its
// record (LeakSanitizer); a pool destroyed meanwhile waits for it to leave
// (AddressSanitizer sees a worker that touches the freed pool).
TEST_F(Lifecycle, ATerminateBehindACallThatBlocksReturnsAndTheWorkerEndsWithTheCall) {
  struct Row {
    const char* name;
    Blocking::After after;
    bool destroyWhileBlocked;
  };
  const Row rows[] = {
      {"ends at its next cancellation point", Blocking::After::kCancellationPoint, false},
      {"runs to the end of its job", Blocking::After::kReturns, false},
      {"ends at its next cancellation point, pool destroyed", Blocking::After::kCancellationPoint,
       true},
      {"runs to the end of its job, pool destroyed", Blocking::After::kReturns, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The sanitizers cannot follow a cancellation's unwind.
    if (kSanitized && row.after == Blocking::After::kCancellationPoint) continue;
    Blocking b;
    b.after = row.after;
    auto pool = std::make_unique<ZbThreadPool>();
    ASSERT_TRUE(pool->initThreadPool("TermBlocked", 60, 0, 2, 0));
    pool->doWork(7, &JobInBlockingCall, &b, nullptr);
    pool->doWork(7, &NextOfTheSerialId, &b, nullptr);
    ASSERT_TRUE(Eventually([&] { return b.inside.load(); }));
    std::atomic<bool> returned{false};
    std::thread terminator([&] {
      pool->terminateAllThreads();
      returned = true;
    });
    const bool inTime = Eventually([&] { return returned.load(); }, 30s);
    EXPECT_TRUE(inTime) << "the terminate waited for the call";
    EXPECT_TRUE(ThreadLives(b.worker.load()));
    EXPECT_EQ(b.nextRan.load(), 0) << "the serial id's next job ran beside the blocked one";
    std::thread destroyer;
    std::atomic<bool> destroyed{false};
    if (row.destroyWhileBlocked) {
      destroyer = std::thread([&] {
        pool.reset();
        destroyed = true;
      });
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(destroyed.load()) << "the pool went while its handed-off worker ran";
    }
    b.open = true;
    terminator.join();
    EXPECT_TRUE(Eventually([&] { return !ThreadLives(b.worker.load()); })) << "the worker lives on";
    EXPECT_TRUE(b.pastCall.load());
    EXPECT_FALSE(b.pastPoint.load()) << "the job went on past its cancellation point";
    if (row.destroyWhileBlocked) {
      destroyer.join();
      EXPECT_EQ(b.nextRan.load(), 0) << "a job queued at the pool's end ran";
    } else {
      EXPECT_TRUE(Eventually([&] { return b.nextRan.load() == 1; }))
          << "the serial id's next job did not start once the worker left";
      EXPECT_TRUE(pool->waitForAllThreads(true, false, false, 60));
      pool.reset();
    }
  }
}

// --- Time-outs -----------------------------------------------------------------------------------

// Workers time out down to the minimum while a job and another thread grow
// the pool, lower it and hand work in: every job runs once, the pool ends.
template <typename Pool>
void MemberCallsWhileWorkersTimeOut() {
  Shared s;
  auto pool = std::make_unique<Pool>();
  ASSERT_TRUE(pool->init("Shrink", 1, 4, 4, 0));
  Pool* raw = pool.get();
  std::atomic<int> handed{0};
  s.during = [&] {
    raw->pool.increaseMaxCount(1);
    for (int i = 0; i < 4; ++i) handed += raw->hand(&s) ? 1 : 0;
    raw->pool.decreaseMaxCount(1);
  };
  const auto end = std::chrono::steady_clock::now() + 2500ms;
  int rounds = 0;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(raw->handFirst(&s));
    handed += raw->hand(&s) ? 1 : 0;
    ++rounds;
    // Spaced about the time-out, so that hand-ins meet workers ending.
    std::this_thread::sleep_for(std::chrono::milliseconds(rounds % 3 == 0 ? 1000 : 150));
  }
  ASSERT_TRUE(Eventually([&] { return s.ran.load() == handed.load(); }))
      << s.ran.load() << " of " << handed.load() << " ran";
  pool.reset();
  EXPECT_EQ(s.ran.load(), handed.load());
}

TEST_F(Lifecycle, MemberCallsMeetWorkersThatTimeOut) {
  {
    SCOPED_TRACE(SerialPool::kKind);
    MemberCallsWhileWorkersTimeOut<SerialPool>();
  }
  {
    SCOPED_TRACE(FifoPool::kKind);
    MemberCallsWhileWorkersTimeOut<FifoPool>();
  }
}

// --- fork()
// ---------------------------------------------------------------------------------------

// Forks `rounds` children while `busy` keeps the parent's threads at work;
// each child runs `child` (its exit status; 0 is success) and must end on its
// own. A child still running after a wide limit hangs on something a
// parent's thread held: it is killed and reported.
void ForkWhileBusy(int rounds, const std::function<void()>& busy,
                   const std::function<int()>& child) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) busy();
    });
  }
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 700 * (round % 5)));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child());
    int status = 0;
    const bool ended =
        Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "round " << round << ": the child hung";
      break;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "round " << round << ": the child ended with status " << status;
      break;
    }
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}

std::atomic<int> g_childRan{0};
unsigned int ChildJob(void*) {
  ++g_childRan;
  return 0;
}
void ChildJob2(void*) { ++g_childRan; }
unsigned int Nothing(void*) { return 0; }

// A pool made in the child works as any (not checked under a sanitizer, see
// kSanitized).
int FreshPoolWorksInChild() {
  if (kSanitized) return 0;
  g_childRan = 0;
  ZbThreadPool fresh;
  if (!fresh.initThreadPool("ForkFresh", 60, 0, 2, 0)) return 20;
  if (fresh.doWork(0, &ChildJob, nullptr, nullptr) == 0) return 21;
  if (!fresh.waitForAllThreads(true, false, false, 30) || g_childRan.load() != 1) return 22;
  ZbThreadPool2 fresh2;
  if (!fresh2.initThreadPool("ForkFresh2", 60, 0, 2, 0)) return 23;
  fresh2.doWork(&ChildJob2, nullptr);
  fresh2.wait();
  return g_childRan.load() == 2 ? 0 : 24;
}

// A forked child's copy of a serial pool: it answers without the parent's
// locks and runs nothing; each check that fails sets a bit, and the pool goes
// in any case (its end must return).
int InheritedSerialPool(ZbThreadPool* pool) {
  int bad = 0;
  if (pool->getCurrentThreadCount() != 0 || pool->getCurrentBusyThreadCount() != 0) bad |= 1;
  if (pool->getMaxCount() != 4 || pool->getMinCount() != 1) bad |= 2;
  (void)pool->getReadyWorksCount();
  (void)pool->getTotalWorkerListCount();
  (void)pool->getServiceIdCount();
  if (pool->getPendingWorkCount(3) != 0) bad |= 4;
  if (pool->doWork(5, &ChildJob, nullptr, nullptr) != 0) bad |= 8;
  std::vector<void*> args;
  if (pool->fetchQueuedWorkers(3, args, 10) || !args.empty()) bad |= 16;
  if (pool->increaseMaxCount(2) || pool->setMaxCount(8)) bad |= 32;
  if (!pool->waitForAllThreads(true, true, true, 5)) bad |= 64;
  pool->terminateAllThreads();
  ZbMetricsCollector::DumpStatistics("ThreadPool", pool->getName());
  delete pool;
  return bad != 0 ? bad : FreshPoolWorksInChild();
}

int InheritedFifoPool(ZbThreadPool2* pool) {
  int bad = 0;
  if (pool->getCurrentThreadCount() != 0 || pool->getCurrentBusyThreadCount() != 0) bad |= 1;
  if (pool->getMaxCount() != 4 || pool->getMinCount() != 1) bad |= 2;
  try {
    pool->doWork(&ChildJob2, nullptr);
    bad |= 4;
  } catch (const std::system_error&) {
  }
  if (pool->increaseMaxCount(1) || pool->setMaxCount(8)) bad |= 8;
  if (!pool->wait()) bad |= 16;
  delete pool;
  return bad != 0 ? bad : FreshPoolWorksInChild();
}

// Forks from inside a job of the pool: the child's one thread is a copy of
// that worker. The child's status, or -1 when it hung (then it is killed).
template <typename Inherited>
int ForkInJob(Inherited inherited) {
  const pid_t pid = fork();
  if (pid == 0) _exit(inherited());
  if (pid < 0) return -2;
  int status = 0;
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

TEST_F(Lifecycle, AChildForkedFromAJobFindsThePoolInert) {
  SKIP_FORK_UNDER_ASAN();
  {
    SCOPED_TRACE("ZbThreadPool");
    auto* pool = new ZbThreadPool;
    ASSERT_TRUE(pool->initThreadPool("ForkJob", 60, 2, 4, 1));
    struct Job {
      ZbThreadPool* pool;
      std::atomic<int> status{-3};
    } job{pool};
    pool->doWork(
        7,
        [](void* arg) -> unsigned {
          auto* j = static_cast<Job*>(arg);
          j->status = ForkInJob([j] { return InheritedSerialPool(j->pool); });
          return 0;
        },
        &job, nullptr);
    ASSERT_TRUE(pool->waitForAllThreads(true, false, false, 120));
    EXPECT_EQ(job.status.load(), 0) << "-1: the child hung";
    delete pool;
  }
  {
    SCOPED_TRACE("ZbThreadPool2");
    auto* pool = new ZbThreadPool2;
    ASSERT_TRUE(pool->initThreadPool("ForkJob2", 60, 2, 4, 1));
    struct Job {
      ZbThreadPool2* pool;
      std::atomic<int> status{-3};
    } job{pool};
    pool->doWork(
        [](void* arg) {
          auto* j = static_cast<Job*>(arg);
          j->status = ForkInJob([j] { return InheritedFifoPool(j->pool); });
        },
        &job);
    pool->wait();
    EXPECT_EQ(job.status.load(), 0) << "-1: the child hung";
    delete pool;
  }
}

TEST_F(Lifecycle, AForkedChildFindsTheSerialPoolInertAndItsEndReturns) {
  SKIP_FORK_UNDER_ASAN();
  auto* pool = new ZbThreadPool;
  ASSERT_TRUE(pool->initThreadPool("ForkBusy", 60, 2, 4, 1));
  std::atomic<int64_t> next{0};
  ForkWhileBusy(
      kForkRounds,
      [&] {
        const int64_t id = next++ % 8;
        pool->doWork(id, &Nothing, nullptr, nullptr);
        if (id == 0) {
          pool->getCurrentThreadCount();
          pool->getPendingWorkCount(3);
          ZbMetricsCollector::DumpStatistics("ThreadPool", "NoSuchInstance");  // no line
        }
      },
      [&] { return InheritedSerialPool(pool); });
  ASSERT_TRUE(pool->waitForAllThreads(true, false, false, 60));
  delete pool;
}

// useAlternateDestructor in the child takes no lock a parent's thread held:
// the parent's threads read the thread count (which takes the state lock)
// all the time.
TEST_F(Lifecycle, AForkedChildChoosesTheDestructorWithoutTheParentsLock) {
  SKIP_FORK_UNDER_ASAN();
  auto* pool = new ZbThreadPool;
  ASSERT_TRUE(pool->initThreadPool("ForkAlt", 60, 1, 2, 1));
  ForkWhileBusy(
      kSanitized ? kForkRounds : 4 * kForkRounds, [&] { pool->getCurrentThreadCount(); },
      [&] {
        pool->useAlternateDestructor(false);
        delete pool;
        return 0;
      });
  delete pool;
}

TEST_F(Lifecycle, AForkedChildFindsTheFifoPoolInertAndItsEndReturns) {
  SKIP_FORK_UNDER_ASAN();
  auto* pool = new ZbThreadPool2;
  ASSERT_TRUE(pool->initThreadPool("ForkBusy2", 60, 2, 4, 1));
  ForkWhileBusy(
      kForkRounds, [&] { pool->doWork([](void*) {}, nullptr); },
      [&] { return InheritedFifoPool(pool); });
  pool->wait();
  delete pool;
}

// The metrics lock is taken by the parent's threads all the time; the
// child's dumps and updates never wait for it. The parent's threads write no
// line: a child that logs while a parent's thread was in localtime_r waits
// for ever on the C library's time-zone lock (a fault of the logging layer,
// not of the metrics).
TEST_F(Lifecycle, AForkedChildUsesTheMetricsWhileTheParentsThreadsHoldThem) {
  SKIP_FORK_UNDER_ASAN();
  ZbMetricsCollector::Initialize();
  ZbMetricsCollector::AddObservation("ForkMetrics", "One", "Count", StatDelta, LogOnDemand,
                                     ResetNever, 300);
  std::atomic<int> n{0};
  ForkWhileBusy(
      kForkRounds,
      [&] {
        const std::string instance = "I" + std::to_string(n++ % 16);
        for (const char* name : {"A", "B", "C", "D"}) {
          ZbMetricsCollector::AddObservation("ForkMetrics", instance, name, StatDelta, LogOnDemand,
                                             ResetNever, 300);
        }
        ZbMetricsCollector::DumpStatistics("ForkMetrics", "NoSuchInstance");  // no line
        ZbMetricsCollector::DeRegisterInstance("ForkMetrics", instance);
      },
      [] {
        ZbMetricsCollector::AddObservation("ForkMetrics", "Child", "Count", StatDelta, LogOnDemand,
                                           ResetNever, 300);
        ZbMetricsCollector::Update("ForkMetrics", "Child", "Count", 1);
        ZbMetricsCollector::DumpStatistics("ForkMetrics", "Child");
        ZbMetricsCollector::DeRegisterInstance("ForkMetrics", "Child");
        return 0;
      });
  ZbMetricsCollector::DeRegisterInstance("ForkMetrics", "One");
}

int CountTimer(ZbPeriodicTaskStatus*) { return 0; }

// The manager's thread is the parent's: the child's copy stops without
// waiting for it (before, 5 s and a "did not stop" line, then a terminate of
// a thread the child does not have).
TEST_F(Lifecycle, AForkedChildStopsThePeriodicTaskManagerWithoutWaiting) {
  SKIP_FORK_UNDER_ASAN();
  ZbThreadPool pool;
  ASSERT_TRUE(pool.initThreadPool("ForkTasks", 60, 1, 2, 1));
  static const ZbPeriodicTaskItem kTable[] = {
      {"Tick", true, true, false, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, &CountTimer,
       nullptr, nullptr},
      {}};
  auto* mgr = new ZbPeriodicTaskMgr("ForkMgr", &pool, kTable);
  ASSERT_TRUE(mgr->StartPeriodicTasks());
  ForkWhileBusy(
      3, [] { std::this_thread::sleep_for(1ms); },
      [&] {
        const auto began = std::chrono::steady_clock::now();
        delete mgr;
        // Wide: the old stop waited 5 s for the parent's thread.
        return std::chrono::steady_clock::now() - began < 4s ? 0 : 2;
      });
  delete mgr;
}

}  // namespace
