/*
 * Checks named locks, mutexes, event flags, process identities and broken-down times by letting
 * separate objects of one name compete, from the same thread, other threads or child processes.
 * The fixture wraps each test in its own environment and resets the process-wide lock tracing
 * state around it. Tracing is decided when a process makes its first object, so a test that
 * depends on "LogLocks" writes it before constructing any. Children report through their exit
 * code, where 0 means that everything they checked held.
 */
#include "shared/zblib/mdsync.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/os/process_identity.h"
#include "platform/os/registry.h"
#include "platform/os/thread.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "support/test_env.h"

namespace {

// Parent of both the "LogLocks" value and the "Locks" subkey, so SetLogLocks, Trace and the tests
// that open the keys directly must agree on it.
constexpr char kFamily[] = "Software\\Zembrik Systems\\Solmira";

class MDSyncTest : public ::testing::Test {
 protected:
  // The tracing state is static: without a reset, the "LogLocks" answer read in one test would
  // still apply in the next one.
  void SetUp() override { MDObjectBase::resetLockTracingForTesting(); }
  void TearDown() override { MDObjectBase::resetLockTracingForTesting(); }

  // Has an effect only when called before the test's first MD object, because later objects no
  // longer read the value.
  void SetLogLocks(uint32_t value) {
    zb::os::RegKey key;
    ASSERT_EQ(
        key.Create(HKEY_LOCAL_MACHINE, kFamily, KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE, nullptr),
        ERROR_SUCCESS);
    // A REG_DWORD is stored low byte first, so 1 becomes 01 00 00 00. Shifting gives that order
    // whatever the byte order of the host.
    uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    ASSERT_EQ(key.SetValue("LogLocks", REG_DWORD, bytes, 4), ERROR_SUCCESS);
  }

  // The trace text of `name`, or "" when there is none.
  std::string Trace(const char* name) {
    zb::os::RegKey locks;
    // A missing "Locks" key counts as no trace, so callers need not care whether tracing ever
    // created it.
    if (locks.Open(HKEY_LOCAL_MACHINE, std::string(kFamily) + "\\Locks", KEY_READ) != 0) return "";
    // Zero-filled so that text shorter than the buffer is terminated even if it was stored without
    // its final null.
    char buf[2048] = {};
    uint32_t size = sizeof(buf);
    uint32_t type = 0;
    if (locks.QueryValue(name, &type, buf, &size) != ERROR_SUCCESS) return "";
    EXPECT_EQ(type, REG_SZ);
    return buf;
  }

  // As a member it is built before SetUp and destroyed after TearDown, so both resets run while
  // the environment exists.
  zbtest::TestEnv env_;
};

// --- Names --------------------------------------------------------------------

TEST_F(MDSyncTest, InstanceSuffixSharesWithinAnInstanceOnly) {
  MDLock lock("ZBMAMntPathRegLock", true);
  EXPECT_STREQ(lock.getName(), "ZBMAMntPathRegLockInstance001");
  EXPECT_EQ(lock.getHandle().name(), "ZBMAMntPathRegLockInstance001");
  ASSERT_TRUE(lock.set(0));

  // The parent keeps its lock throughout. A child focused on Instance001 builds the same full name
  // and meets that hold; one on Instance002 builds a different name and finds it free.
  struct Case {
    const char* focus;
    bool expect_held;
  } cases[] = {{"Instance001", true}, {"Instance002", false}};
  for (const Case& c : cases) {
    int rc = zbtest::RunInChild([&] {
      ZBPI_Focus::setFocus(c.focus);
      MDLock other("ZBMAMntPathRegLock", true);
      if (other.isSet() != c.expect_held) return 1;
      // Taking the lock must succeed exactly when isSet said it was free. Code 1 means isSet was
      // wrong, code 2 that set was; the second also catches an isSet that leaves the lock taken.
      return other.set(0) == !c.expect_held ? 0 : 2;
    });
    EXPECT_EQ(rc, 0) << c.focus;
  }
  lock.unset();
  MDLock plain("ZBMAMntPathRegLock", false);
  EXPECT_STREQ(plain.getName(), "ZBMAMntPathRegLock");
}

TEST_F(MDSyncTest, LongestNameIsKeptAndLongerStopsTheProcess) {
  // The suffix has 11 characters, so 1012 are left for the name itself: 1012 + 11 = 1023, the
  // longest full name accepted.
  std::string longest(1023 - strlen("Instance001"), 'n');
  MDMutex ok(longest.c_str(), true);
  EXPECT_EQ(strlen(ok.getName()), 1023u);
  // Names of kernel objects are shorter than that: the object is not made and
  // every wait fails, as a creation failure must leave it.
  EXPECT_FALSE(ok.getHandle().valid());
  EXPECT_FALSE(ok.set(0));

  // One character more gives 1013 + 11 = 1024, which must stop the process rather than shorten the
  // name, since a cut name could coincide with another object's.
  std::string too_long = longest + "x";
  EXPECT_DEATH({ MDMutex m(too_long.c_str(), true); }, "forced stop");
  // Asking for the instance suffix with no focus set is fatal too. The statement runs in the death
  // test's own process, so clearing the focus there does not reach the later tests.
  EXPECT_DEATH(
      {
        ZBPI_Focus::setFocus(nullptr);
        MDEvent e("NoInstance", true);
      },
      "forced stop");
}

// --- Behaviour of the three kinds ------------------------------------------------

TEST_F(MDSyncTest, EventFlagIsSeenByEveryProcess) {
  MDEvent flag("BackupFlag", true);
  EXPECT_FALSE(flag.isSet());
  ASSERT_TRUE(flag.set(0));
  EXPECT_TRUE(flag.isSet());
  EXPECT_TRUE(flag.isSet());  // looking does not change it
  // The child opens its own object by name, so it can see the flag only through the shared state,
  // not through anything kept in this object.
  EXPECT_EQ(zbtest::RunInChild([] { return MDEvent("BackupFlag", true).isSet() ? 0 : 1; }), 0);
  flag.unset();
  EXPECT_FALSE(flag.isSet());
  EXPECT_EQ(zbtest::RunInChild([] { return MDEvent("BackupFlag", true).isSet() ? 1 : 0; }), 0);
}

TEST_F(MDSyncTest, LockAndMutexRecordOwnerAndTime) {
  MDLock lock("OwnedLock", false);
  MDMutex mutex("OwnedMutex", false);
  EXPECT_FALSE(lock.isSet());  // free, and still free afterwards
  EXPECT_FALSE(mutex.isSet());

  // Acquisition times are whole seconds and the clock may tick between the calls, so the test
  // accepts a range instead of one value.
  const int32_t before = static_cast<int32_t>(time(nullptr));
  ASSERT_TRUE(lock.set(0));
  ASSERT_TRUE(mutex.set(0));
  const int32_t after = static_cast<int32_t>(time(nullptr));
  for (MDObjectBase* o : {static_cast<MDObjectBase*>(&lock), static_cast<MDObjectBase*>(&mutex)}) {
    EXPECT_EQ(o->getOwner(), zb::os::GetCurrentThreadId());
    EXPECT_GE(o->getLastTimeAcquired(), before);
    EXPECT_LE(o->getLastTimeAcquired(), after);
  }

  // Held: another thread sees both as set and cannot take them.
  std::thread other([&] {
    // A second thread is needed for the mutex: its owning thread could take it again, and the
    // attempt would prove nothing.
    MDLock lock2("OwnedLock", false);
    MDMutex mutex2("OwnedMutex", false);
    EXPECT_TRUE(lock2.isSet());
    EXPECT_TRUE(mutex2.isSet());
    EXPECT_FALSE(lock2.set(20));
    EXPECT_FALSE(mutex2.set(20));
    // The owner is kept in each object, not with the shared name: a failed set leaves 0 here
    // although the outer lock has an owner.
    EXPECT_EQ(lock2.getOwner(), 0u);
  });
  other.join();

  lock.unset();
  mutex.unset();
  EXPECT_EQ(lock.getOwner(), 0u);
  EXPECT_EQ(lock.getLastTimeAcquired(), 0);
  EXPECT_EQ(mutex.getOwner(), 0u);
  EXPECT_FALSE(lock.isSet());
  std::thread again([] {
    MDMutex m("OwnedMutex", false);
    EXPECT_TRUE(m.set(0));
    m.unset();
  });
  again.join();
}

TEST_F(MDSyncTest, AbandonedMutexCountsAsTaken) {
  MDMutex mutex("AbandonedMD", false);
  ASSERT_EQ(zbtest::RunInChild([] {
              MDMutex m("AbandonedMD", false);
              if (!m.set(0)) return 1;
              // Leaving through _exit skips the destructor of m, so the mutex is still held when
              // its owner dies, which is what makes it abandoned.
              _exit(0);
            }),
            0);
  // set does not tell the caller about the abandonment; CNamedMutex, tested further down, reports
  // it as an error.
  EXPECT_TRUE(mutex.set(1000));
  mutex.unset();
}

TEST_F(MDSyncTest, LockCopiesShareTheObject) {
  MDLock a("CopiedLock", false);
  MDLock b(a);
  EXPECT_STREQ(b.getName(), "CopiedLock");
  // b was copied before the lock was taken, so it has no owner. c, assigned afterwards, carries
  // over the owner that a had by then.
  EXPECT_EQ(b.getOwner(), 0u);
  ASSERT_TRUE(a.set(0));
  // Refused even to the thread that holds it through a: an MDLock is not re-entrant, unlike the
  // mutex kinds.
  EXPECT_FALSE(b.set(0));
  MDLock c;
  c = a;
  EXPECT_EQ(c.getOwner(), a.getOwner());
  EXPECT_STREQ(c.getName(), "CopiedLock");
  c.unset();  // gives back the one count
  EXPECT_TRUE(b.set(0));
}

TEST_F(MDSyncTest, LockInStepsRecreatesAndGivesUp) {
  MDLock holder("SteppedLock", false);
  ASSERT_TRUE(holder.set(0));
  std::thread waiter([] {
    MDLock lock("SteppedLock", false);
    // The arguments are the total wait, the length of a step and the name to recreate the lock
    // under. With 40 and 20, a held name is tried, made anew and tried again before giving up.
    EXPECT_FALSE(lock.set(40, 20, "SteppedLock"));
    EXPECT_EQ(lock.getOwner(), 0u);
    // A free name is taken in the first step after the recreation.
    EXPECT_TRUE(lock.set(40, 20, "OtherSteppedLock"));
    EXPECT_STREQ(lock.getName(), "OtherSteppedLock");
    lock.unset();
    // A step of 0 still ends.
    MDLock again("SteppedLock", false);
    // A countdown that only subtracted the step would stay at 3 for ever with a step of 0, and the
    // join below would hang.
    EXPECT_FALSE(again.set(3, 0, "SteppedLock"));
  });
  waiter.join();
  holder.unset();
}

TEST_F(MDSyncTest, UnnamedObjectsWork) {
  MDLock lock;
  MDMutex mutex;
  MDEvent event;
  // Having no name must not be confused with a failed creation, after which every wait is refused;
  // these objects have to work.
  EXPECT_STREQ(lock.getName(), "");
  EXPECT_TRUE(lock.set(0));
  EXPECT_TRUE(mutex.set(0));
  EXPECT_TRUE(event.set(0));
  EXPECT_TRUE(event.isSet());
  lock.unset();
  mutex.unset();
  event.unset();
  EXPECT_FALSE(event.isSet());
}

// --- Lock tracing -------------------------------------------------------------

TEST_F(MDSyncTest, HoldsAreTracedUnderTheVolatileLocksKey) {
  // Comes before the first lock, whose construction reads the value.
  SetLogLocks(1);
  MDLock lock("TracedLock", false);
  MDMutex mutex("TracedMutex", true);
  MDLock unnamed;
  ASSERT_TRUE(lock.set(0));
  ASSERT_TRUE(mutex.set(0));
  ASSERT_TRUE(unnamed.set(0));

  // A trace reads process id, thread id, executable path and time, joined by colons. The path and
  // time may hold colons themselves, so the known part is compared as a prefix instead of
  // splitting the text.
  const std::string prefix = std::to_string(getpid()) + ":" +
                             std::to_string(zb::os::GetCurrentThreadId()) + ":" +
                             zb::os::CurrentExecutablePath() + ":";
  for (const char* name : {"TracedLock", "TracedMutexInstance001"}) {
    std::string text = Trace(name);
    SCOPED_TRACE(name);
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    std::string when = text.substr(prefix.size());
    // ctime-style text is 25 characters with its newline; 24 shows that the newline was cut off.
    EXPECT_EQ(when.size(), 24u) << when;  // "Wed Jun 30 21:49:08 1993"
    EXPECT_EQ(when.find('\n'), std::string::npos);
  }
  lock.unset();
  EXPECT_EQ(Trace("TracedLock"), "");
  // Releasing one object removes only its own trace; the mutex is still held and must stay listed.
  EXPECT_NE(Trace("TracedMutexInstance001"), "");
  mutex.unset();
  EXPECT_EQ(Trace("TracedMutexInstance001"), "");
  unnamed.unset();

  // The key is volatile: after a restart it is gone.
  ASSERT_TRUE(lock.set(0));
  // The lock was just taken again, so a live trace exists when the boot changes; the key must
  // vanish although nobody deleted it.
  zb::os::RegSetBootIdForTesting("another-boot");
  zb::os::RegKey gone;
  EXPECT_EQ(gone.Open(HKEY_LOCAL_MACHINE, std::string(kFamily) + "\\Locks", KEY_READ),
            ERROR_FILE_NOT_FOUND);
  zb::os::RegSetBootIdForTesting("");
  lock.unset();
}

TEST_F(MDSyncTest, NoTraceWhenLogLocksIsOff) {
  SetLogLocks(0);
  MDLock lock("QuietLock", false);
  ASSERT_TRUE(lock.set(0));
  EXPECT_EQ(Trace("QuietLock"), "");
  zb::os::RegKey locks;
  // With tracing off not even the empty key may appear, so an absent trace alone would be too weak
  // a check.
  EXPECT_EQ(locks.Open(HKEY_LOCAL_MACHINE, std::string(kFamily) + "\\Locks", KEY_READ),
            ERROR_FILE_NOT_FOUND);
  lock.unset();
}

// A process's first MD object reads "LogLocks"; it writes only to make a
// missing family key, since every write makes all processes' read caches of
// the store start over.
TEST_F(MDSyncTest, FirstObjectWritesOnlyWhenTheFamilyKeyIsMissing) {
  zb::os::RegKey family;
  ASSERT_EQ(family.Open(HKEY_LOCAL_MACHINE, kFamily, KEY_READ), ERROR_FILE_NOT_FOUND);
  uint64_t before = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE);
  { MDLock first("FamilyMaker", false); }
  EXPECT_NE(zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE), before);
  EXPECT_EQ(family.Open(HKEY_LOCAL_MACHINE, kFamily, KEY_READ), ERROR_SUCCESS);

  // The stamp also moves when the once-a-second look sees the writes above;
  // that happens once, never on every try.
  bool unchanged = false;
  for (int attempt = 0; attempt < 3 && !unchanged; ++attempt) {
    // Makes the next object count as the process's first again, so each attempt repeats the
    // "LogLocks" read. One late stamp change can spoil one attempt, but an object that wrote every
    // time would fail all three.
    MDObjectBase::resetLockTracingForTesting();
    before = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE);
    { MDMutex first("FamilyReader", false); }
    unchanged = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE) == before;
  }
  EXPECT_TRUE(unchanged);
}

// --- CNamedMutex --------------------------------------------------------------

TEST_F(MDSyncTest, NamedMutexCountsAndReports) {
  CError error;
  CNamedMutex first("JobStatusMutex", &error, true);
  EXPECT_EQ(error.getCode(), 0);
  EXPECT_STREQ(error.getText(), "CNamedMutex(): Mutex was created. lockCount = 0");
  {
    // Without a CError the outcome is read from the object itself. The name exists by now, so the
    // text says opened, not created.
    CNamedMutex second("JobStatusMutex", nullptr, false);
    EXPECT_EQ(second.getErrorCode(), 0);
    EXPECT_STREQ(second.getErrorText(), "CNamedMutex(): Mutex was opened. lockCount = 0");
  }

  // A successful lock returns the depth of the hold, 1 and then 2 for the same thread, which keeps
  // it distinct from the -1 of a failure.
  EXPECT_EQ(first.lock(-1, false), 1);
  EXPECT_STREQ(error.getText(), "lock(): mutex acquired successfully.");
  EXPECT_EQ(first.lock(0, false), 2);

  std::thread other([&] {
    CNamedMutex mine("JobStatusMutex", nullptr, false);
    EXPECT_EQ(mine.lock(20, true), -1);
    EXPECT_EQ(mine.getErrorCode(), -2);
    EXPECT_STREQ(mine.getErrorText(), "lock(): Timeout(20) expired");
    // Unlocking the other thread's hold is refused.
    EXPECT_EQ(first.unlock(), -1);
  });
  other.join();
  // Read only after the join, because the refused unlock in the other thread wrote its result into
  // this same error object.
  EXPECT_EQ(error.getCode(), -2);
  // Only the start is compared, as the text goes on with a thread id that differs from run to run.
  EXPECT_EQ(std::string(error.getText())
                .rfind("unlock(): Unlocking mutex which was not locked or acquired by this thread "
                       "(lockCount=2; lockerId=",
                       0),
            0u)
      << error.getText();
  EXPECT_EQ(first.getLockCount(), 2u);

  // unlock returns the depth that remains, so two holds give 1 and then 0; a third call has
  // nothing to release and is refused.
  EXPECT_EQ(first.unlock(), 1);
  EXPECT_EQ(first.unlock(), 0);
  EXPECT_STREQ(error.getText(), "unlock(): mutex released successfully.");
  EXPECT_EQ(first.unlock(), -1);
  EXPECT_EQ(error.getCode(), -2);
}

TEST_F(MDSyncTest, NamedMutexWithoutHandleReportsInternalErrors) {
  CError error;
  // A prefix with no name after it is invalid, so no handle exists. The constructor reports the
  // system's code, while later calls report their own -1.
  CNamedMutex broken("Global\\", &error, false);
  EXPECT_EQ(error.getCode(), static_cast<int>(ERROR_INVALID_NAME));
  EXPECT_STREQ(error.getText(), "CNamedMutex(): Mutex handle was not created or opened");
  EXPECT_EQ(broken.lock(0, true), -1);
  EXPECT_EQ(error.getCode(), -1);
  EXPECT_STREQ(error.getText(), "lock(): Internal CNamedMutex error: m_hMutex = NULL");
  EXPECT_EQ(broken.unlock(), -1);
  EXPECT_STREQ(error.getText(), "unlock(): Internal CNamedMutex error: m_hMutex = NULL");
}

TEST_F(MDSyncTest, NamedMutexAbandonedByAnotherProcess) {
  CError error;
  {
    CNamedMutex mutex("AbandonedJobMutex", &error, false);
    ASSERT_EQ(zbtest::RunInChild([] {
                CNamedMutex m("AbandonedJobMutex", nullptr, false);
                if (m.lock(0, false) != 1) return 1;
                _exit(0);
              }),
              0);
    // Returns -1 although the mutex was acquired: code -3 and a count of 1 tell the caller that it
    // now holds the mutex and must give it back.
    EXPECT_EQ(mutex.lock(1000, false), -1);
    EXPECT_EQ(error.getCode(), -3);
    EXPECT_STREQ(error.getText(), "lock(): Acquired mutex is ABANDONED");
    EXPECT_EQ(mutex.getLockCount(), 1u);
    // The destructor gives the hold back.
  }
  // The error object is declared outside the block so that it outlives the mutex and can show what
  // the destructor wrote.
  EXPECT_STREQ(error.getText(), "~CNamedMutex(): Handle to Named Mutex was closed successfully.");
  // Needs another thread: this one could re-enter a hold it still had, which would hide a
  // destructor that failed to release it.
  std::thread other([] {
    CNamedMutex m("AbandonedJobMutex", nullptr, false);
    EXPECT_EQ(m.lock(0, false), 1);
    EXPECT_EQ(m.unlock(), 0);
  });
  other.join();
}

// --- MDProcess ------------------------------------------------------------------

TEST_F(MDSyncTest, ProcessOfSelf) {
  MDProcess self;
  self.setProcessInfo();
  EXPECT_EQ(self.getProcessId(), static_cast<uint32_t>(getpid()));
  EXPECT_STREQ(self.getProcessName(), "mdsync_test");
  // The high half of a file time grows by one about every seven minutes since 1601, so for a real
  // start time it cannot be 0.
  EXPECT_NE(self.getStartTime()->dwHighDateTime, 0u);
  EXPECT_TRUE(self.isAlive());

  // Puts 7 in the upper half of the 64-bit id; the process must still be found, so only the low 32
  // bits may select it.
  MDProcess looked_up(static_cast<uint64_t>(getpid()) | (uint64_t{7} << 32));
  EXPECT_TRUE(looked_up == self);
  // Same id and name but a start time one unit later: it must count as another process, so that a
  // reused id is not mistaken for the old one.
  MDProcess other_start(self.getProcessId(), self.getStartTime()->dwLowDateTime + 1,
                        self.getStartTime()->dwHighDateTime, "mdsync_test");
  EXPECT_FALSE(other_start == self);
  MDProcess copy;
  copy = self;
  EXPECT_TRUE(copy == self);
  EXPECT_STREQ(copy.getProcessName(), "mdsync_test");
}

TEST_F(MDSyncTest, ProcessThatEndedIsNotAlive) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  // Reaps the child first; until then an ended process keeps its entry in the process table and
  // could still look alive.
  waitpid(pid, &status, 0);
  MDProcess gone(static_cast<uint64_t>(pid));
  EXPECT_FALSE(gone.isAlive());
  EXPECT_EQ(gone.getStartTime()->dwLowDateTime, 0u);
  EXPECT_EQ(gone.getStartTime()->dwHighDateTime, 0u);
  EXPECT_STREQ(gone.getProcessName(), "");
  HxFileTime ft;
  EXPECT_FALSE(gone.getRunningProcessStartTime(&ft));
}

TEST_F(MDSyncTest, ProcessOfAnotherUserIsAliveAndCanBeTerminated) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after giving up root the process may no longer change it. Exit
    // code 1 marks a failed switch, so the test needs to run as root.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    for (;;) pause();
  }
  MDProcess target(static_cast<uint64_t>(pid));
  EXPECT_TRUE(target.isAlive());
  // Seen from an unprivileged process, a root process exists but may not be
  // signalled: still alive.
  const uint32_t root_pid = static_cast<uint32_t>(getpid());
  EXPECT_EQ(zbtest::RunInChild([root_pid] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              MDProcess parent(root_pid, 0, 0, "");
              return parent.isAlive() ? 0 : 2;
            }),
            0);
  EXPECT_TRUE(target.terminate());
  int status = 0;
  waitpid(pid, &status, 0);
  // Shows that a signal ended the child, not the early exit taken when it could not change its
  // user.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(target.isAlive());
}

// --- MDTime ---------------------------------------------------------------------

TEST_F(MDSyncTest, TimeFromSecondsAndNegativeSeconds) {
  MDTime t;
  EXPECT_EQ(t.getSecondsSince(), -1);
  // Negative seconds are raised to 0, the epoch, instead of being kept or refused.
  t.init(-5);
  EXPECT_EQ(t.getSecondsSince(), 0);
  time_t zero = 0;
  // The expected fields come from localtime_r, so the test passes in any time zone: west of UTC
  // the epoch is 31 December 1969, giving year 1969, month 11 (counted from 0) and day 31.
  struct tm local = {};
  ASSERT_NE(localtime_r(&zero, &local), nullptr);
  EXPECT_EQ(t.getYear(), static_cast<uint32_t>(local.tm_year + 1900));
  EXPECT_EQ(t.getMonth(), static_cast<uint32_t>(local.tm_mon));
  EXPECT_EQ(t.getDay(), static_cast<uint32_t>(local.tm_mday));
  EXPECT_EQ(t.getDayOfWeek(), static_cast<uint32_t>(local.tm_wday));
  EXPECT_EQ(t.getHour(), static_cast<uint32_t>(local.tm_hour));

  MDTime later;
  later.init(3600);
  // Also confirms the clamp: had -5 been kept, the difference would be 3605.
  EXPECT_EQ(later - t, 3600);
  EXPECT_TRUE(later > t);
  EXPECT_FALSE(t > later);

  // Whole seconds times 1000 may lie up to 999 ms below the real time, so it is a valid lower
  // bound; the 5000 above it leaves room for a slow machine.
  const int64_t before = static_cast<int64_t>(time(nullptr)) * 1000;
  const int64_t ms = MDTime::getCurrentTimeInMSecs();
  EXPECT_GE(ms, before);
  EXPECT_LT(ms, before + 5000);
}

TEST_F(MDSyncTest, TextFormsRoundTrip) {
  Time in = {2024, 1, 29, 4, 13, 5, 9};  // year, month, day, day of week, hour, minute, second
  MDTime t;
  t.init(in);
  EXPECT_EQ(t.getSecondsSince(), -1);  // left alone
  char buf[MDTime::kTextSize];
  t.getStringRep(buf);
  EXPECT_STREQ(buf, "2024:1:29:4:13:5:9");
  t.dbStringFormat(buf);
  // The database form is not in field order: the day, 29, moves behind the minute, and a colon
  // also follows the last value.
  EXPECT_STREQ(buf, "2024:1:4:13:5:29:9:");

  MDTime back;
  // init reads the database order, so buf must come from dbStringFormat; text from getStringRep
  // would put day, weekday, hour and minute into the wrong fields.
  back.init(buf);
  Time out = {};
  back.constructSessionMsg(out);
  EXPECT_EQ(memcmp(&in, &out, sizeof(in)), 0);

  // Missing parts leave their fields alone.
  back.init("1999:11");
  // Only year and month were given, so the other five values still come from the earlier text.
  back.getStringRep(buf);
  EXPECT_STREQ(buf, "1999:11:29:4:13:5:9");

  // The longest text fits the documented buffer.
  Time widest = {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
  t.init(widest);
  t.dbStringFormat(buf);
  // The lowest 32-bit number, -2147483648, takes 11 characters, and a colon follows each of the
  // seven: 77 + 7 = 84, or 85 bytes with the terminator.
  EXPECT_EQ(strlen(buf), 7u * 11 + 7);
}

}  // namespace
