// Monitor misuse, events, semaphores, shared locks, guarded flags, counters,
// the non-re-entrant lock and the named mutex: behaviour seen from one thread,
// and across processes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/kernel_object.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbsync.h"
#include "support/test_env.h"

namespace {

// Runs `fn`, which must throw ZbException, and returns "<function>(): <message>".
std::string Thrown(const std::function<void()>& fn) {
  // Only ZbException is turned into text. An exception of another type passes through, and
  // GoogleTest reports it as a failure of the calling test.
  try {
    fn();
  } catch (const ZbException& e) {
    return e.formatError();
  }
  // This text differs from each expected message, so a call that wrongly succeeds shows up as a
  // plain mismatch.
  return "nothing thrown";
}

class ZbSyncTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this is constructed before the body runs and
  // destroyed after it.
  zbtest::TestEnv env_;
};

// --- Monitor ------------------------------------------------------------------

TEST_F(ZbSyncTest, MonitorMisuseThrowsAndChangesNothing) {
  ZbMonitor monitor;
  struct Case {
    std::function<void()> call;
    const char* expected;
  };
  // The lambdas capture the monitor by reference, so one table serves both states tried below:
  // free, then held by another thread.
  const Case cases[] = {
      {[&] { monitor.leave(); }, "ZbMonitor::leave(): Cannot release the lock that I do not own."},
      {[&] { monitor.wait(); },
       "ZbMonitor::wait(): Must acquire the monitor before calling wait()."},
      {[&] { monitor.wait(5); },
       "ZbMonitor::wait(): Must acquire the monitor before calling wait()."},
      {[&] { monitor.signal(); }, "ZbMonitor::signal(): Must acquire the lock before signalling."},
      {[&] { monitor.broadcast(); },
       "ZbMonitor::broadcast(): Must acquire the lock before signalling."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Thrown(c.call)) << "free monitor";
  }
  // Held by another thread: the same, and the holder keeps it.
  std::atomic<int> phase{0};
  // The phase variable is a handshake: the holder stores 1 once it owns the monitor, and the main
  // thread stores 2 when its calls are done. Without the first step the calls could run before
  // enter(). Without the second the holder could leave early, and the second loop would only
  // repeat the free case.
  std::thread holder([&] {
    monitor.enter();
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
    // If one of the main thread's refused calls had taken the hold away, this leave() would throw.
    EXPECT_NO_THROW(monitor.leave()) << "still the holder's";
  });
  while (phase.load() != 1) std::this_thread::yield();
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Thrown(c.call)) << "monitor held elsewhere";
  }
  phase = 2;
  holder.join();
}

TEST_F(ZbSyncTest, TimedWaitOfZeroKeepsTheWholeHold) {
  ZbMonitor monitor;
  monitor.enter();
  monitor.enter();
  monitor.enter();
  // Nobody signals, so the wait times out. The depth is then measured by leaving: three leaves
  // must succeed and the fourth must throw. A wait that came back with a depth of one would fail
  // at the second leave().
  EXPECT_FALSE(monitor.wait(0));
  // Still held three deep.
  monitor.leave();
  monitor.leave();
  monitor.leave();
  EXPECT_EQ("ZbMonitor::leave(): Cannot release the lock that I do not own.",
            Thrown([&] { monitor.leave(); }));
}

TEST_F(ZbSyncTest, MonitorLockPairsEveryEnterWithOneLeave) {
  ZbMonitor a;
  ZbMonitor b;
  {
    ZbMonitorLock none(nullptr);
    EXPECT_FALSE(none.locked());
    ZbMonitorLock onA(&a);
    {
      ZbMonitorLock onB(&b);
      // Holds on a and b before this line are 1 and 1, and after it 0 and 2.
      onA = onB;  // leaves a, enters b once more
      EXPECT_TRUE(onA.locked());
      // A leave() that throws serves as a probe: it shows that this thread has no hold, and it
      // alters no count.
      EXPECT_EQ("ZbMonitor::leave(): Cannot release the lock that I do not own.",
                Thrown([&] { a.leave(); }))
          << "a was left by the assignment";
      // This brings b to 3 holds, and the self-assignment and the reset to b leave it at 3. The
      // end of the inner scope takes back the holds of copy and onB, which leaves 1.
      ZbMonitorLock copy(onB);  // a hold of its own
      onA = onA;
      onA.reset(&b);  // the same monitor: kept
    }
    // onA still holds b once.
    b.leave();
    // Puts back the hold that the leave() above used up as a probe. Without it onA would have to
    // release a monitor this thread no longer owns.
    b.enter();
    onA = none;  // leaves b
    EXPECT_FALSE(onA.locked());
    EXPECT_THROW(b.leave(), ZbException);
  }
  EXPECT_THROW(a.leave(), ZbException);
  EXPECT_THROW(b.leave(), ZbException);
}

// --- Event and semaphore ------------------------------------------------------

TEST_F(ZbSyncTest, EventResetModes) {
  ZbEvent manual(true);
  // A timeout of 0 only polls, so each of these checks reads the state without blocking.
  EXPECT_FALSE(manual.wait(0));
  manual.set();
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0)) << "a manual event stays set";
  manual.reset();
  EXPECT_FALSE(manual.wait(0));

  ZbEvent automatic(false);
  automatic.set();
  // The event is set, so this untimed wait returns at once. It also uses up the signal, which the
  // poll after it confirms.
  automatic.wait();
  EXPECT_FALSE(automatic.wait(0)) << "the wait reset it";
  EXPECT_TRUE(automatic.getHandle().valid());
}

TEST_F(ZbSyncTest, SemaphoreCountsAndErrors) {
  ZbSemaphore semaphore(2);
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0));
  // Raises the count from 0 to 1 so that the untimed wait after it can return; without it that
  // wait would block the test.
  semaphore.release(1);
  semaphore.wait();

  struct Case {
    std::function<void()> call;
    const char* expected;
  };
  const Case cases[] = {
      {[] { ZbSemaphore s(-1); }, "ZbSemaphore(): Init value may not be negative."},
      {[] { ZbSemaphore s(-1, 5, nullptr); }, "ZbSemaphore(): Init value may not be negative."},
      {[] { ZbSemaphore s(0, -1, nullptr); }, "ZbSemaphore(): Max value may not be negative."},
      {[&] { semaphore.release(0); }, "ZbSemaphore::release(): Increment must be positive."},
      {[&] { semaphore.release(-3); }, "ZbSemaphore::release(): Increment must be positive."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, Thrown(c.call));

  // Past the maximum: the system's error, carried as the error number.
  ZbSemaphore bounded(1, 1, nullptr);
  try {
    // The count already equals the maximum of 1, so one more would make 2 and has to be refused.
    bounded.release(1);
    ADD_FAILURE() << "no throw";
  } catch (const ZbException& e) {
    EXPECT_STREQ("ZbSemaphore::release", e.getFuncName());
    EXPECT_EQ(static_cast<int>(ERROR_TOO_MANY_POSTS), e.getErrno());
    EXPECT_STRNE("", e.getMessage());
  }
  EXPECT_TRUE(bounded.wait(0)) << "the failed release added nothing";
  EXPECT_FALSE(bounded.wait(0));
  // Initial above the maximum is refused by the system.
  EXPECT_THROW(ZbSemaphore(3, 2, nullptr), ZbException);
}

TEST_F(ZbSyncTest, NamedSemaphoreIsOneObjectOpenToEveryUser) {
  ZbSemaphore first(0, 4, "Global\\ZbSyncTestSemaphore");
  // The initial count of 3 has no effect because the object exists with count 0. The release makes
  // it 2, two polls bring it to 0 and the third fails; had 3 been applied, the third would
  // succeed.
  ZbSemaphore second(3, 4, "Local\\ZbSyncTestSemaphore");  // opens the same one
  first.release(2);
  EXPECT_TRUE(second.wait(0));
  EXPECT_TRUE(second.wait(0));
  EXPECT_FALSE(second.wait(0)) << "the existing counts, not the new initial count";

  // The library's access list grants every user: an unprivileged process
  // opens it and posts to it.
  EXPECT_EQ(0, zbtest::RunInChild([] {
              // The group is changed first, because a process that has given up root with setuid
              // may no longer change its group. Result 2 tells a failed switch from a successful
              // post.
              if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
              ZbSemaphore other(0, 4, "Global\\ZbSyncTestSemaphore");
              other.release(1);
              return 0;
            }));
  // The count was 0 after the polls above, so this can succeed only with the child's post.
  EXPECT_TRUE(first.wait(0));

  ZbSecurityDescriptor descriptor;
  ASSERT_TRUE(buildSystemAdminsUsersDacl(&descriptor));
  EXPECT_TRUE(descriptor.daclPresent);
  EXPECT_EQ(0666u, descriptor.mode);
  // The buffer starts with known text, so the check below can tell whether the failing call wrote
  // a message. The call without a buffer must fail in the same way.
  char text[64] = "untouched";
  EXPECT_FALSE(buildSystemAdminsUsersDacl(nullptr, text, sizeof(text)));
  EXPECT_STRNE("untouched", text);
  EXPECT_FALSE(buildSystemAdminsUsersDacl(nullptr));
}

// --- Shared lock --------------------------------------------------------------

TEST_F(ZbSyncTest, SharedLockSlots) {
  // The cast gives both list elements the type const char*; with a bare nullptr the compiler could
  // not deduce one element type.
  for (const char* name : {static_cast<const char*>(nullptr), "ZbSyncTestSlots"}) {
    SCOPED_TRACE(name != nullptr ? name : "unnamed");
    ZbSharedLock lock(3, name);
    EXPECT_TRUE(lock.getSharedLock(0));
    EXPECT_TRUE(lock.getSharedLock(0));
    EXPECT_TRUE(lock.getSharedLock(0));
    EXPECT_FALSE(lock.getSharedLock(0));
    lock.release();
    lock.release();
    lock.release();
    lock.release();  // holds nothing: gives nothing back
    EXPECT_TRUE(lock.getExclusiveLock());
    // If the surplus release above had added a fourth slot, this poll would find it free.
    EXPECT_FALSE(lock.getSharedLock(0));
    lock.release();  // all three slots
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(lock.getSharedLock(0));
    EXPECT_FALSE(lock.getSharedLock(0)) << "no more than three after the exclusive release";
    for (int i = 0; i < 3; ++i) lock.release();

    {
      ZbSharedLockHelper exclusive(&lock, true);
      EXPECT_FALSE(lock.getSharedLock(0));
      // Going from exclusive to shared keeps one slot of the three, so the poll after it succeeds.
      // Its slot is given back directly through the lock.
      exclusive.reset(&lock, false);
      EXPECT_TRUE(lock.getSharedLock(0));
      lock.release();
      exclusive.forceUnlock();
      ZbSharedLockHelper none(nullptr, true);
    }
    EXPECT_TRUE(lock.getExclusiveLock()) << "the helpers gave everything back";
    lock.release();
  }
}

// Two processes ask for exclusive access again and again at once. Each must
// get all the slots or none; neither may hold part and wait for ever.
TEST_F(ZbSyncTest, ProcessesRacingForExclusiveAccessDoNotDeadlock) {
  constexpr int kRounds = 3000;
  // Created before the children with a count of 0, so both open this object and block on it until
  // the parent releases.
  ZbSemaphore start(0, 2, "ZbSyncTestRaceStart");
  const auto racer = [] {
    ZbSharedLock lock(4, "ZbSyncTestRace");
    // A second object with its own record of holds can test the slots from outside: while lock has
    // all four, a poll through probe must fail.
    ZbSharedLock probe(4, "ZbSyncTestRace");  // the same slots, counted apart
    ZbSemaphore go(0, 2, "ZbSyncTestRaceStart");
    go.wait();  // both start together
    for (int round = 0; round < kRounds; ++round) {
      lock.getExclusiveLock();
      if (probe.getSharedLock(0)) return 3;  // a slot was left to somebody
      lock.release();
      // Taking a single slot for a moment disturbs the other process while it gathers its four. It
      // must be given back, or exclusive access could not be had again. A failed poll is fine
      // here, as the other process may already hold them all.
      if (probe.getSharedLock(0)) probe.release();
    }
    return 0;
  };
  int results[2] = {-1, -1};
  // RunInChild returns the child's result and so blocks until the child ends; a thread for each
  // call lets the two overlap. Each thread writes its own element, which is read only after the
  // join.
  std::thread first([&] { results[0] = zbtest::RunInChild(racer); });
  std::thread second([&] { results[1] = zbtest::RunInChild(racer); });
  // One count for each racer. A count waits in the semaphore if its racer has not reached the wait
  // yet.
  start.release(2);
  first.join();
  second.join();
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(0, results[1]);
  ZbSharedLock lock(4, "ZbSyncTestRace");
  EXPECT_TRUE(lock.getExclusiveLock()) << "every slot came back";
  lock.release();
}

// --- Reader/writer locks from one thread -----------------------------------------

TEST_F(ZbSyncTest, WriterMayAlsoReadAndDowngrade) {
  ZbRW rw;
  rw.writeLock();
  rw.readLock();  // the writer reads at once
  EXPECT_EQ(1u, rw.getReadCnt());
  EXPECT_EQ(1u, rw.getWriteCnt());
  rw.writeLock();
  EXPECT_EQ(2u, rw.getWriteCnt());
  // Turns one write hold into a read hold: reads and writes go from 1 and 2 to 2 and 1. One
  // writeUnlock() and two readUnlock() calls then empty the lock.
  rw.downgrade();
  EXPECT_EQ(2u, rw.getReadCnt());
  EXPECT_EQ(1u, rw.getWriteCnt());
  rw.writeUnlock();
  rw.readUnlock();
  rw.readUnlock();
  EXPECT_FALSE(rw.isLocked());
  rw.readUnlock();  // nothing to give back: no change
  rw.writeUnlock();
  EXPECT_FALSE(rw.isLocked());

  {
    ZbWriteLock write(&rw);
    write.downgrade();
    // The guard has to remember that it now holds a read. Its destructor must give back that read,
    // since a write unlock would leave the lock held.
    write.downgrade();  // once only
    EXPECT_EQ(1u, rw.getReadCnt());
    EXPECT_EQ(0u, rw.getWriteCnt());
  }
  EXPECT_FALSE(rw.isLocked()) << "a downgraded guard gives back its read hold";

  ZbSplitRW split;
  ZbMonitor monitor;
  {
    // The split lock is handed its monitor with each call, so the guards keep both pointers. Lock
    // and monitor are declared outside this scope because the guards' destructors still use them.
    ZbRWLock write(&split, &monitor, true);
    ZbReadLock read(&split, &monitor);
    ZbRWLock copy(write);
    EXPECT_EQ(2u, split.getWriteCnt());
    EXPECT_EQ(1u, split.getReadCnt());
    // Copying the lock itself copies its counts, whereas copying a guard takes a further hold. The
    // snapshot does not affect split, which ends unlocked.
    ZbSplitRW snapshot(split);
    EXPECT_EQ(2u, snapshot.getWriteCnt());
  }
  EXPECT_FALSE(split.isLocked());
  EXPECT_EQ("ZbSplitRW::readLock(): A monitor is required.",
            Thrown([&] { split.readLock(nullptr); }));
  ZbRWLock none(nullptr, true);
  ZbReadLock noRead(nullptr);
  ZbWriteLock noWrite(nullptr);
}

TEST_F(ZbSyncTest, RWGuardAssignmentMovesTheHold) {
  ZbRW a;
  ZbRW b;
  {
    ZbReadLock onA(&a);
    ZbReadLock onB(&b);
    // Holds on a and b go from 1 and 1 to 0 and 2; the reset below brings them back to 1 and 1.
    onA = onB;
    EXPECT_FALSE(a.isLocked());
    EXPECT_EQ(2u, b.getReadCnt());
    onA.reset(&a);
    EXPECT_EQ(1u, a.getReadCnt());
    EXPECT_EQ(1u, b.getReadCnt());
  }
  EXPECT_FALSE(a.isLocked());
  EXPECT_FALSE(b.isLocked());
  {
    ZbWriteLock writeA(&a);
    ZbWriteLock writeB(&b);
    writeB.downgrade();
    writeA = writeB;  // gives back a's write hold, takes a read hold of b
    EXPECT_FALSE(a.isLocked());
    EXPECT_EQ(2u, b.getReadCnt());
    ZbRWLock rwA(&a, true);
    ZbRWLock rwB(&b, false);
    // The guard takes over the mode as well as the lock. Reads of b were 2, rwB made them 3 and
    // this makes 4, while the write hold on a is given back.
    rwA = rwB;
    EXPECT_FALSE(a.isLocked());
    EXPECT_EQ(4u, b.getReadCnt());
    rwA.reset(&a, true);
    EXPECT_EQ(1u, a.getWriteCnt());
  }
  EXPECT_FALSE(a.isLocked());
  EXPECT_FALSE(b.isLocked());
}

// --- Guarded flags and counters ------------------------------------------------

TEST_F(ZbSyncTest, SafeFlagsOperators) {
  ZbSafeFlags flags(5);
  struct Case {
    std::function<ZbSafeFlags&(ZbSafeFlags&)> op;
    int expected;
  };
  // The rows build on each other and must keep their order: 5 + 3 = 8, 8 - 1 = 7, 7 & 6 = 6, 6 | 9
  // = 15, and so on. The explicit return type keeps each result a reference; otherwise the lambdas
  // would return copies and the address check below would mean nothing.
  const Case cases[] = {
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f += 3; }, 8},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f -= 1; }, 7},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f &= 6; }, 6},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f |= 9; }, 15},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return ++f; }, 16},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f++; }, 17},  // the new value
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return --f; }, 16},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f--; }, 15},
      {[](ZbSafeFlags& f) -> ZbSafeFlags& { return f = -4; }, -4},
  };
  for (const Case& c : cases) {
    ZbSafeFlags& result = c.op(flags);
    EXPECT_EQ(&flags, &result);
    EXPECT_EQ(c.expected, static_cast<int>(result));
  }
  ZbSafeFlags copy(flags);
  EXPECT_EQ(-4, static_cast<int>(copy));
  ZbSafeFlags other(11);
  copy = other;
  EXPECT_EQ(11, static_cast<int>(copy));
  copy = copy;
  EXPECT_EQ(11, static_cast<int>(copy));

  {
    // The controller stores 40 when its scope ends, overwriting the 1 assigned in between.
    ZbSafeFlagsController controller(&flags, 40);
    flags = 1;
  }
  EXPECT_EQ(40, static_cast<int>(flags));
  ZbSafeFlagsController none(nullptr, 1);
}

TEST_F(ZbSyncTest, SafeFlagsIncAddsForItsScope) {
  ZbSafeFlags flags(5);
  {
    ZbSafeFlagsInc inc(&flags, 2);
    EXPECT_EQ(7, static_cast<int>(flags));
    ZbSafeFlags other(0);
    // Takes the 2 back from flags, 7 to 5, before adding 4 to other.
    inc.reset(&other, 4);
    EXPECT_EQ(5, static_cast<int>(flags));
    EXPECT_EQ(4, static_cast<int>(other));
    // The variable other is declared after inc and so is destroyed first. Moving inc back to flags
    // keeps its destructor from subtracting through a pointer to a dead object.
    inc.reset(&flags, 2);
    EXPECT_EQ(0, static_cast<int>(other));
  }
  EXPECT_EQ(5, static_cast<int>(flags));

  int plain = 10;
  ZbMonitor monitor;
  {
    ZbSafeFlagsInc withMonitor(&plain, &monitor, 3);
    EXPECT_EQ(13, plain);
    ZbSafeFlagsInc withoutMonitor(&plain, nullptr, 100);
    EXPECT_EQ(13, plain) << "no monitor: nothing added";
    ZbSafeFlagsInc none(nullptr, 1);
  }
  EXPECT_EQ(10, plain);
}

TEST_F(ZbSyncTest, AtomicU64WrapsAndReadsSigned) {
  ZbAtomicU64_t counter;
  // The postfix form returns the old 0 and leaves 2^64 - 1, which value() reads as -1. The
  // increment after it wraps back to 0.
  EXPECT_EQ(0, counter--);
  EXPECT_EQ(-1, counter.value());
  EXPECT_EQ(0, ++counter);
  EXPECT_EQ(0, counter++);
  EXPECT_EQ(0, --counter);
  counter += 10;
  counter -= 3;
  EXPECT_EQ(7, counter.value());
  ZbAtomicU64_t other(INT64_MAX);
  counter += other;  // wraps modulo 2^64
  // 7 + (2^63 - 1) is 2^63 + 6, which read as signed is INT64_MIN + 6. Subtracting the same amount
  // wraps back to 7.
  EXPECT_EQ(INT64_MIN + 6, counter.value());
  counter -= other;
  EXPECT_EQ(7, counter.value());
  ZbAtomicU64_t copy(counter);
  EXPECT_EQ(7, copy.value());
  copy = other;
  EXPECT_EQ(INT64_MAX, copy.value());
  copy = copy;
  EXPECT_EQ(INT64_MAX, copy.value());
}

TEST_F(ZbSyncTest, BitwiseOptsTakeBitNumbersModulo32) {
  struct Case {
    uint32_t bit;
    uint32_t mask;
  };
  // Bit 33 falls on bit 1, giving mask 2, and bit 64 on bit 0, giving mask 1.
  const Case cases[] = {{0, 1}, {1, 2}, {31, 0x80000000u}, {33, 2}, {64, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    ZbAtomicBitwiseOpts_t bits;
    EXPECT_EQ(0u, bits.test_bit(c.bit));
    // The test functions return the bit's mask rather than 1, and the test-and-change forms return
    // the state before the change: 0 on the first set, the mask on the second.
    EXPECT_EQ(0u, bits.test_and_set_bit(c.bit));
    EXPECT_EQ(c.mask, bits.test_bit(c.bit));
    EXPECT_EQ(c.mask, bits.test_and_set_bit(c.bit));
    EXPECT_EQ(c.mask, bits.test_and_clear_bit(c.bit));
    EXPECT_EQ(0u, bits.test_and_clear_bit(c.bit));
    bits.set_bit(c.bit);
    // Copied while the bit is set and read before it is cleared; the later assignment then carries
    // the cleared state over.
    ZbAtomicBitwiseOpts_t copy(bits);
    EXPECT_EQ(c.mask, copy.test_bit(c.bit));
    bits.clear_bit(c.bit);
    EXPECT_EQ(0u, bits.test_bit(c.bit));
    copy = bits;
    EXPECT_EQ(0u, copy.test_bit(c.bit));
  }
  ZbAtomicBitwiseOpts_t initial(0x5u);
  EXPECT_EQ(4u, initial.test_bit(2));
  EXPECT_EQ(0u, initial.test_bit(1));
}

TEST_F(ZbSyncTest, ComplexLockReadersThenWriter) {
  ZbComplexLock lock;
  lock.rdlock();
  lock.rdlock();
  EXPECT_FALSE(lock.try_rwlock());
  // A third reader joins, so the two unlocks below leave one, which is still enough to refuse a
  // writer.
  EXPECT_TRUE(lock.try_rdlock());
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(lock.try_rwlock()) << "one read hold is left";
  lock.unlock();
  EXPECT_TRUE(lock.try_rwlock());
  // The write hold belongs to this same thread, yet both tries are refused: the lock does not
  // count re-entry.
  EXPECT_FALSE(lock.try_rdlock());
  EXPECT_FALSE(lock.try_rwlock());
  ZbComplexLock copy(lock);
  EXPECT_TRUE(copy.try_rwlock()) << "a copy is a free lock";
  lock.unlock();
  lock.unlock();  // a free lock stays free and usable
  EXPECT_TRUE(lock.try_rdlock());
  lock.unlock();
  EXPECT_TRUE(lock.try_rwlock());
  lock.unlock();
}

// --- Named mutex --------------------------------------------------------------

TEST_F(ZbSyncTest, NamedMutexAcrossProcesses) {
  FXNamedMutex mutex("ZbSyncTestMutex");
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_NE(0u, mutex.GetLockOwner());
  EXPECT_FALSE(mutex.GetLockTime().IsClear());
  // Another process cannot take it while this one holds it.
  EXPECT_EQ(1, zbtest::RunInChild([] {
              FXNamedMutex other("ZbSyncTestMutex");
              return other.TryLock() ? 0 : 1;
            }));
  EXPECT_EQ(1, zbtest::RunInChild([] {
              FXNamedMutex other("ZbSyncTestMutex");
              return other.Lock(CTimeInterval::FromMilliseconds(20)) ? 0 : 1;
            }));
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_EQ(0u, mutex.GetLockOwner());
  EXPECT_FALSE(mutex.Unlock()) << "not held";

  // A holder that ends without releasing leaves it abandoned: the next taker
  // gets it.
  EXPECT_EQ(0, zbtest::RunInChild([] {
              FXNamedMutex other("ZbSyncTestMutex");
              // The parent has unlocked by now, so this untimed lock can return. The result 0
              // confirms that the child really owned the mutex when it ended.
              other.Lock();
              return other.GetLockOwner() != 0 ? 0 : 1;
            }));
  EXPECT_TRUE(mutex.TryLock());
  EXPECT_TRUE(mutex.Unlock());
  EXPECT_TRUE(mutex.Lock(uint32_t{1}));
  EXPECT_TRUE(mutex.Unlock());
}

TEST_F(ZbSyncTest, LockGuardHoldsOnce) {
  FXNamedMutex mutex("ZbSyncTestGuard");
  {
    FXLockGuard guard(&mutex);
    EXPECT_FALSE(guard.held()) << "built without locking";
    EXPECT_TRUE(guard.lock(CTimeInterval::FromMilliseconds(10000)));
    guard.lock();  // held already: no second hold
    EXPECT_EQ(1, zbtest::RunInChild([] {
                FXNamedMutex other("ZbSyncTestGuard");
                return other.TryLock() ? 0 : 1;
              }));
    // One unlock is enough after two lock calls, and the second unlock finds nothing to release.
    guard.unlock();
    guard.unlock();
    EXPECT_FALSE(guard.held());
    // Locked again so that the guard's destructor has a hold to give back, which the child below
    // then checks.
    guard.lock();
    EXPECT_TRUE(guard.held());
  }
  // The guard unlocked once: the mutex is free for another process.
  EXPECT_EQ(0, zbtest::RunInChild([] {
              FXNamedMutex other("ZbSyncTestGuard");
              return other.TryLock() ? 0 : 1;
            }));
  FXLockGuard none(nullptr);
  none.lock();
  EXPECT_FALSE(none.lock(CTimeInterval::FromSeconds(1)));
}

TEST_F(ZbSyncTest, NamedMutexThatCannotBeMadeIsNeverTaken) {
  // The name belongs to a semaphore: the mutex cannot be created or opened.
  ZbSemaphore taken(0, 1, "ZbSyncTestNotAMutex");
  // The semaphore stays alive to the end of the test, so the name remains occupied during each
  // attempt.
  FXNamedMutex mutex("ZbSyncTestNotAMutex");
  EXPECT_FALSE(mutex.TryLock());
  EXPECT_FALSE(mutex.Lock(CTimeInterval::FromSeconds(5)));
  mutex.Lock();  // returns at once, not holding it
  EXPECT_EQ(0u, mutex.GetLockOwner());
  EXPECT_FALSE(mutex.Unlock());
}

}  // namespace
