// Monitor, events, semaphores, guarded flags and the shared lock between
// threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbsync.h"
#include "support/exclusion_probe.h"
#include "support/test_env.h"

namespace {

class ZbMonitorMtTest : public ::testing::Test {
 protected:
  zbtest::TestEnv env_;
};

// Whether another thread can enter the monitor now (it leaves at once).
bool OtherThreadEnters(ZbMonitor& monitor) {
  std::atomic<bool> entered{false};
  std::thread([&] {
    monitor.enter();
    entered = true;
    monitor.leave();
  }).join();
  return entered;
}

TEST_F(ZbMonitorMtTest, WaitGivesUpEveryEntryAndTakesThemBack) {
  ZbMonitor monitor;
  bool signalled = false;  // under the monitor
  monitor.enter();
  monitor.enter();
  monitor.enter();
  std::thread other([&] {
    // Gets in only once the waiter has given up all three entries.
    ZbMonitorLock hold(&monitor);
    signalled = true;
    monitor.signal();
  });
  while (!signalled) monitor.wait();
  other.join();
  // Back three deep: two leaves keep it, the third frees it.
  monitor.leave();
  monitor.leave();
  std::thread outsider([&] {
    EXPECT_THROW(monitor.leave(), ZbException);
    EXPECT_THROW(monitor.signal(), ZbException);
  });
  outsider.join();
  monitor.leave();
  EXPECT_THROW(monitor.leave(), ZbException);
  EXPECT_TRUE(OtherThreadEnters(monitor));
}

TEST_F(ZbMonitorMtTest, SignalWakesOneAndBroadcastWakesAll) {
  ZbMonitor monitor;
  constexpr int kWaiters = 4;
  int waiting = 0;  // under the monitor
  int tickets = 0;  // a signal's permission for one waiter to go
  bool open = false;
  std::atomic<int> gone{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      ZbMonitorLock hold(&monitor);
      ++waiting;
      monitor.broadcast();  // tells the test one more is in
      while (!open && tickets == 0) monitor.wait();
      if (!open) {
        --tickets;
        monitor.broadcast();  // tells the test the ticket is taken
      }
      ++gone;
    });
  }
  {
    ZbMonitorLock hold(&monitor);
    while (waiting < kWaiters) monitor.wait();
    tickets = 1;
    monitor.signal();
    while (tickets != 0) monitor.wait();
  }
  // Exactly one left on the single ticket; the rest still wait.
  while (gone.load() != 1) std::this_thread::yield();
  {
    ZbMonitorLock hold(&monitor);
    EXPECT_EQ(1, gone.load());
    open = true;
    monitor.broadcast();
  }
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(kWaiters, gone.load());
}

TEST_F(ZbMonitorMtTest, TimedWaitReturnsTrueWhenSignalled) {
  ZbMonitor monitor;
  bool ready = false;
  bool woken = false;
  std::thread waiter([&] {
    ZbMonitorLock hold(&monitor);
    ready = true;
    monitor.broadcast();
    // Woken well within the limit; a spurious wake-up also returns true.
    while (ready) woken = monitor.wait(600000) || woken;
  });
  {
    ZbMonitorLock hold(&monitor);
    while (!ready) monitor.wait();
    ready = false;
    monitor.broadcast();
  }
  waiter.join();
  EXPECT_TRUE(woken);
}

TEST_F(ZbMonitorMtTest, GuardAssignmentLeavesTheOldMonitor) {
  ZbMonitor a;
  ZbMonitor b;
  {
    ZbMonitorLock onA(&a);
    ZbMonitorLock onB(&b);
    onA = onB;
    EXPECT_TRUE(OtherThreadEnters(a)) << "the assignment left a";
    onB.reset(nullptr);
    // onA entered b with a hold of its own: this thread still owns b once.
    EXPECT_NO_THROW(b.signal());
  }
  EXPECT_TRUE(OtherThreadEnters(b));
}

TEST_F(ZbMonitorMtTest, EventAndSemaphoreWakeOtherThreads) {
  ZbEvent event(true);
  ZbSemaphore semaphore(0);
  constexpr int kThreads = 8;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      event.wait();
      semaphore.wait();
      ++passed;
    });
  }
  event.set();  // every thread passes the manual event
  semaphore.release(kThreads / 2);
  semaphore.release(kThreads / 2);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads, passed.load());
  EXPECT_FALSE(semaphore.wait(0)) << "each post let exactly one through";
}

TEST_F(ZbMonitorMtTest, SafeFlagsWakeWaitersOnEveryChange) {
  ZbSafeFlags flags(5);
  std::atomic<int> seen{0};
  std::thread waiter([&] {
    flags.enter();
    while (static_cast<int>(flags) != 7) flags.wait();
    seen = 7;
    while (static_cast<int>(flags) != 5) flags.wait();
    seen = 5;
    flags.leave();
  });
  {
    ZbSafeFlagsInc inc(&flags, 2);
    while (seen.load() != 7) std::this_thread::yield();
  }
  waiter.join();
  EXPECT_EQ(5, seen.load());

  // Flags assigned to each other from two threads at once never deadlock.
  ZbSafeFlags x(1);
  ZbSafeFlags y(2);
  std::thread forth([&] {
    for (int i = 0; i < 2000; ++i) x = y;
  });
  std::thread back([&] {
    for (int i = 0; i < 2000; ++i) y = x;
  });
  forth.join();
  back.join();
  EXPECT_EQ(static_cast<int>(x), static_cast<int>(y));
}

TEST_F(ZbMonitorMtTest, SharedLockExcludesAcrossThreads) {
  for (const char* name : {static_cast<const char*>(nullptr), "ZbMonitorMtShared"}) {
    SCOPED_TRACE(name != nullptr ? name : "unnamed");
    ZbSharedLock lock(3, name);
    zbtest::ExclusionProbe probe;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          const bool exclusive = (i + t) % 4 == 0;
          ZbSharedLockHelper hold(&lock, exclusive);
          if (exclusive) {
            probe.Write();
          } else {
            probe.Read(3);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_FALSE(probe.broken());
    EXPECT_TRUE(lock.getExclusiveLock()) << "every slot came back";
    lock.release();
  }
}

TEST_F(ZbMonitorMtTest, ExclusiveWaitsForTheSharedHolders) {
  ZbSharedLock lock(3, nullptr);
  ASSERT_TRUE(lock.getSharedLock(0));
  ASSERT_TRUE(lock.getSharedLock(0));
  ASSERT_TRUE(lock.getSharedLock(0));
  std::atomic<bool> exclusive{false};
  std::thread writer([&] {
    lock.getExclusiveLock();
    exclusive = true;
  });
  lock.release();
  lock.release();
  EXPECT_FALSE(exclusive.load()) << "one shared hold is left";
  lock.release();
  writer.join();
  EXPECT_TRUE(exclusive.load());
  EXPECT_FALSE(lock.getSharedLock(0));
  lock.release();  // gives back all three
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lock.getSharedLock(0));
  for (int i = 0; i < 3; ++i) lock.release();
}

}  // namespace
