// Reader/writer locks on a monitor: ZbSplitRW, ZbRW, their guards, and the
// non-re-entrant ZbComplexLock.

#include "common/zblib/shared/zbsync_internal.h"
#include "shared/zblib/zbsync.h"

namespace {

// Throws when a ZbSplitRW operation is given no monitor to wait on.
ZbMonitor* Required(ZbMonitor* monitor, const char* function) {
  // This runs as the argument of the caller's ZbMonitorLock, so a null monitor throws before
  // anything is locked or counted.
  if (monitor == nullptr) ZBSYNC_THROW(function, "A monitor is required.");
  return monitor;
}

}  // namespace

// --- ZbSplitRW ----------------------------------------------------------------

ZbSplitRW& ZbSplitRW::operator=(const ZbSplitRW& other) {
  // Copies the counts and the owner token without holding a monitor. They are two separate loads,
  // so they match only while no other thread changes `other`. Threads waiting on this lock are not
  // woken.
  if (this != &other) {
    state_.store(other.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    writer_.store(other.writer_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  return *this;
}

// The state word holds a read count in its lowest bits, a write count, and one flag for waiting
// writers. The monitor guards the word and the owner token, which is why relaxed accesses are
// enough, and why all calls on one lock must pass the same monitor.
void ZbSplitRW::readLock(ZbMonitor* monitor) {
  ZbMonitorLock hold(Required(monitor, "ZbSplitRW::readLock"));
  const uintptr_t me = zbsync::CurrentThreadToken();
  uint32_t state = state_.load(std::memory_order_relaxed);
  const bool writing = (state & kWriteMask) != 0;
  const bool reading = (state & kReadMask) != 0;
  // A reader joins existing readers even past a waiting writer, so a thread that already reads can
  // take a second hold without blocking on that writer. The writing thread may also read inside
  // its own write hold. Tokens are never 0, so a cleared writer_ matches nobody.
  const bool atOnce =
      (!writing && reading) || (writing && writer_.load(std::memory_order_relaxed) == me);
  if (!atOnce) {
    // A waiting writer keeps new readers out only once the read holds are gone.
    for (;;) {
      state = state_.load(std::memory_order_relaxed);
      if ((state & kWriteMask) != 0) {
        monitor->wait();
      } else if ((state & kWriterWaiting) != 0 && (state & kReadMask) == 0) {
        monitor->wait();
      } else {
        break;
      }
    }
  }
  state = state_.load(std::memory_order_relaxed);
  // With the read field full, the + 1 below would carry out of it into the rest of the word. The
  // throw leaves the state unchanged.
  if ((state & kReadMask) == kReadMask) ZBSYNC_THROW("ZbSplitRW::readLock", "Too many read holds.");
  state_.store(state + 1, std::memory_order_relaxed);
}

void ZbSplitRW::readUnlock(ZbMonitor* monitor) {
  ZbMonitorLock hold(Required(monitor, "ZbSplitRW::readUnlock"));
  const uint32_t state = state_.load(std::memory_order_relaxed);
  if ((state & kReadMask) == 0) return;
  state_.store(state - 1, std::memory_order_relaxed);
  // Readers and writers wait on the same monitor, so all are woken and each tests the state again.
  monitor->broadcast();
}

// Enters when nobody holds the lock, or again when this thread is already the writer. There is no
// upgrade: a thread with only a read hold would wait here for its own hold to go, so it must give
// that back first.
void ZbSplitRW::writeLock(ZbMonitor* monitor) {
  ZbMonitorLock hold(Required(monitor, "ZbSplitRW::writeLock"));
  const uintptr_t me = zbsync::CurrentThreadToken();
  for (;;) {
    const uint32_t state = state_.load(std::memory_order_relaxed);
    const bool writing = (state & kWriteMask) != 0;
    const bool held = (state & (kReadMask | kWriteMask)) != 0;
    if (!held || (writing && writer_.load(std::memory_order_relaxed) == me)) break;
    // One flag serves all waiting writers. It is set again on each pass because a writer that got
    // in meanwhile has cleared it.
    state_.store(state | kWriterWaiting, std::memory_order_relaxed);
    monitor->wait();
  }
  uint32_t state = state_.load(std::memory_order_relaxed) & ~kWriterWaiting;
  if ((state & kWriteMask) == kWriteMask) {
    // The flag is stored cleared before the throw, but the write count stays as it was.
    state_.store(state, std::memory_order_relaxed);
    ZBSYNC_THROW("ZbSplitRW::writeLock", "Too many write holds.");
  }
  state_.store(state + kWriteOne, std::memory_order_relaxed);
  writer_.store(me, std::memory_order_relaxed);
}

void ZbSplitRW::writeUnlock(ZbMonitor* monitor) {
  ZbMonitorLock hold(Required(monitor, "ZbSplitRW::writeUnlock"));
  const uint32_t state = state_.load(std::memory_order_relaxed);
  // Write holds nest: with two, the first unlock leaves one and keeps the owner, and the second
  // clears writer_. Read holds the writer took meanwhile stay counted, so other readers may then
  // join but writers still wait. The calling thread is not compared with writer_.
  if ((state & kWriteMask) != 0) {
    state_.store(state - kWriteOne, std::memory_order_relaxed);
    if (((state - kWriteOne) & kWriteMask) == 0) {
      writer_.store(0, std::memory_order_relaxed);
    }
  }
  monitor->broadcast();
}

void ZbSplitRW::downgrade(ZbMonitor* monitor) {
  ZbMonitorLock hold(Required(monitor, "ZbSplitRW::downgrade"));
  const uint32_t state = state_.load(std::memory_order_relaxed);
  if ((state & kWriteMask) != 0) {
    if ((state & kReadMask) == kReadMask) {
      ZBSYNC_THROW("ZbSplitRW::downgrade", "Too many read holds.");
    }
    // One write hold becomes one read hold in a single store, so no other writer can slip in
    // between. From one write and no reads this gives no writes and one read. From two writes it
    // gives one of each, and the thread stays the owner.
    const uint32_t next = state - kWriteOne + 1;
    state_.store(next, std::memory_order_relaxed);
    if ((next & kWriteMask) == 0) writer_.store(0, std::memory_order_relaxed);
  }
  monitor->broadcast();
}

ZbRW::~ZbRW() = default;

// --- ZbRWLock -----------------------------------------------------------------

ZbRWLock::ZbRWLock(ZbRW* rw, bool write) { take(rw, rw, write); }

ZbRWLock::ZbRWLock(ZbSplitRW* lock, ZbMonitor* monitor, bool write) { take(lock, monitor, write); }

ZbRWLock::~ZbRWLock() { give(); }

// A copy takes a hold of its own, so each guard gives back exactly one. Copying a write guard
// nests on the writing thread, but on another thread it waits until the writer is done.
ZbRWLock::ZbRWLock(const ZbRWLock& other) { take(other.lock_, other.monitor_, other.write_); }

ZbRWLock& ZbRWLock::operator=(const ZbRWLock& other) {
  if (this == &other) return *this;
  if (lock_ == other.lock_ && monitor_ == other.monitor_ && write_ == other.write_) {
    return *this;  // one hold each already
  }
  // The old hold goes first, since taking a write hold while still reading the same lock would
  // never finish. Another writer may run in between, so anything read under the old hold must be
  // read again.
  give();
  take(other.lock_, other.monitor_, other.write_);
  return *this;
}

void ZbRWLock::reset(ZbRW* rw, bool write) {
  // The same lock in the same mode keeps its hold without a gap. A null `rw` goes on to give up
  // the hold and leaves the guard empty.
  if (rw != nullptr && lock_ == rw && monitor_ == rw && write_ == write) return;
  give();
  take(rw, rw, write);
}

void ZbRWLock::give() {
  ZbSplitRW* lock = lock_;
  // Cleared before the unlock, so a second call does nothing.
  lock_ = nullptr;
  if (lock == nullptr) return;
  if (write_) {
    lock->writeUnlock(monitor_);
  } else {
    lock->readUnlock(monitor_);
  }
}

void ZbRWLock::take(ZbSplitRW* lock, ZbMonitor* monitor, bool write) {
  write_ = write;
  monitor_ = monitor;
  if (lock == nullptr) return;
  if (write) {
    lock->writeLock(monitor);
  } else {
    lock->readLock(monitor);
  }
  lock_ = lock;  // only once the hold is taken
}

// --- ZbReadLock ---------------------------------------------------------------

ZbReadLock::ZbReadLock(ZbRW* rw) { take(rw, rw); }

ZbReadLock::ZbReadLock(ZbSplitRW* lock, ZbMonitor* monitor) { take(lock, monitor); }

ZbReadLock::~ZbReadLock() { give(); }

ZbReadLock::ZbReadLock(const ZbReadLock& other) { take(other.lock_, other.monitor_); }

ZbReadLock& ZbReadLock::operator=(const ZbReadLock& other) {
  // Two guards on the same lock already have one read hold each, so there is nothing to exchange.
  if (this == &other || (lock_ == other.lock_ && monitor_ == other.monitor_)) return *this;
  give();
  take(other.lock_, other.monitor_);
  return *this;
}

void ZbReadLock::reset(ZbRW* rw) {
  if (rw != nullptr && lock_ == rw && monitor_ == rw) return;
  give();
  take(rw, rw);
}

void ZbReadLock::give() {
  ZbSplitRW* lock = lock_;
  lock_ = nullptr;
  if (lock != nullptr) lock->readUnlock(monitor_);
}

void ZbReadLock::take(ZbSplitRW* lock, ZbMonitor* monitor) {
  monitor_ = monitor;
  if (lock == nullptr) return;
  lock->readLock(monitor);
  lock_ = lock;
}

// --- ZbWriteLock --------------------------------------------------------------

ZbWriteLock::ZbWriteLock(ZbRW* rw) { take(rw, rw, false); }

ZbWriteLock::ZbWriteLock(ZbSplitRW* lock, ZbMonitor* monitor) { take(lock, monitor, false); }

ZbWriteLock::~ZbWriteLock() { give(); }

// The mode is copied too: after a downgrade the copy takes a read hold, not a write hold.
ZbWriteLock::ZbWriteLock(const ZbWriteLock& other) {
  take(other.lock_, other.monitor_, other.downgraded_);
}

ZbWriteLock& ZbWriteLock::operator=(const ZbWriteLock& other) {
  if (this == &other) return *this;
  if (lock_ == other.lock_ && monitor_ == other.monitor_ && downgraded_ == other.downgraded_) {
    return *this;
  }
  give();
  take(other.lock_, other.monitor_, other.downgraded_);
  return *this;
}

void ZbWriteLock::downgrade() {
  if (lock_ == nullptr || downgraded_) return;
  // If this throws, downgraded_ stays false and the guard still gives back the write hold it has.
  lock_->downgrade(monitor_);
  downgraded_ = true;
}

void ZbWriteLock::reset(ZbRW* rw) {
  // A downgraded guard does not count as already holding `rw`. It gives up its read hold and waits
  // for a fresh write hold, so other writers may get in first.
  if (rw != nullptr && lock_ == rw && monitor_ == rw && !downgraded_) return;
  give();
  take(rw, rw, false);
}

void ZbWriteLock::give() {
  ZbSplitRW* lock = lock_;
  lock_ = nullptr;
  if (lock == nullptr) return;
  if (downgraded_) {
    lock->readUnlock(monitor_);
  } else {
    lock->writeUnlock(monitor_);
  }
}

void ZbWriteLock::take(ZbSplitRW* lock, ZbMonitor* monitor, bool downgraded) {
  monitor_ = monitor;
  downgraded_ = downgraded;
  if (lock == nullptr) return;
  // A copy of a downgraded guard holds what the original holds: a read hold.
  if (downgraded) {
    lock->readLock(monitor);
  } else {
    lock->writeLock(monitor);
  }
  lock_ = lock;
}

// --- ZbComplexLock ------------------------------------------------------------

ZbComplexLock::~ZbComplexLock() = default;

// Only a writer keeps readers out. Waiting writers are not looked at, so a steady run of readers
// can hold them off.
void ZbComplexLock::rdlock() {
  ZbMonitorLock hold(&monitor_);
  while ((flags_ & kWrite) != 0) monitor_.wait();
  flags_ |= kRead;
  ++holds_;
}

// No owner is recorded, so a thread that already holds this lock in either mode would wait for
// itself here.
void ZbComplexLock::rwlock() {
  ZbMonitorLock hold(&monitor_);
  while ((flags_ & (kRead | kWrite)) != 0) monitor_.wait();
  flags_ |= kWrite;
  ++holds_;
}

// The try forms never wait for a holder, only for the monitor itself, and change nothing when they
// return false.
bool ZbComplexLock::try_rdlock() {
  ZbMonitorLock hold(&monitor_);
  if ((flags_ & kWrite) != 0) return false;
  flags_ |= kRead;
  ++holds_;
  return true;
}

bool ZbComplexLock::try_rwlock() {
  ZbMonitorLock hold(&monitor_);
  if ((flags_ & (kRead | kWrite)) != 0) return false;
  flags_ |= kWrite;
  ++holds_;
  return true;
}

void ZbComplexLock::unlock() {
  ZbMonitorLock hold(&monitor_);
  // An unlock of a free lock would wrap the count and shut the lock for good.
  if (holds_.value() == 0) return;
  // With three readers the count goes 3, 2, 1, 0, and only the last unlock clears kRead and wakes
  // waiters. Nobody could get in earlier: while readers hold the lock, only writers wait.
  if (--holds_ != 0) return;
  if ((flags_ & kWrite) != 0) {
    flags_ &= ~kWrite;
  } else {
    flags_ &= ~kRead;
  }
  monitor_.broadcast();
}
