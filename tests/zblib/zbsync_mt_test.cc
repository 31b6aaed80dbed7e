// The critical section and its guards, watched from a second thread.

#include "shared/zblib/zbsync.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "support/sanitizers.h"

namespace {

// Whether another thread could take the section right now (it leaves at once).
bool OtherThreadCanEnter(ZbCriticalSection& section) {
  bool got = false;
  std::thread([&] {
    got = section.enter(false);
    if (got) section.leave();
  }).join();
  return got;
}

bool OtherThreadSeesItLocked(const ZbCriticalSection& section) {
  bool locked = true;
  std::thread([&] { locked = section.locked(); }).join();
  return locked;
}

TEST(ZbCriticalSectionTest, ReEntrantForItsOwnerOnly) {
  ZbCriticalSection section;
  EXPECT_FALSE(section.locked());
  EXPECT_TRUE(section.enter(true));
  EXPECT_TRUE(section.enter(false));  // the owner enters again without waiting
  EXPECT_TRUE(section.locked());
  EXPECT_FALSE(OtherThreadSeesItLocked(section));
  EXPECT_FALSE(OtherThreadCanEnter(section));
  section.leave();
  EXPECT_TRUE(section.locked()) << "held until left as often as entered";
  EXPECT_FALSE(OtherThreadCanEnter(section));
  section.leave();
  EXPECT_FALSE(section.locked());
  EXPECT_TRUE(OtherThreadCanEnter(section));
}

TEST(ZbCriticalSectionTest, GuardsOfNullHoldNothing) {
  ZbCriticalSectionLock lock(nullptr);
  EXPECT_FALSE(lock.locked());
  ZbCriticalSectionTryLock attempt(nullptr);
  EXPECT_FALSE(attempt.locked());
  ZbCriticalSection section;
  lock.reset(&section);
  EXPECT_TRUE(lock.locked());
  EXPECT_TRUE(section.locked());
  lock.reset(nullptr);
  EXPECT_FALSE(lock.locked());
  EXPECT_FALSE(section.locked());
  EXPECT_TRUE(OtherThreadCanEnter(section));
}

TEST(ZbCriticalSectionTest, TryGuardOnASectionHeldElsewhere) {
  ZbCriticalSection first;
  ZbCriticalSection second;
  std::atomic<int> phase{0};
  // Another thread holds `first` until told to let go.
  std::thread holder([&] {
    ZbCriticalSectionLock hold(&first);
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    EXPECT_TRUE(first.locked()) << "still the holder's after the failed tries";
  });
  while (phase.load() != 1) std::this_thread::yield();
  {
    ZbCriticalSectionTryLock attempt(&first);
    EXPECT_FALSE(attempt.locked());
    // A reset after a failed try leaves nothing and holds the new section.
    attempt.reset(&second);
    EXPECT_TRUE(attempt.locked());
    EXPECT_TRUE(second.locked());
    EXPECT_FALSE(first.locked());
  }
  // The guard left `second` exactly once.
  EXPECT_FALSE(second.locked());
  EXPECT_TRUE(OtherThreadCanEnter(second));
  phase = 2;
  holder.join();
  EXPECT_TRUE(OtherThreadCanEnter(first));
}

TEST(ZbCriticalSectionTest, EveryEnterOfAGuardHasOneLeave) {
  ZbCriticalSection a;
  ZbCriticalSection b;
  {
    ZbCriticalSectionLock onA(&a);
    {
      ZbCriticalSectionLock onB(&b);
      onA = onB;  // leaves a, takes a hold of its own on b
      EXPECT_FALSE(a.locked());
      EXPECT_TRUE(OtherThreadCanEnter(a));
      ZbCriticalSectionLock copy(onB);
      EXPECT_TRUE(copy.locked());
    }
    EXPECT_TRUE(b.locked()) << "onA still holds b";
    EXPECT_FALSE(OtherThreadCanEnter(b));
    onA = onA;
    EXPECT_TRUE(b.locked());
  }
  EXPECT_FALSE(b.locked());
  EXPECT_TRUE(OtherThreadCanEnter(b));

  {
    ZbCriticalSectionTryLock onA(&a);
    ZbCriticalSectionTryLock none(nullptr);
    {
      ZbCriticalSectionTryLock onB(&b);
      ZbCriticalSectionTryLock copy(onB);
      EXPECT_TRUE(copy.locked());
      onA = onB;
      EXPECT_TRUE(onA.locked());
      EXPECT_FALSE(a.locked());
    }
    EXPECT_TRUE(b.locked());
    onA = none;
    EXPECT_FALSE(onA.locked());
    EXPECT_FALSE(b.locked());
  }
  EXPECT_TRUE(OtherThreadCanEnter(a));
  EXPECT_TRUE(OtherThreadCanEnter(b));
}

TEST(ZbCriticalSectionTest, ResetToTheHeldSectionKeepsIt) {
  ZbCriticalSection section;
  ZbCriticalSectionLock lock(&section);
  lock.reset(&section);
  EXPECT_TRUE(section.locked());
  ZbCriticalSectionTryLock attempt(&section);
  attempt.reset(&section);
  EXPECT_TRUE(attempt.locked());
  attempt.reset(nullptr);
  EXPECT_TRUE(section.locked());
  lock.reset(nullptr);
  EXPECT_FALSE(section.locked());
  EXPECT_TRUE(OtherThreadCanEnter(section));
}

TEST(ZbCriticalSectionTest, AdmitsOneThreadAtATime) {
  ZbCriticalSection section;
  int64_t counter = 0;  // guarded by `section` only
  int inside = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if ((i + t) % 3 == 0) {
          ZbCriticalSectionTryLock attempt(&section);
          if (!attempt.locked()) continue;
          EXPECT_EQ(0, inside++);
          ++counter;
          --inside;
        } else {
          ZbCriticalSectionLock lock(&section);
          ZbCriticalSectionLock again(&section);  // re-entered under load
          EXPECT_EQ(0, inside++);
          ++counter;
          --inside;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(counter, int64_t{kThreads} * kRounds * 2 / 3);
  EXPECT_LE(counter, int64_t{kThreads} * kRounds);
  EXPECT_FALSE(section.locked());
}

// --- fork()
// ---------------------------------------------------------------------------------------

// The exit status of a child that runs `fn` under a 20 s alarm (128 + the
// signal when it was killed: SIGALRM means it hung).
int InChild(const std::function<bool()>& fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    alarm(20);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A section or monitor a parent thread held at the fork is free in the child,
// for the forking thread and for threads it starts; the forking thread's own
// hold goes on there. Rows: a section entered, a try, a monitor entered and
// signalled, each held by another thread or by the forking thread.
TEST(LocksAcrossFork, AParentThreadsHoldIsGoneInTheChildTheForkersStays) {
  if (zbtest::kThreadSanitizer) {
    GTEST_SKIP() << "the thread sanitizer starts no thread in the child of a threaded fork";
  }
  struct Case {
    const char* name;
    bool forker_holds;
    std::function<void(ZbCriticalSection&, ZbMonitor&)> hold;
    std::function<void(ZbCriticalSection&, ZbMonitor&)> release;
    std::function<bool(ZbCriticalSection&, ZbMonitor&)> child;
  };
  const auto enter_both = [](ZbCriticalSection& s, ZbMonitor& m) {
    s.enter(true);
    m.enter();
  };
  const auto leave_both = [](ZbCriticalSection& s, ZbMonitor& m) {
    m.leave();
    s.leave();
  };
  // In the child: whether a new thread gets the section (it tries once).
  const auto new_thread_gets_section = [](ZbCriticalSection& s) {
    bool got = false;
    std::thread([&] {
      got = s.enter(false);
      if (got) s.leave();
    }).join();
    return got;
  };
  // In the child: a new thread enters the monitor and wakes its waiters.
  const auto new_thread_uses_monitor = [](ZbMonitor& m) {
    std::thread([&] {
      ZbMonitorLock hold(&m);
      m.broadcast();
    }).join();
    return true;
  };
  const Case cases[] = {
      {"another thread holds", false, enter_both, leave_both,
       [&](ZbCriticalSection& s, ZbMonitor& m) {
         {
           ZbCriticalSectionLock a(&s);
           ZbMonitorLock b(&m);
           m.signal();
         }
         return new_thread_gets_section(s) && new_thread_uses_monitor(m);
       }},
      {"another thread waits on the monitor", false,
       [](ZbCriticalSection&, ZbMonitor& m) {
         ZbMonitorLock hold(&m);
         m.wait(60000);
       },
       [](ZbCriticalSection&, ZbMonitor&) {},
       [&](ZbCriticalSection& s, ZbMonitor& m) {
         return new_thread_uses_monitor(m) && new_thread_gets_section(s);
       }},
      {"the forking thread holds", true, enter_both, leave_both,
       [&](ZbCriticalSection& s, ZbMonitor& m) {
         // Still the forker's: a new thread is kept out until it leaves.
         const bool kept = s.locked() && !new_thread_gets_section(s);
         m.signal();
         m.leave();
         s.leave();
         return kept && new_thread_gets_section(s) && new_thread_uses_monitor(m);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZbCriticalSection section;
    ZbMonitor monitor;
    std::atomic<bool> held{false}, done{false};
    std::thread other;
    if (c.forker_holds) {
      c.hold(section, monitor);
    } else {
      other = std::thread([&] {
        if (std::string(c.name) == "another thread waits on the monitor") {
          held = true;
          c.hold(section, monitor);
          return;
        }
        c.hold(section, monitor);
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c.release(section, monitor);
      });
      while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(0, InChild([&] { return c.child(section, monitor); }));
    if (c.forker_holds) {
      c.release(section, monitor);
    } else {
      done = true;
      {
        ZbMonitorLock hold(&monitor);
        monitor.broadcast();
      }
      other.join();
    }
  }
}

}  // namespace
