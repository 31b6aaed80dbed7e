// How the pools end: a terminate that lands while a job is inside a member
// of the pool, the work a terminate leaves queued, a pool destroyed from one
// of its own jobs, and hand-ins made while a pool is being destroyed. Every
// wait that would hang on a fault is bounded (20 s); a hang is reported and
// what it holds is left behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpool2.h"
#include "support/eventually.h"
#include "support/sanitizers.h"
#include "support/zbd_log_fixture.h"

namespace {

using namespace std::chrono_literals;
using zbtest::Eventually;

constexpr auto kBound = 20s;

// The sanitizers do not follow a cancellation's unwind. AddressSanitizer's
// no-return hook, run as the pool's catch passes it on, checks its own frame
// against the job frames' stale poison and stops the program;
// ThreadSanitizer loses the state of the blocking call it left and reports
// the next lock of any mutex the thread takes.
#define SKIP_TERMINATE_UNDER_SANITIZERS()                                   \
  if (zbtest::kSanitized) {                                                 \
    GTEST_SKIP() << "the sanitizers cannot follow a cancellation's unwind"; \
  }

class Ending : public zbtest::ZbdLogTest {};

// Runs `fn` on a thread of its own; false when it has not returned within
// the bound. A thread that hangs is left running, with whatever it uses.
bool Bounded(std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return ended.wait_for(kBound) == std::future_status::ready;
}

// --- A terminate that lands inside a member ----------------------------------------------------

std::atomic<int> g_ran{0};
unsigned int CountJob(void*) {
  ++g_ran;
  return 0;
}

struct Inside {
  ZbThreadPool* pool;
  std::atomic<bool> started{false};
};

// Each loops over one member with no cancellation point of its own but the
// pool's, and one outside it, so that a terminate can end the job between
// two calls and, where the member has one, inside a call.
unsigned int HandingIn(void* arg) {
  auto* in = static_cast<Inside*>(arg);
  in->started = true;
  for (;;) {
    in->pool->doWork(0, &CountJob, nullptr, nullptr);
    pthread_testcancel();
  }
}

unsigned int Fetching(void* arg) {
  auto* in = static_cast<Inside*>(arg);
  in->started = true;
  std::vector<void*> args;
  for (;;) {
    in->pool->doWork(5, &CountJob, nullptr, nullptr);
    in->pool->fetchQueuedWorkers(5, args, 1);
    pthread_testcancel();
  }
}

// Waits for the pool's work to end, which its own job never lets happen.
unsigned int Waiting(void* arg) {
  auto* in = static_cast<Inside*>(arg);
  in->started = true;
  in->pool->waitForAllThreads(true, false, false, -1);
  return 0;
}

unsigned int WaitingForAFifoPool(void* arg) {
  auto* in = static_cast<Inside*>(arg);
  in->started = true;
  ZbThreadPool2 fifo;
  fifo.initThreadPool("EndFifo", 60, 1, 1, 0);
  // Ends on its own: the terminated job's unwind destroys the pool, which
  // waits for it.
  fifo.doWork([](void*) { std::this_thread::sleep_for(300ms); }, nullptr);
  fifo.wait();
  return 0;
}

enum class Next { kHandInAndWait, kDestroy };

// A job of a one-worker pool is terminated while it uses the pool (its
// metrics series gone, so that every publication writes lines: a write is a
// cancellation point); the next caller then finds the pool whole.
TEST_F(Ending, ATerminateInsideAMemberLeavesThePoolWhole) {
  SKIP_TERMINATE_UNDER_SANITIZERS();
  ASSERT_EQ(1, store_.setNumber("EventManager", "PerformanceMetrics_DEBUGLEVEL", 5));
  struct Row {
    const char* doing;
    ZbTPWorkerFunction job;
    bool withoutSeries;
  } const rows[] = {
      {"handing in", &HandingIn, false},
      {"handing in, publishing metrics", &HandingIn, true},
      {"fetching, publishing metrics", &Fetching, true},
      {"waiting for the pool", &Waiting, false},
      {"waiting for another pool", &WaitingForAFifoPool, false},
  };
  for (const Row& row : rows) {
    for (Next next : {Next::kHandInAndWait, Next::kDestroy}) {
      for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(std::string(row.doing) +
                     (next == Next::kDestroy ? ", then destroyed" : ", then used") + ", round " +
                     std::to_string(round));
        const std::string name = "EndIn" + std::to_string(round);
        auto* pool = new ZbThreadPool;
        ASSERT_TRUE(pool->initThreadPool(name.c_str(), 60, 1, 1, 0));
        auto* in = new Inside{pool};
        if (row.withoutSeries) ZbMetricsCollector::DeRegisterInstance("ThreadPool", name);
        pool->doWork(0, row.job, in, nullptr);
        ASSERT_TRUE(Eventually([&] { return in->started.load(); }));
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(Bounded([pool] { pool->terminateAllThreads(); }))
            << "the terminate did not return";
        g_ran = 0;
        bool ok = false;
        const bool ended = Bounded([&, pool] {
          if (next == Next::kDestroy) {
            delete pool;
            ok = true;
          } else {
            pool->doWork(0, &CountJob, nullptr, nullptr);
            ok = pool->waitForAllThreads(true, false, false, 20) && g_ran.load() > 0;
            delete pool;
          }
        });
        ASSERT_TRUE(ended) << "the next caller hung";
        EXPECT_TRUE(ok);
        delete in;
      }
    }
  }
}

// --- Work a terminate leaves queued ------------------------------------------------------------

std::atomic<int> g_blocked{0};
unsigned int BlockUntilEnded(void*) {
  ++g_blocked;
  for (;;) std::this_thread::sleep_for(1ms);
}

TEST_F(Ending, QueuedJobsRunAfterATerminate) {
  SKIP_TERMINATE_UNDER_SANITIZERS();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    g_blocked = 0;
    g_ran = 0;
    ZbThreadPool pool;
    ASSERT_TRUE(pool.initThreadPool("EndQueued", 60, 0, 2, 0));
    pool.doWork(0, &BlockUntilEnded, nullptr, nullptr);
    pool.doWork(0, &BlockUntilEnded, nullptr, nullptr);
    ASSERT_TRUE(Eventually([] { return g_blocked.load() == 2; }));
    for (int i = 0; i < 10; ++i) pool.doWork(i % 3, &CountJob, nullptr, nullptr);
    pool.terminateAllThreads();
    EXPECT_TRUE(pool.waitForAllThreads(true, false, false, 20));
    EXPECT_EQ(g_ran.load(), 10);
    EXPECT_LE(pool.getCurrentThreadCount(), 2u);
  }
}

// --- A pool destroyed from its own job ---------------------------------------------------------

// Runs `fn` in a forked child with its standard error in `errPath`; the
// child's status (128 + signal when a signal ended it), or -1 when it did
// not end within the bound (it is then killed).
int BoundedChild(const std::function<void()>& fn, const std::string& errPath) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) {
    const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) dup2(fd, 2);
    fn();
    _exit(0);
  }
  int status = 0;
  if (!Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kBound)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An owner keeps its pool, and each job keeps the owner alive: the last
// reference drops inside a job, which so destroys the pool it runs on. The
// jobs hold until the owner's creator let go of it, so the last one is
// always a job. `gone` is set once the pool's destructor has returned.
template <typename Pool>
struct Owner {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  struct Mark {
    std::atomic<bool>* gone = nullptr;
    ~Mark() { gone->store(true); }
  } mark;  // goes after the pool
  Pool pool;
};

template <typename Pool>
void RunKeptAlive(void* arg) {
  auto* kept = static_cast<std::shared_ptr<Owner<Pool>>*>(arg);
  while (!(*kept)->release.load()) std::this_thread::sleep_for(1ms);
  ++(*kept)->ran;
  delete kept;  // the last one destroys the pool
}

void HandIn(ZbThreadPool& pool, void (*job)(void*), void* arg) {
  struct Call {
    void (*job)(void*);
    void* arg;
  };
  pool.doWork(
      0,
      [](void* call) -> unsigned {
        const Call c = *static_cast<Call*>(call);
        delete static_cast<Call*>(call);
        c.job(c.arg);
        return 0;
      },
      new Call{job, arg}, nullptr);
}
void HandIn(ZbThreadPool2& pool, void (*job)(void*), void* arg) { pool.doWork(job, arg); }

// 10 rounds of 8 jobs on 4 workers; each round's pool must go and leave the
// process running. 1 when a round's pool never went.
template <typename Pool>
int KeepAliveRounds(bool alternate) {
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> gone{false};
    auto owner = std::make_shared<Owner<Pool>>();
    owner->mark.gone = &gone;
    if constexpr (std::is_same_v<Pool, ZbThreadPool>) owner->pool.useAlternateDestructor(alternate);
    owner->pool.initThreadPool("KeptAlive", 60, 0, 4, 0);
    for (int i = 0; i < 8; ++i) {
      HandIn(owner->pool, &RunKeptAlive<Pool>, new std::shared_ptr<Owner<Pool>>(owner));
    }
    Owner<Pool>* seen = owner.get();
    owner.reset();
    seen->release = true;
    if (!Eventually([&] { return gone.load(); }, kBound)) return 1;
  }
  return 0;
}

TEST_F(Ending, APoolDestroyedFromItsOwnJobDetachesFromThatWorker) {
  struct Row {
    const char* kind;
    std::function<int()> run;
  } const rows[] = {
      {"ZbThreadPool", [] { return KeepAliveRounds<ZbThreadPool>(true); }},
      {"ZbThreadPool, useAlternateDestructor(false)",
       [] { return KeepAliveRounds<ZbThreadPool>(false); }},
      {"ZbThreadPool2", [] { return KeepAliveRounds<ZbThreadPool2>(false); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    const int before = Count("destroyed from one of its own jobs");
    const std::string err = env_.Path("self.err");
    const int status = BoundedChild([&] { _exit(row.run()); }, err);
    EXPECT_EQ(status, 0) << "-1: the child hung; 1: a pool never went\n" << ReadAll(err);
    EXPECT_EQ(Count("destroyed from one of its own jobs") - before, 10);
  }
}

// --- Hand-ins while a pool is destroyed --------------------------------------------------------

// A job holds the destructor; once the pool reads its maximum as 0 (the
// destructor has begun), 4 threads hand in: every hand-in is refused, none
// runs, and the destructor returns once the job ends.
struct Destroyed {
  std::atomic<bool> release{false};
  std::atomic<bool> running{false};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> ran{0};
};

unsigned int HoldTheEnd(void* arg) {
  auto* d = static_cast<Destroyed*>(arg);
  d->running = true;
  while (!d->release.load()) std::this_thread::sleep_for(1ms);
  return 0;
}

template <typename Pool, typename Hand>
void HandInWhileDestroyed(Pool* pool, Destroyed* d, Hand hand) {
  ASSERT_TRUE(Eventually([&] { return d->running.load(); }));
  std::thread end([pool] { delete pool; });
  // The object lives until the held job ends.
  ASSERT_TRUE(Eventually([&] { return pool->getMaxCount() == 0; }));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (hand()) {
          ++d->accepted;
        } else {
          ++d->refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  d->release = true;
  end.join();
}

TEST_F(Ending, HandInsWhileThePoolIsDestroyedAreRefused) {
  {
    SCOPED_TRACE("ZbThreadPool");
    Destroyed d;
    auto* pool = new ZbThreadPool;
    ASSERT_TRUE(pool->initThreadPool("EndHandIn", 60, 2, 4, 0));
    pool->doWork(0, &HoldTheEnd, &d, nullptr);
    HandInWhileDestroyed(pool, &d, [&] {
      return pool->doWork(
                 1,
                 [](void* arg) -> unsigned {
                   ++static_cast<Destroyed*>(arg)->ran;
                   return 0;
                 },
                 &d, nullptr) != 0;
    });
    EXPECT_EQ(d.accepted.load(), 0);
    EXPECT_EQ(d.refused.load(), 800);
    EXPECT_EQ(d.ran.load(), d.accepted.load());
    EXPECT_GE(Count("the pool is being destroyed"), 1);
  }
  {
    SCOPED_TRACE("ZbThreadPool2");
    Destroyed d;
    auto* pool = new ZbThreadPool2;
    ASSERT_TRUE(pool->initThreadPool("EndHandIn2", 60, 2, 4, 0));
    pool->doWork([](void* arg) { HoldTheEnd(arg); }, &d);
    HandInWhileDestroyed(pool, &d, [&] {
      try {
        pool->doWork([](void* arg) { ++static_cast<Destroyed*>(arg)->ran; }, &d);
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    });
    EXPECT_EQ(d.accepted.load(), 0);
    EXPECT_EQ(d.refused.load(), 800);
    EXPECT_EQ(d.ran.load(), d.accepted.load());
  }
}

// --- The stalled hand-in of the tests, on a full ring ------------------------------------------

struct Parked {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
};

void ParkOnNine(void* arg, int64_t serialId) {
  auto* p = static_cast<Parked*>(arg);
  if (serialId != 9 || p->held.exchange(true)) return;
  while (!p->release.load()) std::this_thread::sleep_for(1ms);
}

// The one worker is parked on its way back from a job, so that hand-ins
// leave their jobs in the ring for it, until the ring is full.
TEST_F(Ending, AStalledHandInOnAFullRingStillStallsAndRuns) {
  Parked parked;
  ZbThreadPool pool;
  pool.setReturnHookForTesting(&ParkOnNine, &parked);
  ASSERT_TRUE(pool.initThreadPool("EndRing", 60, 1, 1, 1));
  g_ran = 0;
  pool.doWork(9, &CountJob, nullptr, nullptr);
  ASSERT_TRUE(Eventually([&] { return parked.held.load(); }));
  for (int i = 0; i < 1024; ++i) pool.doWork(0, &CountJob, nullptr, nullptr);
  std::atomic<int> between{0};
  const uint32_t number = pool.doWorkStalledForTesting(
      0, &CountJob, nullptr, [](void* arg) { ++*static_cast<std::atomic<int>*>(arg); }, &between);
  EXPECT_NE(number, 0u);
  EXPECT_EQ(between.load(), 1) << "the stall was skipped";
  parked.release = true;
  ASSERT_TRUE(pool.waitForAllThreads(true, false, false, 20));
  EXPECT_EQ(g_ran.load(), 1026);
}

}  // namespace

// --- A terminate that lands inside a settings call ---------------------------------------------

struct Setting {
  ZBPlatformInfo* store;
  std::atomic<bool> started{false};
};

// Writes and reads back a setting for ever: each write goes to the store,
// and so does the read after it.
unsigned int UsingSettings(void* arg) {
  auto* s = static_cast<Setting*>(arg);
  for (uint32_t n = 0;; ++n) {
    uint32_t read = 0;
    s->store->setNumber("EndSettings", "Count", n);
    s->store->getNumber("EndSettings", "Count", &read);
    s->started = true;
    pthread_testcancel();
  }
}

// True when `n` is written and read back.
bool WritesAndReads(ZBPlatformInfo& store, uint32_t n) {
  uint32_t read = 0;
  return store.setNumber("EndSettings", "Count", n) == 1 &&
         store.getNumber("EndSettings", "Count", &read) == 1 && read == n;
}

// A job terminated while it writes and reads settings leaves the store to
// the next callers: the thread that ended it and a new job. Each round runs
// in a child, so that a store left locked shows as a child that hangs.
TEST_F(Ending, ATerminateInsideASettingsCallLeavesTheStoreUsable) {
  SKIP_TERMINATE_UNDER_SANITIZERS();
  const std::string err = env_.Path("settings.err");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const auto lands = std::chrono::milliseconds(1 + round * 7 % 23);  // a different step each
    const int status = BoundedChild(
        [lands] {
          ZBPlatformInfo store(0, 0);
          ZbThreadPool pool;
          if (!pool.initThreadPool("EndSettings", 60, 1, 1, 0)) _exit(2);
          Setting s{&store};
          pool.doWork(0, &UsingSettings, &s, nullptr);
          if (!Eventually([&] { return s.started.load(); })) _exit(3);
          std::this_thread::sleep_for(lands);
          pool.terminateAllThreads();
          if (!WritesAndReads(store, 7)) _exit(4);
          std::atomic<bool> ok{false};
          pool.doWork(
              0,
              [](void* arg) -> unsigned {
                ZBPlatformInfo own(0, 0);
                static_cast<std::atomic<bool>*>(arg)->store(WritesAndReads(own, 8));
                return 0;
              },
              &ok, nullptr);
          if (!pool.waitForAllThreads(true, false, false, 20) || !ok) _exit(5);
          _exit(0);
        },
        err);
    ASSERT_EQ(0, status) << "-1: the child hung; " << ReadAll(err);
  }
}
