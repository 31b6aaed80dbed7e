// ZbThreadPool's hand-overs: the work-list lock, jobs handed straight to
// sleeping workers, the returns a lock holder serves for workers back from a
// job, and the wake words. Guarantees: a sleeper is woken only with a job
// (or for the end of the pool), a wake word only moves on, and a return
// asked for is served by whoever holds the lock next. Touches the sleepers,
// the return stack, the slots' wake words and hand-over fields, and the work
// lists through their file's calls, all under the work-list lock but the
// wake-ups themselves.

#include <mutex>
#include <thread>

#include "platform/os/futex.h"
#include "shared/zblib/zbthreadpool.h"
#include "zbthreadpool_handin.h"
#include "zbthreadpool_internal.h"

using zbtp::Bump;
using zbtp::kLockMaxBackoff;
using zbtp::kLockSpinRounds;
using zbtp::kLockYields;
using zbtp::Pause;

namespace {

// A lock holder serves the returns asked for in at most this many rounds:
// its own job waits meanwhile. A worker waits this many pauses for its
// return to be served before it yields: a return not served by then waits
// for a holder that lost its processor, and on a machine with more threads
// than processors longer spinning keeps the holder and the submitters off
// the processors.
constexpr int kServePasses = 8;
constexpr uint32_t kReturnSpins = 200;

}  // namespace

void ZbThreadPool::WorkLock::lock() {
  uint32_t expected = 0;
  if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  // Held for a few queue operations: spinning (then yielding) is far cheaper
  // than a sleep, and every sleeper costs each later unlock a system call.
  // Waiters back off more each round, so that a release is not met by all
  // of them at once.
  int backoff = 1;
  for (int round = 0; round < kLockSpinRounds + kLockYields; ++round) {
    if (round < kLockSpinRounds) {
      for (int i = 0; i < backoff; ++i) Pause();
      if (backoff < kLockMaxBackoff) backoff *= 2;
    } else {
      std::this_thread::yield();
    }
    expected = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      return;
    }
  }
  while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2);
}

bool ZbThreadPool::WorkLock::try_lock() {
  uint32_t expected = 0;
  return state_.load(std::memory_order_relaxed) == 0 &&
         state_.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

void ZbThreadPool::WorkLock::unlock() {
  if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
}

// Under the work-list lock: while there is more ready work than awake
// workers looking for it, hand the oldest to the worker that went to sleep
// last. The caller wakes them once the lock is left.
void ZbThreadPool::handOutLocked(WakeList* wake, int* stale) {
  drainHandInLocked();
  while (!sleepers_.empty() &&
         available_.load(std::memory_order_relaxed) > searching_.load(std::memory_order_relaxed)) {
    WorkerSlot* slot = sleepers_.back();
    const int got = getArgsWorkerList(&slot->job, slot);
    if (got == 0) break;
    if (got < 0) {
      ++*stale;
      continue;
    }
    sleepers_.pop_back();
    sleeperCount_.store(static_cast<uint32_t>(sleepers_.size()));
    slot->handed = true;
    slot->busyAtStart = busyCount_.load(std::memory_order_relaxed) + 1;
    busyCount_.store(slot->busyAtStart, std::memory_order_relaxed);
    wake->push_back({slot, slot->listGen});
  }
}

// Under the work-list lock: a worker back from a job gives its serial id back
// and takes the first ready job; without one it is searching again. The
// caller takes it off the returning ones.
bool ZbThreadPool::returnAndTakeLocked(WorkerSlot* slot, int64_t serialId, TP_WorkInfo* job,
                                       uint32_t* busy, int* stale) {
  resetWorkListQueueUse(slot, serialId);
  int got;
  while ((got = getArgsWorkerList(job, slot)) < 0) ++*stale;
  if (got <= 0) {
    Bump(busyCount_, ~0u);
    searching_.fetch_add(1);
  }
  *busy = busyCount_.load(std::memory_order_relaxed);
  return got > 0;
}

// Under the work-list lock: the returns workers asked for, each as in its
// own hold. With many workers on tiny jobs the lock then changes hands once
// for several jobs, and the queues stay in one processor's cache.
void ZbThreadPool::serveReturnsLocked(int* stale) {
  uint32_t returned = 0;
  for (int pass = 0; pass < kServePasses; ++pass) {
    if (returns_.load(std::memory_order_relaxed) == nullptr) break;
    WorkerSlot* slot = returns_.exchange(nullptr, std::memory_order_acquire);
    while (slot != nullptr) {
      WorkerSlot::Return& ret = slot->ret;
      WorkerSlot* next = ret.next;
      if (next != nullptr) __builtin_prefetch(&next->ret, 1);
      const bool got = returnAndTakeLocked(slot, ret.job.serialId, &ret.job, &ret.busy, stale);
      ret.state.store(got ? kGotJob : kNoJob, std::memory_order_release);
      ++returned;
      slot = next;
    }
  }
  // Once for all: they were counted as returning while this hold lasted,
  // and a hand-in that saw them so left its job to the drain that follows
  // (the caller's hand-out).
  if (returned > 0) returning_.fetch_sub(returned);
}

// A worker back from a job: asks for its return to be served by the lock's
// holder, or takes the lock itself and serves every return asked for. One
// that waits long queues for the lock (which sleeps rather than spins).
bool ZbThreadPool::returnAndTake(WorkerSlot* slot, int64_t serialId, TP_WorkInfo* job,
                                 uint32_t* busy, WakeList* wake, int* stale) {
  WorkerSlot::Return& ret = slot->ret;
  ret.job.serialId = serialId;
  ret.state.store(kAsked, std::memory_order_relaxed);
  WorkerSlot* head = returns_.load(std::memory_order_relaxed);
  do {
    ret.next = head;
  } while (!returns_.compare_exchange_weak(head, slot, std::memory_order_release,
                                           std::memory_order_relaxed));
  for (uint32_t round = 0;; ++round) {
    if (ret.state.load(std::memory_order_acquire) != kAsked) break;
    const bool wait = round >= kReturnSpins + kLockYields;
    if (wait || workLock_.try_lock()) {
      if (wait) workLock_.lock();
      // Any earlier holder has served this return or left it asked for.
      serveReturnsLocked(stale);
      handOutLocked(wake, stale);
      workLock_.unlock();
    } else if (round < kReturnSpins) {
      Pause();
    } else {
      std::this_thread::yield();
    }
  }
  const bool got = ret.state.load(std::memory_order_relaxed) == kGotJob;
  if (got) *job = ret.job;
  *busy = ret.busy;
  ret.state.store(kIdle, std::memory_order_relaxed);
  return got;
}

void ZbThreadPool::wakeUp(const WakeList& wake) {
  for (const Wake& w : wake) {
    WakeHook hook = wakeHook_.load(std::memory_order_acquire);
    if (hook != nullptr) hook(wakeHookArg_, false);
    // The word only moves on: a waker held here (preempted) while the worker
    // slept, woke and was listed again must not write its older listing
    // over the one a later waker ended.
    uint32_t seen = w.slot->wake.load(std::memory_order_relaxed);
    while (static_cast<int32_t>(w.gen - seen) > 0 &&
           !w.slot->wake.compare_exchange_weak(seen, w.gen, std::memory_order_release,
                                               std::memory_order_relaxed)) {
    }
    if (hook != nullptr) hook(wakeHookArg_, true);
    zb::os::FutexWake(zb::os::FutexWordOf(&w.slot->wake), 1, zb::os::FutexScope::kPrivate);
  }
}

void ZbThreadPool::setWakeHookForTesting(WakeHook hook, void* arg) {
  wakeHookArg_ = arg;
  wakeHook_.store(hook, std::memory_order_release);
}

void ZbThreadPool::setReturnHookForTesting(ReturnHook hook, void* arg) {
  returnHookArg_ = arg;
  returnHook_.store(hook, std::memory_order_release);
}

// True once a waker has taken this listing (`gen`) off the sleepers; false
// when the wait ran out first. The word never passes the worker's latest
// listing, and a late waker of an earlier one leaves it as it is.
bool ZbThreadPool::waitForWake(WorkerSlot* slot, uint32_t gen, uint64_t waitMs) {
  uint32_t* word = zb::os::FutexWordOf(&slot->wake);
  const uint64_t deadline = waitMs == UINT64_MAX ? UINT64_MAX : getTickCount() + waitMs * 1'000'000;
  for (;;) {
    const uint32_t seen = slot->wake.load(std::memory_order_acquire);
    if (seen == gen) return true;
    int64_t left = zb::os::kFutexNoTimeout;
    if (deadline != UINT64_MAX) {
      const uint64_t now = getTickCount();
      if (now >= deadline) return false;
      left = static_cast<int64_t>(deadline - now);
    }
    zb::os::FutexWait(word, seen, zb::os::FutexScope::kPrivate, left);
  }
}

// After the waker let go of the slot (its wake word seen, or the work-list
// lock taken after it): the job it handed over, if any.
bool ZbThreadPool::takeHandOver(WorkerSlot* slot, TP_WorkInfo* job, uint32_t* busy) {
  if (!slot->handed) return false;
  slot->handed = false;
  slot->fromHandOver = true;
  *job = slot->job;
  *busy = slot->busyAtStart;
  return true;
}

void ZbThreadPool::wakeAllSleepers() {
  WakeList wake;
  {
    std::lock_guard<WorkLock> guard(workLock_);
    for (WorkerSlot* slot : sleepers_) {
      slot->handed = false;
      wake.push_back({slot, slot->listGen});
    }
    sleepers_.clear();
    sleeperCount_.store(0);
    searching_.fetch_add(static_cast<uint32_t>(wake.size()));
  }
  wakeUp(wake);
}
