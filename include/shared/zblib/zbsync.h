// Locks and waiting primitives of the library and its host programs.
//
// ZbCriticalSection is the re-entrant lock every component guards its state
// with (logger list, overrides, feature cache, reference counts, ...): the
// thread that holds it may enter again and must leave as often as it entered.
// In a forked child a section (or monitor) is made anew at its first use when
// a thread of the parent held it at the fork: only the forking thread's own
// holds go on. The library's process-wide sections are also held across the
// fork or inside fork steps (platform/os/fork.h), so what they guard is
// whole; what a host's section guards is the host's to judge.
// Hold it through a guard, never by hand:
//
//   ZbCriticalSectionLock guard(&g_listLock);     // waits
//   ZbCriticalSectionTryLock attempt(&g_lock);    // tries once
//   if (attempt.locked()) { ... }
//
// ZbMonitor is a re-entrant monitor: wait gives up every entry of the owner
// and takes them all back, so a thread may wait however deep it holds it.
// Wake-ups may come without a signal: wait in a loop that tests the condition.
// ZbEvent and ZbSemaphore own kernel objects (platform/os/kernel_object.h);
// ZbSharedLock is an n-slot lock held shared (one slot) or exclusive (all
// slots), across processes when it is named. ZbSplitRW/ZbRW, ZbComplexLock,
// ZbSafeFlags and the counters are built on these; FXNamedMutex offers a named
// mutex through the utility library's FXLockableResource.
//
// Guards take null and then hold nothing, so a caller can make its locking
// optional. Every enter of a guard is matched by exactly one leave, also
// across reset, copy and assignment (assignment gives back what the guard held
// and takes a hold of its own on the source's lock). Guards belong to one
// thread. Misuse of a monitor and every failure of a kernel object throw
// ZbException; the critical section and its guards never throw. Waits take
// milliseconds; zb::os::kInfinite (0xFFFFFFFF) waits without limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/hxutils/fx_lockable.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/kernel_object.h"
#include "platform/os/thread_annotations.h"

// --- Critical section ---------------------------------------------------------

// A capability for clang's thread-safety analysis: data it guards is marked
// ZB_GUARDED_BY(section). The analysis does not model re-entry, so a function
// that enters a section its caller holds says so with ZB_REQUIRES instead.
class ZB_CAPABILITY("mutex") ZbCriticalSection {
 public:
  // Constant-initialised, so a process-wide section works before any
  // constructor of the library has run.
  constexpr ZbCriticalSection() noexcept = default;
  ~ZbCriticalSection() = default;
  ZbCriticalSection(const ZbCriticalSection&) = delete;
  ZbCriticalSection& operator=(const ZbCriticalSection&) = delete;

  // With `wait` true blocks until the calling thread holds the section and
  // returns true; with false tries once and returns whether it got it.
  bool enter(bool wait = true) ZB_TRY_ACQUIRE(true);
  // Releases one hold of the calling thread; a thread that holds nothing
  // changes nothing.
  void leave() ZB_RELEASE();
  // True when the calling thread holds the section; says nothing about others.
  bool locked() const;

 private:
  // In a forked child: drops a hold of a parent thread that is not here.
  void renewAfterFork(uint32_t now);

  // The fork generation the lock belongs to (platform/os/fork.h); another in
  // a forked child until its first use there.
  std::atomic<uint32_t> generation_{0};
  std::mutex mutex_;
  // The holder's thread token: only the holder writes its own token here, so a
  // thread that finds its own really holds the section.
  std::atomic<uintptr_t> owner_{0};
  // Holds of the owner; touched only by the owner.
  uint32_t depth_ = 0;
};

// --- Scoped guards ------------------------------------------------------------

// Holds a section, waiting for it, from construction (or reset) to
// destruction (or the next reset).
class ZB_SCOPED_CAPABILITY ZbCriticalSectionLock {
 public:
  explicit ZbCriticalSectionLock(ZbCriticalSection* section) ZB_ACQUIRE(section);
  ~ZbCriticalSectionLock() ZB_RELEASE();
  // The copy takes a hold of its own on the same section (the thread holds it
  // already, so this never waits); assignment leaves the old section first.
  ZbCriticalSectionLock(const ZbCriticalSectionLock& other);
  ZbCriticalSectionLock& operator=(const ZbCriticalSectionLock& other);

  // Leaves the held section, if any, then enters `section` (null: none).
  // The section already held is kept without a gap.
  void reset(ZbCriticalSection* section);
  void resetCriticalSection(ZbCriticalSection* section) { reset(section); }
  // True when the guard holds a section.
  bool locked() const { return section_ != nullptr; }

 private:
  ZbCriticalSection* section_;
};

// Tries a section once at construction (or reset); holds it only when the try
// succeeded.
// Not a scoped capability: whether it holds is known at run time only (test
// locked() before touching guarded data).
class ZbCriticalSectionTryLock {
 public:
  explicit ZbCriticalSectionTryLock(ZbCriticalSection* section);
  ~ZbCriticalSectionTryLock();
  // The copy holds the section when the original does (a hold of its own);
  // assignment leaves what the guard held first.
  ZbCriticalSectionTryLock(const ZbCriticalSectionTryLock& other);
  ZbCriticalSectionTryLock& operator=(const ZbCriticalSectionTryLock& other);

  // Leaves the held section only when it was entered, then tries `section`
  // once (null: holds nothing).
  void reset(ZbCriticalSection* section);
  void resetCriticalSection(ZbCriticalSection* section) { reset(section); }
  // Whether the guard entered its section.
  bool locked() const { return entered_; }

 private:
  ZbCriticalSection* section_;
  bool entered_;
};

// --- Monitor ------------------------------------------------------------------

// A re-entrant lock with wait, signal and broadcast. leave, wait, signal and
// broadcast by a thread that does not own the monitor throw ZbException and
// change nothing. A signal with no waiter is lost.
class ZbMonitor {
 public:
  ZbMonitor() = default;
  virtual ~ZbMonitor();
  ZbMonitor(const ZbMonitor&) = delete;
  ZbMonitor& operator=(const ZbMonitor&) = delete;

  // Waits until the calling thread owns the monitor; re-entry only counts.
  void enter();
  // Gives back one entry; the last one frees the monitor.
  void leave();
  // Gives up every entry, sleeps until woken, and takes them all back.
  void wait();
  // The same for at most `milliseconds`: true when woken (a wake-up without a
  // signal counts), false when the time ran out.
  bool wait(uint32_t milliseconds);
  // Wakes one waiter / every waiter.
  void signal();
  void broadcast();

 private:
  bool sleep(bool timed, uint32_t milliseconds);
  bool ownedByCaller() const;
  // In a forked child: the condition made anew (a parent thread may have been
  // waiting on it), and a hold of a parent thread that is not here dropped.
  void renewAfterFork(uint32_t now);

  std::atomic<uint32_t> generation_{0};  // as ZbCriticalSection's
  std::condition_variable condition_;
  std::mutex mutex_;
  std::atomic<uintptr_t> owner_{0};  // the owner's thread token; written by the owner
  int32_t count_ = 0;                // entries of the owner
};

// Holds a monitor from construction (or reset) to destruction.
class ZbMonitorLock {
 public:
  explicit ZbMonitorLock(ZbMonitor* monitor);
  ~ZbMonitorLock();
  // The copy enters the monitor once more (never waits: the thread owns it).
  ZbMonitorLock(const ZbMonitorLock& other);
  // Leaves the held monitor and enters the source's.
  ZbMonitorLock& operator=(const ZbMonitorLock& other);

  // Leaves the held monitor, then enters `monitor` (null: none); the monitor
  // already held is kept without a gap.
  void reset(ZbMonitor* monitor);
  void resetMonitor(ZbMonitor* monitor) { reset(monitor); }
  bool locked() const { return monitor_ != nullptr; }

 private:
  ZbMonitor* monitor_;
};

// --- Event and semaphore ------------------------------------------------------

// An unnamed event, not signalled at first. Failures throw ZbException with
// the system's text.
class ZbEvent {
 public:
  explicit ZbEvent(bool manualReset);
  ~ZbEvent();
  ZbEvent(const ZbEvent&) = delete;
  ZbEvent& operator=(const ZbEvent&) = delete;

  void set();
  void reset();
  // Waits without limit; the wait's result is not looked at.
  void wait();
  // True when the event was signalled within `milliseconds`.
  bool wait(uint32_t milliseconds);
  const zb::os::Handle& getHandle() const { return handle_; }

 private:
  zb::os::Handle handle_;
};

// A semaphore, unnamed or named. A named one is shared by every process that
// uses the name; it is created with the access of the library's named objects
// (buildSystemAdminsUsersDacl), else with default access.
class ZbSemaphore {
 public:
  static constexpr int32_t kDefaultMaximum = 0xFFFFFF;

  // Unnamed, with the maximum kDefaultMaximum. A negative count throws.
  explicit ZbSemaphore(int32_t initial = 0);
  // Named when `name` is neither null nor empty; opens the semaphore when it
  // exists (its counts are then the existing ones).
  ZbSemaphore(int32_t initial, int32_t maximum, const char* name);
  ~ZbSemaphore();
  ZbSemaphore(const ZbSemaphore&) = delete;
  ZbSemaphore& operator=(const ZbSemaphore&) = delete;

  // Adds `count` (above 0); past the maximum it throws and adds nothing.
  void release(int32_t count);
  void wait();
  bool wait(uint32_t milliseconds);
  const zb::os::Handle& getHandle() const { return handle_; }

 private:
  zb::os::Handle handle_;
};

// The access list of the library's named kernel objects: LocalSystem, the
// Administrators and Authenticated Users get all access. On Linux the list is
// the file mode the object is created with, read and write for every user
// (0666), since every logged-on user's process of the product may use them.
struct ZbSecurityDescriptor {
  bool daclPresent = false;
  uint32_t mode = 0;
};

// Fills `descriptor`; false when it cannot (null descriptor), with the
// system's text for the failure in `errorText` (of `errorTextSize` bytes)
// when a buffer is given. The caller then uses default security.
bool buildSystemAdminsUsersDacl(ZbSecurityDescriptor* descriptor, char* errorText = nullptr,
                                size_t errorTextSize = 0);

// --- Shared lock --------------------------------------------------------------

// n slots: a shared hold takes one, an exclusive hold all of them. When named,
// the slots are shared with every process that uses the name, while the count
// of free slots is this process's own. Exclusive acquirers of all processes
// collect their slots one at a time (under a named mutex beside the
// semaphore), so two of them never split the slots and wait for ever.
class ZbSharedLock {
 public:
  ZbSharedLock(int32_t slots, const char* name);
  ~ZbSharedLock();
  ZbSharedLock(const ZbSharedLock&) = delete;
  ZbSharedLock& operator=(const ZbSharedLock&) = delete;

  // Takes one slot within `milliseconds`; true on success.
  bool getSharedLock(uint32_t milliseconds);
  // Takes every slot, waiting without limit; returns true.
  bool getExclusiveLock();
  // Gives back what this process holds: every slot after an exclusive hold,
  // else one slot. Nothing when this process holds nothing.
  void release();

 private:
  const int32_t slots_;
  const std::string name_;  // empty: unnamed
  std::atomic<int32_t> free_;
  ZbCriticalSection entryLock_;
  ZbSemaphore semaphore_;
  zb::os::Handle exclusiveMutex_;  // named locks only
};

// Holds a shared lock, shared or exclusive, for a scope. Not copied: a second
// exclusive hold of one process would wait for its own slots.
class ZbSharedLockHelper {
 public:
  ZbSharedLockHelper(ZbSharedLock* lock, bool exclusive);
  ~ZbSharedLockHelper();
  ZbSharedLockHelper(const ZbSharedLockHelper&) = delete;
  ZbSharedLockHelper& operator=(const ZbSharedLockHelper&) = delete;

  // Releases the held lock now and forgets it.
  void forceUnlock();
  // Releases the held lock, then takes `lock` as the constructor does.
  void reset(ZbSharedLock* lock, bool exclusive);

 private:
  void take(ZbSharedLock* lock, bool exclusive);

  ZbSharedLock* lock_ = nullptr;
};

// --- Reader/writer locks ------------------------------------------------------

// A re-entrant reader/writer lock in one 32-bit word that waits on a monitor
// the caller supplies (a monitor is required; null throws ZbException). The
// writer may take further write and read holds; a thread with only read holds
// must not ask for a write hold (it would wait for itself). While readers hold
// the lock new readers join them; a waiting writer keeps new readers out once
// the read holds are gone. Holds past 2,097,151 reads or 1023 writes throw.
class ZbSplitRW {
 public:
  ZbSplitRW() = default;
  ZbSplitRW(const ZbSplitRW& other) { *this = other; }
  ZbSplitRW& operator=(const ZbSplitRW& other);
  ZbSplitRW& operator=(ZbSplitRW&& other) { return *this = other; }

  void readLock(ZbMonitor* monitor);
  void readUnlock(ZbMonitor* monitor);
  void writeLock(ZbMonitor* monitor);
  // Gives back one write hold; the caller is not checked.
  void writeUnlock(ZbMonitor* monitor);
  // Turns one write hold into a read hold.
  void downgrade(ZbMonitor* monitor);

  uint32_t getReadCnt() const { return state_.load(std::memory_order_relaxed) & kReadMask; }
  uint32_t getWriteCnt() const {
    return (state_.load(std::memory_order_relaxed) & kWriteMask) >> kWriteShift;
  }
  // Whether a writer waits for the holds to go (diagnostics and tests).
  bool isWriterWaiting() const {
    return (state_.load(std::memory_order_relaxed) & kWriterWaiting) != 0;
  }
  // Any read or write hold; a waiting writer does not count.
  bool isLocked() const {
    return (state_.load(std::memory_order_relaxed) & (kReadMask | kWriteMask)) != 0;
  }

 private:
  static constexpr uint32_t kReadMask = 0x001FFFFFu;   // bits 0-20
  static constexpr uint32_t kWriteMask = 0x7FE00000u;  // bits 21-30
  static constexpr uint32_t kWriteShift = 21;
  static constexpr uint32_t kWriteOne = 1u << kWriteShift;
  static constexpr uint32_t kWriterWaiting = 0x80000000u;

  // Changed only under the caller's monitor; read without it by the getters.
  std::atomic<uint32_t> state_{0};
  std::atomic<uintptr_t> writer_{0};  // thread token of the writer
};

// A ZbSplitRW with a monitor of its own.
class ZbRW : public ZbSplitRW, public ZbMonitor {
 public:
  ZbRW() = default;
  ~ZbRW() override;

  void readLock() { ZbSplitRW::readLock(this); }
  void readUnlock() { ZbSplitRW::readUnlock(this); }
  void writeLock() { ZbSplitRW::writeLock(this); }
  void writeUnlock() { ZbSplitRW::writeUnlock(this); }
  void downgrade() { ZbSplitRW::downgrade(this); }
};

// A read or write hold for a scope (null lock: nothing).
class ZbRWLock {
 public:
  ZbRWLock(ZbRW* rw, bool write);
  ZbRWLock(ZbSplitRW* lock, ZbMonitor* monitor, bool write);
  ~ZbRWLock();
  ZbRWLock(const ZbRWLock& other);
  ZbRWLock& operator=(const ZbRWLock& other);

  // Gives back the held hold, then takes one of `rw`; the same hold of the
  // same lock is kept without a gap.
  void reset(ZbRW* rw, bool write);

 private:
  void give();
  void take(ZbSplitRW* lock, ZbMonitor* monitor, bool write);

  ZbSplitRW* lock_ = nullptr;
  ZbMonitor* monitor_ = nullptr;
  bool write_ = false;
};

// A read hold for a scope.
class ZbReadLock {
 public:
  explicit ZbReadLock(ZbRW* rw);
  ZbReadLock(ZbSplitRW* lock, ZbMonitor* monitor);
  ~ZbReadLock();
  ZbReadLock(const ZbReadLock& other);
  ZbReadLock& operator=(const ZbReadLock& other);

  void reset(ZbRW* rw);

 private:
  void give();
  void take(ZbSplitRW* lock, ZbMonitor* monitor);

  ZbSplitRW* lock_ = nullptr;
  ZbMonitor* monitor_ = nullptr;
};

// A write hold for a scope, which may be turned into a read hold.
class ZbWriteLock {
 public:
  explicit ZbWriteLock(ZbRW* rw);
  ZbWriteLock(ZbSplitRW* lock, ZbMonitor* monitor);
  ~ZbWriteLock();
  // The copy takes a hold of its own of the same kind (read once downgraded).
  ZbWriteLock(const ZbWriteLock& other);
  ZbWriteLock& operator=(const ZbWriteLock& other);

  // Turns the write hold into a read hold (once; later calls do nothing).
  void downgrade();
  // Gives back as the destructor does, then takes a write hold of `rw`.
  void reset(ZbRW* rw);

 private:
  void give();
  void take(ZbSplitRW* lock, ZbMonitor* monitor, bool downgraded);

  ZbSplitRW* lock_ = nullptr;
  ZbMonitor* monitor_ = nullptr;
  bool downgraded_ = false;
};

// --- Guarded flags ------------------------------------------------------------

// An integer whose every change is broadcast on its own monitor. Waiters
// enter it, test the value in a loop around wait, and leave it.
class ZbSafeFlags : public ZbMonitor {
 public:
  explicit ZbSafeFlags(int value = 0) : value_(value) {}
  // A new monitor with the source's value.
  ZbSafeFlags(const ZbSafeFlags& other) : ZbMonitor(), value_(static_cast<int>(other)) {}
  ~ZbSafeFlags() override;

  operator int() const;

  ZbSafeFlags& operator=(const ZbSafeFlags& other);
  ZbSafeFlags& operator=(int value);
  ZbSafeFlags& operator+=(int amount);
  ZbSafeFlags& operator-=(int amount);
  ZbSafeFlags& operator&=(int mask);
  ZbSafeFlags& operator|=(int mask);
  ZbSafeFlags& operator++();
  ZbSafeFlags& operator--();
  // The postfix forms return the flags themselves, with the new value.
  ZbSafeFlags& operator++(int);
  ZbSafeFlags& operator--(int);

 private:
  friend class ZbSafeFlagsInc;
  template <typename Change>
  ZbSafeFlags& update(Change change);

  int value_;  // under the monitor
};

// Sets the flags to a value when the scope ends (when it differs).
class ZbSafeFlagsController {
 public:
  ZbSafeFlagsController(ZbSafeFlags* flags, int value) : flags_(flags), value_(value) {}
  ~ZbSafeFlagsController();
  ZbSafeFlagsController(const ZbSafeFlagsController&) = delete;
  ZbSafeFlagsController& operator=(const ZbSafeFlagsController&) = delete;

 private:
  ZbSafeFlags* flags_;
  int value_;
};

// Adds an amount to a guarded integer for a scope and takes it away after,
// broadcasting each change. Without a monitor nothing is added or taken away.
class ZbSafeFlagsInc {
 public:
  ZbSafeFlagsInc(ZbSafeFlags* flags, int amount);
  ZbSafeFlagsInc(int* target, ZbMonitor* monitor, int amount);
  ~ZbSafeFlagsInc();
  ZbSafeFlagsInc(const ZbSafeFlagsInc&) = delete;
  ZbSafeFlagsInc& operator=(const ZbSafeFlagsInc&) = delete;

  // Takes away the current amount, then adds `amount` to `flags`.
  void reset(ZbSafeFlags* flags, int amount);

 private:
  void apply(int* target, ZbMonitor* monitor, int amount);
  void undo();

  int* target_ = nullptr;
  ZbMonitor* monitor_ = nullptr;
  int amount_ = 0;
};

// --- Counters -----------------------------------------------------------------

// A 64-bit counter, arithmetic modulo 2^64, read as signed. Each operation
// holds the counter's lock; another counter's value is read without its lock.
class ZbAtomicU64_t {
 public:
  ZbAtomicU64_t() = default;
  ZbAtomicU64_t(int64_t value) : value_(static_cast<uint64_t>(value)) {}
  ZbAtomicU64_t(const ZbAtomicU64_t& other) : value_(other.raw()) {}
  ~ZbAtomicU64_t() = default;

  int64_t value() const;

  int64_t operator++();  // the new value
  int64_t operator--();
  int64_t operator++(int);  // the old value
  int64_t operator--(int);
  ZbAtomicU64_t& operator+=(int64_t amount);
  ZbAtomicU64_t& operator-=(int64_t amount);
  ZbAtomicU64_t& operator+=(const ZbAtomicU64_t& other) { return *this += other.signedRaw(); }
  ZbAtomicU64_t& operator-=(const ZbAtomicU64_t& other) { return *this -= other.signedRaw(); }
  ZbAtomicU64_t& operator=(const ZbAtomicU64_t& other);

 private:
  uint64_t raw() const { return value_.load(std::memory_order_relaxed); }
  int64_t signedRaw() const { return static_cast<int64_t>(raw()); }
  int64_t add(uint64_t amount, bool returnOld);

  mutable ZbCriticalSection lock_;
  std::atomic<uint64_t> value_{0};
};

// 32 bits set, cleared and tested one at a time under a lock. Bit numbers are
// taken modulo 32; the test forms return the bit's own value (1 << n) when it
// is (or was) set, else 0.
class ZbAtomicBitwiseOpts_t {
 public:
  ZbAtomicBitwiseOpts_t() = default;
  ZbAtomicBitwiseOpts_t(uint32_t bits) : bits_(bits) {}
  ZbAtomicBitwiseOpts_t(const ZbAtomicBitwiseOpts_t& other)
      : bits_(other.bits_.load(std::memory_order_relaxed)) {}
  ~ZbAtomicBitwiseOpts_t();
  // Copies the bits without taking any lock.
  ZbAtomicBitwiseOpts_t& operator=(const ZbAtomicBitwiseOpts_t& other);

  void set_bit(uint32_t bit);
  void clear_bit(uint32_t bit);
  uint32_t test_bit(uint32_t bit) const;
  uint32_t test_and_set_bit(uint32_t bit);
  uint32_t test_and_clear_bit(uint32_t bit);

 private:
  mutable ZbCriticalSection lock_;
  std::atomic<uint32_t> bits_{0};
};

// --- Non-re-entrant reader/writer lock ---------------------------------------

// Many readers or one writer. Not re-entrant: the writer must not lock again,
// and a reader must not ask for the write side.
class ZbComplexLock {
 public:
  ZbComplexLock() = default;
  // A new, free lock.
  ZbComplexLock(const ZbComplexLock&) : ZbComplexLock() {}
  ZbComplexLock& operator=(const ZbComplexLock&) = delete;
  ~ZbComplexLock();

  void rdlock();
  void rwlock();
  bool try_rdlock();
  bool try_rwlock();
  // Gives back one hold; the last one frees the lock. A free lock stays free.
  void unlock();

 private:
  static constexpr uint32_t kRead = 1;
  static constexpr uint32_t kWrite = 2;

  uint32_t flags_ = 0;  // under the monitor
  ZbMonitor monitor_;
  ZbAtomicU64_t holds_;
};

// --- Named mutex --------------------------------------------------------------

// A named mutex shared by every process that uses the name (re-entrant for
// the holding thread). When its holder ends without releasing it, the next
// taker gets it. A mutex that could not be created or opened is never taken:
// its waits fail at once.
class FXNamedMutex : public FXLockableResource {
 public:
  explicit FXNamedMutex(const std::string& name);
  ~FXNamedMutex() override;

  bool Lock(const CTimeInterval& timeout) override;
  bool TryLock() override;
  // Waits without limit; when the wait fails (no mutex) the caller does not
  // hold it, and the failure is logged.
  void Lock() override;
  bool Unlock() override;
  bool Lock(uint32_t seconds) override;

 private:
  bool acquire(uint32_t milliseconds);

  zb::os::Handle handle_;
};

// Holds a lockable resource for a scope; built without locking. Not copied.
class FXLockGuard {
 public:
  explicit FXLockGuard(FXLockableResource* resource) : resource_(resource) {}
  ~FXLockGuard() { unlock(); }
  FXLockGuard(const FXLockGuard&) = delete;
  FXLockGuard& operator=(const FXLockGuard&) = delete;

  // Locks without limit unless held already.
  void lock();
  // Locks within `timeout` unless held already; whether it is held.
  bool lock(const CTimeInterval& timeout);
  // Unlocks when held.
  void unlock();
  bool held() const { return held_; }

 private:
  FXLockableResource* resource_;
  bool held_ = false;
};
