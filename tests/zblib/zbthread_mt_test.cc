// ZbThread and ZBThread on real threads: exit callbacks in registration
// order on every thread, exit codes and STILL_ACTIVE, timed joins, handle
// rules, suspension, termination and the last-error text.
#include "shared/zblib/zbthread.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/error.h"
#include "platform/os/thread.h"

namespace {

// What ran on which thread, in order.
class RunLog {
 public:
  // Stamps the line with the calling thread's ID, so it has to be called on the thread being
  // logged. The lock lets threads that end together append without losing lines.
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    lines_.push_back({ZbThread::getCurrentThreadID(), what});
  }
  // Picks one thread's lines in the order they were added. The result is a copy, so callers
  // compare it without holding the lock.
  std::vector<std::string> Of(uint32_t tid) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [id, what] : lines_) {
      if (id == tid) out.push_back(what);
    }
    return out;
  }
  // The system may reuse a thread ID, so lines left from one test could show up under a thread of
  // the next.
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<uint32_t, std::string>> lines_;
};

// Global because the callbacks' only argument is already taken by the number that tells
// registrations apart.
RunLog g_log;

// The argument is a small number carried in the pointer and never dereferenced: Arg(1) logs "A1".
void CallbackA(void* arg) { g_log.Add("A" + std::to_string(reinterpret_cast<intptr_t>(arg))); }
void CallbackB(void* arg) { g_log.Add("B" + std::to_string(reinterpret_cast<intptr_t>(arg))); }
void CallbackLate(void*) { g_log.Add("late"); }
// Registers a callback from inside the exit run, so adding an entry must not deadlock with the run
// in progress.
void CallbackAddsLate(void*) {
  g_log.Add("adder");
  ZbThread::addAtExitCB(CallbackLate, nullptr);
}

void* Arg(intptr_t n) { return reinterpret_cast<void*>(n); }

uint32_t LoggingRoutine(void*) {
  g_log.Add("routine");
  return 0;
}

// Removes the test's callbacks however the test ends.
class ZbThreadTest : public ::testing::Test {
 protected:
  // Registrations belong to no single ZbThread object, so any left here would also run on the
  // threads of later tests. Removing a pair that the test never added is harmless.
  void TearDown() override {
    for (intptr_t n : {1, 2}) {
      ZbThread::delAtExitCB(CallbackA, Arg(n));
      ZbThread::delAtExitCB(CallbackB, Arg(n));
    }
    ZbThread::delAtExitCB(CallbackLate, nullptr);
    ZbThread::delAtExitCB(CallbackAddsLate, nullptr);
    g_log.Clear();
  }
};

TEST_F(ZbThreadTest, ExitCallbacksRunOldestFirstOnEveryThread) {
  ZbThread::addAtExitCB(CallbackA, Arg(1));
  ZbThread::addAtExitCB(CallbackB, Arg(1));
  ZbThread::addAtExitCB(CallbackA, Arg(1));  // already there: no change
  ZbThread::addAtExitCB(CallbackA, Arg(2));  // another argument: a new entry
  ZbThread::addAtExitCB(nullptr, Arg(3));    // ignored

  // Threads started from several threads at once, through both classes.
  constexpr int kStarters = 4;
  // Sized up front so that each starter writes only its own two slots without a lock: starter 3
  // fills 6 and 7.
  std::vector<uint32_t> ids(2 * kStarters);
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&ids, i] {
      ZbThread plain;
      ASSERT_NE(plain.createThread(LoggingRoutine, nullptr), nullptr);
      // Read before the join, because an untimed join gives up the handle.
      ids[2 * i] = plain.getThreadID();
      ASSERT_TRUE(plain.joinThread());
      ZBThread host;
      ASSERT_TRUE(host.createThread(LoggingRoutine, nullptr));
      ids[2 * i + 1] = host.getThreadID();
      ASSERT_TRUE(host.joinThread(60000));
    });
  }
  for (auto& starter : starters) starter.join();

  // The repeated A1 is neither run twice nor moved behind B1, and the null callback leaves no
  // trace.
  const std::vector<std::string> expected = {"routine", "A1", "B1", "A2"};
  for (uint32_t id : ids) {
    ASSERT_NE(id, 0u);
    EXPECT_EQ(g_log.Of(id), expected) << "thread " << id;
  }

  // After removal a thread runs only what is left.
  ZbThread::delAtExitCB(CallbackA, Arg(1));
  // Removing a null callback changes nothing, so B1 and A2 remain in their old order.
  ZbThread::delAtExitCB(nullptr, Arg(1));
  ZbThread thread;
  ASSERT_NE(thread.createThread(LoggingRoutine, nullptr), nullptr);
  const uint32_t id = thread.getThreadID();
  ASSERT_TRUE(thread.joinThread());
  EXPECT_EQ(g_log.Of(id), (std::vector<std::string>{"routine", "B1", "A2"}));
}

TEST_F(ZbThreadTest, ThreadsNotStartedByZbThreadRunNoCallbacks) {
  ZbThread::addAtExitCB(CallbackA, Arg(1));
  uint32_t id = 0;
  // A std::thread does not pass through ZbThread's start routine, which is where exit callbacks
  // are run.
  std::thread plain([&] {
    id = ZbThread::getCurrentThreadID();
    g_log.Add("routine");
  });
  plain.join();
  EXPECT_EQ(g_log.Of(id), std::vector<std::string>{"routine"});
}

TEST_F(ZbThreadTest, CallbackMayRegisterAnotherWhileRunning) {
  ZbThread::addAtExitCB(CallbackAddsLate, nullptr);
  ZbThread thread;
  ASSERT_NE(thread.createThread(LoggingRoutine, nullptr), nullptr);
  const uint32_t id = thread.getThreadID();
  ASSERT_TRUE(thread.joinThread());
  // "late" appears in the same thread's log, so an entry added during the run is still reached by
  // that run.
  EXPECT_EQ(g_log.Of(id), (std::vector<std::string>{"routine", "adder", "late"}));
}

TEST_F(ZbThreadTest, ConcurrentRegistrationWhileThreadsEnd) {
  std::atomic<bool> stop{false};
  // Keeps the list changing while other threads walk it. The log is not checked, since whether B2
  // runs on a given thread depends on timing.
  std::thread churn([&] {
    while (!stop.load()) {
      ZbThread::addAtExitCB(CallbackB, Arg(2));
      ZbThread::delAtExitCB(CallbackB, Arg(2));
    }
  });
  for (int i = 0; i < 32; ++i) {
    ZbThread thread;
    ASSERT_NE(thread.createThread(LoggingRoutine, nullptr), nullptr);
    ASSERT_TRUE(thread.joinThread());
  }
  stop = true;
  churn.join();
}

// --- Exit codes, joins and handles ---------------------------------------------------

struct Gate {
  std::promise<void> open;
  // Initialised from `open`, so it must stay declared after it. Being shared, it can be waited on
  // by any number of threads.
  std::shared_future<void> opened = open.get_future().share();
};

uint32_t WaitAtGate(void* param) {
  static_cast<Gate*>(param)->opened.wait();
  return 1234;
}

TEST_F(ZbThreadTest, ExitCodeIsStillActiveUntilTheRoutineReturns) {
  Gate gate;
  ZbThread thread;
  void* handle = thread.createThread(WaitAtGate, &gate);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(thread.threadInProgress());
  EXPECT_NE(thread.getThreadID(), 0u);
  EXPECT_NE(thread.getThreadID(), ZbThread::getCurrentThreadID());

  uint32_t code = 0;
  // Asking for the code of a running thread succeeds and reports STILL_ACTIVE, so success alone
  // does not mean the thread has ended.
  ASSERT_TRUE(thread.GetThreadExitCode(&code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_FALSE(thread.joinThread(20));  // the gate is shut: it cannot have ended
  EXPECT_TRUE(thread.threadInProgress());

  // A second start while a handle is held starts nothing.
  std::atomic<int> started{0};
  // The refused start must leave the first thread's handle in place, since the joins below still
  // depend on it. `started` is checked at the end to show that the second routine never ran.
  EXPECT_EQ(thread.createThread(
                [](void* p) -> uint32_t {
                  ++*static_cast<std::atomic<int>*>(p);
                  return 0;
                },
                &started),
            nullptr);

  gate.open.set_value();
  // A timed join keeps the handle even when it succeeds, so the exit code can still be read. The
  // untimed join that follows closes it, and from then on joins and exit code queries fail.
  ASSERT_TRUE(thread.joinThread(60000));
  ASSERT_TRUE(thread.GetThreadExitCode(&code));
  EXPECT_EQ(code, 1234u);
  EXPECT_TRUE(thread.joinThread());
  EXPECT_FALSE(thread.threadInProgress());
  EXPECT_FALSE(thread.joinThread());
  EXPECT_FALSE(thread.joinThread(0));
  EXPECT_FALSE(thread.GetThreadExitCode(&code));
  EXPECT_EQ(started.load(), 0);

  // Without a handle the object can start again.
  ASSERT_NE(thread.createThread(LoggingRoutine, nullptr), nullptr);
  EXPECT_TRUE(thread.joinThread());
}

TEST_F(ZbThreadTest, OperationsWithoutAThreadFail) {
  ZbThread thread;
  EXPECT_FALSE(thread.threadInProgress());
  EXPECT_FALSE(thread.resumeThread());
  EXPECT_FALSE(thread.suspendThread());
  EXPECT_FALSE(thread.terminateThread());
  // Unlike the calls above, endThread() succeeds with no thread: it only gives up a handle, and
  // there is none to give up.
  EXPECT_TRUE(thread.endThread());
  ZBThread host;
  EXPECT_FALSE(host.threadInProgress());
  EXPECT_FALSE(host.resumeThread());
  EXPECT_FALSE(host.suspendThread());
  EXPECT_FALSE(host.terminateThread());
  EXPECT_FALSE(host.detachThread());
  bool flag = false;
  EXPECT_FALSE(host.joinThread(0, &flag));
  EXPECT_EQ(host.getThreadID(), 0u);
  EXPECT_EQ(host.getThreadObject(), nullptr);
}

TEST_F(ZbThreadTest, CopiesShareTheThreadWithHandlesOfTheirOwn) {
  Gate gate;
  ZbThread thread;
  ASSERT_NE(thread.createThread(WaitAtGate, &gate), nullptr);
  ZbThread copy(thread);
  ZbThread assigned;
  assigned = thread;
  EXPECT_EQ(copy.getThreadID(), thread.getThreadID());
  EXPECT_TRUE(thread.endThread());  // the others still hold the thread
  // A zero timeout is a poll. It fails because the gate is still shut, which also shows that
  // endThread() on the original did not stop the thread.
  EXPECT_FALSE(copy.joinThread(0));
  gate.open.set_value();
  EXPECT_TRUE(copy.joinThread());
  uint32_t code = 0;
  // The copy's untimed join closed only the copy's handle, so this one still reaches the finished
  // thread's code.
  ASSERT_TRUE(assigned.GetThreadExitCode(&code));
  EXPECT_EQ(code, 1234u);
}

uint32_t ReturnsSeven(void* param) {
  static_cast<Gate*>(param)->opened.wait();
  return 7;
}

TEST_F(ZbThreadTest, HostThreadJoinsWithExitStatus) {
  Gate gate;
  ZBThread host;
  ASSERT_TRUE(host.createThread(ReturnsSeven, 99, &gate));
  EXPECT_TRUE(host.threadInProgress());
  EXPECT_FALSE(host.createThread(ReturnsSeven, &gate));  // one at a time
  bool exitedWithZero = false;
  // A join that times out reports no exit status and leaves the caller's flag as it was.
  EXPECT_FALSE(host.joinThread(20, &exitedWithZero));
  EXPECT_FALSE(exitedWithZero);  // untouched
  gate.open.set_value();
  ASSERT_TRUE(host.joinThread(60000, &exitedWithZero));
  EXPECT_TRUE(exitedWithZero);  // the routine's 7 never becomes the exit code
  uint32_t code = 1;
  ASSERT_TRUE(host.getThreadObject()->GetThreadExitCode(&code));
  EXPECT_EQ(code, 0u);
  // Joining again succeeds because the timed join did not close the handle; detachThread() is what
  // lets it go.
  EXPECT_TRUE(host.joinThread(0));  // the handle is kept
  EXPECT_TRUE(host.detachThread());
  EXPECT_FALSE(host.threadInProgress());
}

// --- Suspension and termination --------------------------------------------------------

// The system call a thread is in ("202" is futex), from /proc.
std::string SyscallOf(uint32_t tid) {
  // The first field is the number of the call the thread is blocked in, or "running" when it is
  // not blocked. 202 is futex on x86-64 only; other architectures number it differently.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  in >> first;
  return first;
}

struct Spinner {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> turns{0};
};

// Never sleeps, so a thread found in futex wait is parked by the suspension.
uint32_t Spin(void* param) {
  // The counter is the evidence of running: it rises while the thread spins and stands still while
  // it is parked. Relaxed order is enough, as no other data is published through these atomics.
  auto* spinner = static_cast<Spinner*>(param);
  while (!spinner->stop.load(std::memory_order_relaxed)) {
    spinner->turns.fetch_add(1, std::memory_order_relaxed);
  }
  return 0;
}

TEST_F(ZbThreadTest, SuspendParksTheThreadUntilResumed) {
  Spinner spinner;
  ZBThread host;
  ASSERT_TRUE(host.createThread(Spin, &spinner));
  const uint32_t tid = host.getThreadID();
  ASSERT_TRUE(host.suspendThread());
  while (SyscallOf(tid) != "202") std::this_thread::yield();
  // Sampled only once the thread is seen in futex. suspendThread() may return before the thread
  // has parked, and a count taken then could still rise.
  const uint64_t parked = spinner.turns.load();
  EXPECT_EQ(SyscallOf(tid), "202");
  EXPECT_EQ(spinner.turns.load(), parked);

  // Counts nest, as on Windows: one resume of two suspends leaves it parked.
  ASSERT_TRUE(host.suspendThread());
  ASSERT_TRUE(host.resumeThread());
  EXPECT_EQ(SyscallOf(tid), "202");
  EXPECT_EQ(spinner.turns.load(), parked);

  // The second resume takes the count from 1 to 0. The wait below ends only when `turns` moves
  // again, so the thread is known to have run before it is told to stop.
  ASSERT_TRUE(host.resumeThread());
  while (spinner.turns.load() == parked) std::this_thread::yield();
  spinner.stop = true;
  bool exitedWithZero = false;
  ASSERT_TRUE(host.joinThread(60000, &exitedWithZero));
  EXPECT_TRUE(exitedWithZero);
}

struct Blocked {
  // Nothing is ever written and the write end stays open during the test, so read() on the other
  // end keeps blocking.
  int pipe_fds[2] = {-1, -1};
  std::atomic<bool> unwound{false};
};

struct SetOnUnwind {
  // Points into the test's Blocked object, which must outlive the thread; the watcher's join
  // ensures that.
  std::atomic<bool>* flag;
  ~SetOnUnwind() { flag->store(true); }
};

// Blocks in read(), a cancellation point, for ever.
uint32_t BlockInRead(void* param) {
  auto* blocked = static_cast<Blocked*>(param);
  SetOnUnwind guard{&blocked->unwound};
  char byte;
  // read() returns 0 only when the write end is closed, so the 5 below is not reached while the
  // test holds it open.
  while (read(blocked->pipe_fds[0], &byte, 1) != 0) {
  }
  return 5;
}

TEST_F(ZbThreadTest, TerminateEndsABlockedThreadWithCodeZeroAndNoCallbacks) {
  ZbThread::addAtExitCB(CallbackA, Arg(1));
  Blocked blocked;
  ASSERT_EQ(pipe(blocked.pipe_fds), 0);
  ZbThread thread;
  ASSERT_NE(thread.createThread(BlockInRead, &blocked), nullptr);
  const uint32_t id = thread.getThreadID();
  // Copied before the termination, which closes the handle in `thread`; without a second handle
  // there would be nothing left to join or to ask for the code.
  ZbThread watcher(thread);
  EXPECT_TRUE(thread.terminateThread());
  EXPECT_FALSE(thread.threadInProgress());  // the handle is closed
  ASSERT_TRUE(watcher.joinThread(60000));
  // Starts at 1 so that the 0 has to come from the call. It also differs from the routine's own 5.
  uint32_t code = 1;
  ASSERT_TRUE(watcher.GetThreadExitCode(&code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(blocked.unwound.load());  // destructors ran on the way out
  EXPECT_TRUE(g_log.Of(id).empty());    // no exit callbacks
  // Closed only after the join: closing the write end earlier would end the read() and let the
  // routine return normally.
  close(blocked.pipe_fds[0]);
  close(blocked.pipe_fds[1]);
}

// --- Handles and the last error ------------------------------------------------------

TEST(ZbThreadHandleTest, ClosedHandlesAreRefused) {
  void* handle = nullptr;
  uint32_t tid = 0;
  ASSERT_EQ(zb::os::StartThread(LoggingRoutine, nullptr, &handle, &tid), ERROR_SUCCESS);
  EXPECT_EQ(zb::os::GetThreadId(handle), tid);
  // Waiting leaves the handle open; only the close below ends its use.
  EXPECT_EQ(zb::os::WaitForThread(handle, zb::os::kInfinite), zb::os::kWaitObject0);
  EXPECT_TRUE(zb::os::CloseThreadHandle(handle));
  // From here on the stale value is passed on purpose. Each call has to refuse it in its own way:
  // false, kWaitFailed or UINT32_MAX.
  EXPECT_FALSE(zb::os::CloseThreadHandle(handle));
  EXPECT_EQ(zb::os::GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(zb::os::WaitForThread(handle, 0), zb::os::kWaitFailed);
  uint32_t code = 0;
  EXPECT_FALSE(zb::os::GetThreadExitCode(handle, &code));
  EXPECT_EQ(zb::os::SuspendThread(handle), UINT32_MAX);
  EXPECT_EQ(zb::os::ResumeThread(handle), UINT32_MAX);
}

TEST(ZbThreadHandleTest, LastErrorText) {
  struct Row {
    uint32_t error;
    std::string text;
  };
  // Known errors give the system's text with its trailing line break. Others fall back to the
  // number in decimal: 0xDEAD becomes 57005.
  const Row rows[] = {
      {0, ""},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {0xDEAD, "ERROR:57005"},
  };
  for (const Row& row : rows) {
    zb::os::SetLastError(row.error);
    EXPECT_EQ(ZBThread::getLastError(), row.text) << row.error;
  }
  // The last error outlives the test, so it is put back to 0 for whatever runs next on this
  // thread.
  zb::os::SetLastError(0);
}

}  // namespace
