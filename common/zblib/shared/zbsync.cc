// The critical section, the monitor and their guards.
//
// Both locks keep their owner and depth over a plain std::mutex: re-entry is
// a compare of the owner, and a monitor's wait gives up the whole depth at
// once (a recursive mutex under condition_variable_any would give up one
// level only). One road on Linux: the monitor sleeps on a condition variable.

#include "shared/zblib/zbsync.h"

#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "common/zblib/shared/zbsync_internal.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"

namespace zbsync {

void ThrowSystemError(const char* function, uint32_t error, const char* file, int line) {
  std::string text = zb::os::Win32ErrorText(error);
  if (text.empty()) text = "Unknown error " + std::to_string(error);
  if (text.size() > 1023) text.resize(1023);
  throw ZbException(function, text, file, line, static_cast<int>(error));
}

namespace {

// The forking thread's token in a forked child: its holds are its own still.
// Noted by a child callback registered at the first take of any lock here,
// before any hold a fork could find.
std::atomic<uintptr_t> g_forkerToken{0};
void NoteForkerInChild() {
  static const bool added = zb::os::AddForkHandlers(nullptr, nullptr, [] {
    g_forkerToken.store(CurrentThreadToken(), std::memory_order_relaxed);
  });
  (void)added;
}

// Set in a lock's generation while one thread of the child makes it anew.
constexpr uint32_t kRenewing = 0x80000000u;

}  // namespace

// Runs `renew` once for a lock of another fork generation than `now`; other
// threads of the child that meet it meanwhile wait for it. A renewal that was
// under way in the parent at its fork counts as another generation's.
template <typename Renew>
void RenewOnce(std::atomic<uint32_t>& generation, uint32_t now, Renew renew) {
  uint32_t seen = generation.load(std::memory_order_acquire);
  while (seen != now) {
    if ((seen & ~kRenewing) != now) {
      if (generation.compare_exchange_weak(seen, now | kRenewing, std::memory_order_acq_rel)) {
        renew(g_forkerToken.load(std::memory_order_relaxed));
        generation.store(now, std::memory_order_release);
        return;
      }
    } else {
      std::this_thread::yield();
      seen = generation.load(std::memory_order_acquire);
    }
  }
}

}  // namespace zbsync

// --- ZbCriticalSection --------------------------------------------------------

// The analysis sees the section as one capability; re-entry (the owner's
// depth) and a null guard are run-time facts it cannot follow.
void ZbCriticalSection::renewAfterFork(uint32_t now) ZB_NO_THREAD_SAFETY_ANALYSIS {
  zbsync::RenewOnce(generation_, now, [this](uintptr_t forker) {
    const uintptr_t holder = owner_.load(std::memory_order_relaxed);
    if (holder != 0 && holder == forker) return;
    new (&mutex_) std::mutex();
    owner_.store(0, std::memory_order_relaxed);
    depth_ = 0;
  });
}

bool ZbCriticalSection::enter(bool wait) ZB_NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t now = zb::os::ForkGeneration();
  if (generation_.load(std::memory_order_acquire) != now) renewAfterFork(now);
  const uintptr_t me = zbsync::CurrentThreadToken();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++depth_;
    return true;
  }
  zbsync::NoteForkerInChild();
  if (wait) {
    mutex_.lock();
  } else if (!mutex_.try_lock()) {
    return false;
  }
  owner_.store(me, std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void ZbCriticalSection::leave() ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (owner_.load(std::memory_order_relaxed) != zbsync::CurrentThreadToken()) return;
  if (--depth_ != 0) return;
  // Cleared before the unlock, so the next holder's id is the only one there.
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

bool ZbCriticalSection::locked() const {
  return owner_.load(std::memory_order_relaxed) == zbsync::CurrentThreadToken();
}

// --- ZbCriticalSectionLock ----------------------------------------------------

ZbCriticalSectionLock::ZbCriticalSectionLock(ZbCriticalSection* section)
    ZB_NO_THREAD_SAFETY_ANALYSIS : section_(section) {
  if (section_ != nullptr) section_->enter(true);
}

ZbCriticalSectionLock::~ZbCriticalSectionLock() ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (section_ != nullptr) section_->leave();
}

ZbCriticalSectionLock::ZbCriticalSectionLock(const ZbCriticalSectionLock& other)
    ZB_NO_THREAD_SAFETY_ANALYSIS : ZbCriticalSectionLock(other.section_) {}

ZbCriticalSectionLock& ZbCriticalSectionLock::operator=(const ZbCriticalSectionLock& other)
    ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (this != &other) reset(other.section_);
  return *this;
}

void ZbCriticalSectionLock::reset(ZbCriticalSection* section) ZB_NO_THREAD_SAFETY_ANALYSIS {
  // The same section again keeps the hold, with no window for another thread.
  if (section == section_) return;
  // Leave before waiting for the new one, so no two sections are held at once.
  if (section_ != nullptr) section_->leave();
  section_ = section;
  if (section_ != nullptr) section_->enter(true);
}

// --- ZbCriticalSectionTryLock -------------------------------------------------

// Whether a try holds is a run-time fact (entered_); so is which section a
// reset moves a guard to.
ZbCriticalSectionTryLock::ZbCriticalSectionTryLock(ZbCriticalSection* section)
    ZB_NO_THREAD_SAFETY_ANALYSIS : section_(section),
                                   entered_(false) {
  if (section_ != nullptr) entered_ = section_->enter(false);
}

ZbCriticalSectionTryLock::~ZbCriticalSectionTryLock() ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (entered_) section_->leave();
}

ZbCriticalSectionTryLock::ZbCriticalSectionTryLock(const ZbCriticalSectionTryLock& other)
    ZB_NO_THREAD_SAFETY_ANALYSIS : section_(other.section_),
                                   entered_(false) {
  // The original's thread holds the section, so this try cannot fail.
  if (other.entered_) entered_ = section_->enter(false);
}

ZbCriticalSectionTryLock& ZbCriticalSectionTryLock::operator=(const ZbCriticalSectionTryLock& other)
    ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (this == &other) return *this;
  const bool take = other.entered_ && other.section_->enter(false);
  if (entered_) section_->leave();
  section_ = other.section_;
  entered_ = take;
  return *this;
}

void ZbCriticalSectionTryLock::reset(ZbCriticalSection* section) ZB_NO_THREAD_SAFETY_ANALYSIS {
  // A try never waits, so it may come first; a reset to the section already
  // held then keeps it.
  const bool take = section != nullptr && section->enter(false);
  if (entered_) section_->leave();
  section_ = section;
  entered_ = take;
}

// --- ZbMonitor ----------------------------------------------------------------

ZbMonitor::~ZbMonitor() = default;

bool ZbMonitor::ownedByCaller() const {
  return owner_.load(std::memory_order_relaxed) == zbsync::CurrentThreadToken();
}

void ZbMonitor::renewAfterFork(uint32_t now) {
  zbsync::RenewOnce(generation_, now, [this](uintptr_t forker) {
    new (&condition_) std::condition_variable();
    const uintptr_t holder = owner_.load(std::memory_order_relaxed);
    if (holder != 0 && holder == forker) return;
    new (&mutex_) std::mutex();
    owner_.store(0, std::memory_order_relaxed);
    count_ = 0;
  });
}

void ZbMonitor::enter() {
  const uint32_t now = zb::os::ForkGeneration();
  if (generation_.load(std::memory_order_acquire) != now) renewAfterFork(now);
  const uintptr_t me = zbsync::CurrentThreadToken();
  if (owner_.load(std::memory_order_relaxed) == me) {
    ++count_;
    return;
  }
  zbsync::NoteForkerInChild();
  mutex_.lock();
  owner_.store(me, std::memory_order_relaxed);
  count_ = 1;
}

void ZbMonitor::leave() {
  if (!ownedByCaller()) {
    ZBSYNC_THROW("ZbMonitor::leave", "Cannot release the lock that I do not own.");
  }
  if (--count_ != 0) return;
  owner_.store(0, std::memory_order_relaxed);
  mutex_.unlock();
}

void ZbMonitor::wait() { sleep(false, 0); }

bool ZbMonitor::wait(uint32_t milliseconds) {
  return sleep(milliseconds != zb::os::kInfinite, milliseconds);
}

bool ZbMonitor::sleep(bool timed, uint32_t milliseconds) {
  if (!ownedByCaller()) {
    ZBSYNC_THROW("ZbMonitor::wait", "Must acquire the monitor before calling wait().");
  }
  const uintptr_t me = zbsync::CurrentThreadToken();
  // Give up every entry at once; others may enter while this thread sleeps.
  const int32_t saved = count_;
  count_ = 0;
  owner_.store(0, std::memory_order_relaxed);
  std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
  // Woken, or unwound by a terminate (the wait is a cancellation point): the
  // monitor is the caller's again with every entry, so the guards on the way
  // out leave it as they entered it.
  struct Retake {
    ZbMonitor* monitor;
    std::unique_lock<std::mutex>* held;
    uintptr_t me;
    int32_t saved;
    ~Retake() {
      held->release();  // the mutex stays locked: it is the monitor's again
      monitor->owner_.store(me, std::memory_order_relaxed);
      monitor->count_ = saved;
    }
  } retake{this, &held, me, saved};
  if (timed) {
    return condition_.wait_for(held, std::chrono::milliseconds(milliseconds)) ==
           std::cv_status::no_timeout;
  }
  condition_.wait(held);
  return true;
}

void ZbMonitor::signal() {
  if (!ownedByCaller()) {
    ZBSYNC_THROW("ZbMonitor::signal", "Must acquire the lock before signalling.");
  }
  condition_.notify_one();
}

void ZbMonitor::broadcast() {
  if (!ownedByCaller()) {
    ZBSYNC_THROW("ZbMonitor::broadcast", "Must acquire the lock before signalling.");
  }
  condition_.notify_all();
}

// --- ZbMonitorLock ------------------------------------------------------------

ZbMonitorLock::ZbMonitorLock(ZbMonitor* monitor) : monitor_(monitor) {
  if (monitor_ != nullptr) monitor_->enter();
}

ZbMonitorLock::~ZbMonitorLock() {
  if (monitor_ != nullptr) monitor_->leave();
}

ZbMonitorLock::ZbMonitorLock(const ZbMonitorLock& other) : ZbMonitorLock(other.monitor_) {}

ZbMonitorLock& ZbMonitorLock::operator=(const ZbMonitorLock& other) {
  if (this != &other) reset(other.monitor_);
  return *this;
}

void ZbMonitorLock::reset(ZbMonitor* monitor) {
  if (monitor == monitor_) return;
  if (monitor_ != nullptr) monitor_->leave();
  monitor_ = nullptr;  // held nothing, should the enter below throw
  if (monitor != nullptr) monitor->enter();
  monitor_ = monitor;
}
