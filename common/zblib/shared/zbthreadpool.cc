// ZbThreadPool's face: set-up, the hand-in of jobs (through the ring, or
// under the work-list lock when a sleeper is to be woken), tuning and the
// queries. Guarantees that no job passes an earlier one of its serial id on
// the way in, and that every query sees each job whose doWork returned.
// Touches the ring, the limits under the state lock, and the work lists only
// through the work-list file's calls under the work-list lock.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/os/cancel_guard.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "zbfork_leftovers.h"
#include "zbthreadpool_handin.h"
#include "zbthreadpool_internal.h"

using zbtp::Backoff;
using zbtp::Pause;

namespace {

// A hand-in that finds the ring full waits this long for awake workers to
// empty it before it empties it itself.
constexpr uint64_t kFullRingWaitNs = 50'000;

}  // namespace

ZbThreadPool::ZbThreadPool() : handIn_(std::make_unique<ZbThreadPoolHandIn>()) {
  forkGeneration_ = zb::os::ForkGeneration();
  zeroQueue_ = &queues_[0];
  setRemoveThreadOnQuit(false);
}

ZbThreadPool::ZbThreadPool(ZbTPThreadCallback onStart, ZbTPThreadCallback onExit, void* callbackArg)
    : handIn_(std::make_unique<ZbThreadPoolHandIn>()),
      onStart_(onStart),
      onExit_(onExit),
      callbackArg_(callbackArg) {
  forkGeneration_ = zb::os::ForkGeneration();
  zeroQueue_ = &queues_[0];
  setRemoveThreadOnQuit(false);
}

bool ZbThreadPool::forkedOff() const { return zbfork::ForkedSince(forkGeneration_); }

uint64_t ZbThreadPool::getTickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double ZbThreadPool::TicksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / 1e9; }

void ZbThreadPool::setDebugCallback(ZbTPDebugCallback callback) { debugCallback_ = callback; }

void ZbThreadPool::setDebuggingLevel(TPDebugLevel level) { debugLevel_ = level; }

void ZbThreadPool::useAlternateDestructor(bool use) {
  // A forked child's copy: its destructor returns at once whatever the flag.
  ZbCriticalSectionLock guard(forkedOff() ? nullptr : &stateLock_);
  alternateDestructor_ = use;
}

bool ZbThreadPool::initThreadPool(uint32_t timeoutSeconds, uint32_t initial, unsigned int maximum,
                                  unsigned int minimum) {
  return initThreadPool(nullptr, timeoutSeconds, initial, maximum, minimum);
}

bool ZbThreadPool::initThreadPool(const char* name, uint32_t timeoutSeconds, uint32_t initial,
                                  unsigned int maximum, unsigned int minimum) {
  if (forkedOff()) {
    tpSetLastError(TPCritical, "Init Failed. The pool was made before fork()");
    return false;
  }
  const zb::os::CancelGuard noTerminate;
  bool already;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    already = initialised_;
    if (!already && maximum >= minimum) {
      name_ = name != nullptr ? name : "N/A";
      timeout_ = timeoutSeconds;
      minimum_ = minimum;
      maximum_ = maximum;
    }
  }
  if (already) {
    tpSetLastError(TPCritical, "Object already initialized");
    return false;
  }
  if (maximum < minimum) {
    tpSetLastError(TPWrongArg, "Init Failed. Minimal Thread Count greater than MaxCount");
    return false;
  }
  startMetrics();
  // The statistics keep the jobs handed in before: the workers started here
  // run them, and the first line counts them in its total.
  RefreshParameters();
  for (uint32_t i = 0; i < initial; ++i) {
    ZbCriticalSectionLock guard(&stateLock_);
    if (!startAThread()) {
      minimum_ = 0;
      return false;
    }
  }
  // Only a named pool is watched.
  monitor_ = name_.empty() ? nullptr : acquireThreadPoolMonitor();
  if (monitor_ != nullptr) registerThreadPool(monitor_, this);
  ZbCriticalSectionLock guard(&stateLock_);
  initialised_ = true;
  return true;
}

uint32_t ZbThreadPool::doWork(ZbTPWorkerFunction worker, void* arg) {
  return doWork(0, worker, arg, nullptr);
}

uint32_t ZbThreadPool::doWork(int64_t serialId, ZbTPWorkerFunction worker, void* arg,
                              ZbTPCompletionFunction completion) {
  return handIn(serialId, worker, arg, completion, nullptr, nullptr);
}

uint32_t ZbThreadPool::doWorkStalledForTesting(int64_t serialId, ZbTPWorkerFunction worker,
                                               void* arg, void (*between)(void*),
                                               void* betweenArg) {
  return handIn(serialId, worker, arg, nullptr, between, betweenArg);
}

uint32_t ZbThreadPool::handIn(int64_t serialId, ZbTPWorkerFunction worker, void* arg,
                              ZbTPCompletionFunction completion, void (*between)(void*),
                              void* betweenArg) {
  if (forkedOff()) {
    const zb::os::CancelGuard noTerminate;
    // The workers and the locks are the parent's: refused, never queued.
    tpSetLastError(TPCritical, "DoWork() - The pool was made before fork()");
    EvDebug().Error("ZbThreadPool::doWork",
                    "Thread Pool [%s]. Refused a job in a forked child: the pool's workers are "
                    "the parent's.",
                    name_.c_str());
    return 0;
  }
  // Counted before the look at `ending_`, so that the destructor, which sets
  // it and then waits for the count, never misses a hand-in that passed.
  handingIn_.fetch_add(1);
  struct HandedIn {
    std::atomic<uint32_t>* count;
    ~HandedIn() { count->fetch_sub(1, std::memory_order_release); }
  } handedIn{&handingIn_};
  if (ending_.load()) {
    const zb::os::CancelGuard noTerminate;
    // The job would be dropped with the pool: its caller keeps it.
    tpSetLastError(TPCritical, "DoWork() - The pool is being destroyed");
    EvDebug().Error("ZbThreadPool::doWork",
                    "Thread Pool [%s]. Refused a job: the pool is being destroyed.", name_.c_str());
    return 0;
  }
  if (serialId < 0) {
    const zb::os::CancelGuard noTerminate;
    tpSetLastError(TPCritical, "SerialID was less than 0! SerialID [%ld]",
                   static_cast<long>(serialId));
    EvDebug().Error("ZbThreadPool::doWork",
                    "Thread Pool [%s]. Refused a job with serial id [%lld].", name_.c_str(),
                    static_cast<long long>(serialId));
    return 0;
  }
  TP_WorkInfo job;
  job.worker = worker;
  job.enqueueTime = getTickCount();
  job.completion = completion;
  job.arg = arg;
  job.serialId = serialId;
  // Counted before the job can run (the statistics line's total covers its
  // completed jobs), and by the submitter, off the workers' lock.
  statTotal_[serialId == 0 ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  uint64_t pos = 0;
  const HandIn how = handInWithoutLock(job, &pos, between, betweenArg);
  bool grow = false;
  bool publish = false;
  if (how == HandIn::kDone) {
    const uint32_t threads = threadCount_.load();
    // A full pool cannot grow, and only the text says it would have: the
    // counts the workers write under the lock are then left unread.
    if (threads < maximum_.load(std::memory_order_relaxed) ||
        debugLevel_.load(std::memory_order_relaxed) >= TPDebug) {
      const uint32_t busy = busyCount_.load(std::memory_order_relaxed);
      grow = threads == busy ||
             threads - busy < readyCount_.load(std::memory_order_relaxed) + handIn_->size();
    }
    publish = publishDue(job.enqueueTime);
    if (!grow && !publish) return ZbThreadPoolHandIn::NumberAt(pos);
  }
  // The lockless hand-in has no cancellation point; what may follow it (the
  // lock's back-off, starting a worker, the metrics, the texts) runs with
  // terminates held off, entered once.
  const zb::os::CancelGuard noTerminate;
  int stale = 0;
  WakeList wake;
  if (how != HandIn::kDone) {
    std::lock_guard<WorkLock> guard(workLock_);
    if (how == HandIn::kNotTaken) pos = handInLocked(job);
    // Queued behind every job that claimed its place earlier, so that no
    // later job of an id passes one still in the ring.
    drainHandInThrough(pos);
    const uint32_t threads = threadCount_.load();
    const uint32_t busy = busyCount_.load(std::memory_order_relaxed);
    grow = threads == busy || threads - busy < readyCount_.load(std::memory_order_relaxed);
    // Nobody awake to take the job: the counts may stay as they are now.
    publish = searching_.load(std::memory_order_relaxed) == 0 &&
              returning_.load(std::memory_order_relaxed) == 0;
    handOutLocked(&wake, &stale);
  }
  wakeUp(wake);
  for (; stale > 0; --stale) tpSetLastError(TPInfo, "Could not get any argument to work with.");
  bool startFailed = false;
  bool atMaximum = false;
  uint32_t maximum = 0;
  if (grow) {
    ZbCriticalSectionLock guard(threadCount_.load() < maximum_.load() ? &stateLock_ : nullptr);
    if (guard.locked() && threadCount_.load() < maximum_.load() && mayStart()) {
      startFailed = !startAThread();
    } else {
      atMaximum = true;
      maximum = maximum_.load();
    }
  }
  if (publish || !wake.empty() || (how != HandIn::kDone && publishDue(job.enqueueTime))) {
    publishMetrics();
  }
  if (startFailed) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  if (atMaximum && debugLevel_.load(std::memory_order_relaxed) >= TPDebug) {
    tpSetLastError(TPDebug,
                   "Max thread count [%ld] reached. Request will be serviced when any other thread "
                   "is free.",
                   static_cast<long>(maximum));
  }
  return ZbThreadPoolHandIn::NumberAt(pos);
}

// Leaves the job in the hand-in ring when an awake worker will queue it
// soon: one is looking for work, or one is busy while jobs flow (the series
// then follow within the millisecond). kNotTaken: the caller queues the job
// under the lock; kWake: the job is in the ring but a sleeping worker has to
// be woken for it, under the lock too.
ZbThreadPool::HandIn ZbThreadPool::handInWithoutLock(const TP_WorkInfo& job, uint64_t* pos,
                                                     void (*between)(void*), void* betweenArg) {
  if (between == nullptr && searching_.load(std::memory_order_relaxed) == 0 &&
      returning_.load(std::memory_order_relaxed) == 0) {
    return HandIn::kNotTaken;
  }
  // A full ring while workers are awake: they queue what it holds at their
  // next hold, so wait for room rather than take the lock and queue a whole
  // ring while they wait. The queues then stay short and in the cache.
  uint64_t waitedSince = 0;
  while (!handIn_->push(job, pos, [&] {
    if (between != nullptr) between(betweenArg);
  })) {
    if (between != nullptr) {
      // The stall stands for a preempted submitter, which is never under the
      // lock: make room and claim a place again.
      drainHandIn();
      continue;
    }
    if (searching_.load() + returning_.load() == 0) return HandIn::kNotTaken;
    const uint64_t now = getTickCount();
    if (waitedSince == 0) waitedSince = now;
    if (now - waitedSince > kFullRingWaitNs) return HandIn::kNotTaken;
    for (int i = 0; i < 32 && handIn_->size() >= ZbThreadPoolHandIn::kSize; ++i) Pause();
  }
  // The job's write (a sequentially consistent store), the counts of awake
  // workers and what they read of the ring are sequentially consistent:
  // either a worker that leaves the awake ones sees this job, or this sees
  // it gone. A release store could pass the loads below.
  const uint32_t awake = searching_.load() + returning_.load();
  if (awake > 0 && (sleeperCount_.load() == 0 ||
                    available_.load(std::memory_order_relaxed) + handIn_->size() <= awake)) {
    return HandIn::kDone;
  }
  return HandIn::kWake;
}

// Called by a worker that has just taken a job or is leaving: true when no
// other worker is looking for work or on its way back to the lock, so that
// nobody else will queue what the ring holds.
bool ZbThreadPool::lastAwake() const { return searching_.load() == 0 && returning_.load() == 0; }

void ZbThreadPool::drainHandIn() {
  if (handIn_->empty()) return;
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInLocked();
}

// Under the work-list lock: queues the ring's jobs up to the first one
// still being written.
void ZbThreadPool::drainHandInLocked() {
  TP_WorkInfo job;
  while (handIn_->pop(&job)) putArgsWorkerList(job);
}

// Under the work-list lock: queues the ring's jobs up to and with place
// `last`, waiting for a thread that has claimed an earlier place and not yet
// written its job. It writes within a few instructions and takes no lock
// meanwhile; a preempted one only delays.
void ZbThreadPool::drainHandInThrough(uint64_t last) {
  TP_WorkInfo job;
  Backoff backoff;
  while (handIn_->head() <= last) {
    if (handIn_->pop(&job)) {
      putArgsWorkerList(job);
      backoff.reset();
    } else {
      backoff.wait();
    }
  }
}

// Under the work-list lock: the job's place in the ring, made when full by
// queuing what the ring holds.
uint64_t ZbThreadPool::handInLocked(const TP_WorkInfo& job) {
  uint64_t pos;
  while (!handIn_->push(job, &pos)) drainHandInAll();
  return pos;
}

// Under the work-list lock: every job that has claimed a place so far.
void ZbThreadPool::drainHandInAll() {
  const uint64_t tail = handIn_->tail();
  if (tail > handIn_->head()) drainHandInThrough(tail - 1);
}

void ZbThreadPool::setJobCounterForTesting(uint32_t last) {
  if (forkedOff()) return;
  const zb::os::CancelGuard noTerminate;
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  handIn_->restartAt(last);
}

bool ZbThreadPool::setMaxCount(unsigned int n) {
  if (forkedOff()) return false;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    takeRegistryValues_ = false;
    if (n >= minimum_) {
      maximum_ = n;
      return true;
    }
  }
  tpSetLastError(TPWrongArg, "MaxCount is less  than MinCount.");
  return false;
}

bool ZbThreadPool::setMinCount(unsigned int n) {
  if (forkedOff()) return false;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    takeRegistryValues_ = false;
    if (n <= maximum_) {
      minimum_ = n;
      return true;
    }
  }
  tpSetLastError(TPWrongArg, "MinCount greater than MaxCount.");
  return false;
}

void ZbThreadPool::setThreadTimeout(uint32_t seconds) {
  if (forkedOff()) return;
  ZbCriticalSectionLock guard(&stateLock_);
  takeRegistryValues_ = false;
  timeout_ = seconds;
}

bool ZbThreadPool::increaseMaxCount(int d) {
  if (forkedOff()) return false;
  const zb::os::CancelGuard noTerminate;
  bool ok;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    takeRegistryValues_ = false;
    const int64_t wanted = int64_t{maximum_} + d;
    if (wanted < minimum_) return false;
    maximum_ = static_cast<uint32_t>(std::min<int64_t>(wanted, UINT32_MAX));
    ok = CheckAndStartMoreThreads();
  }
  if (!ok) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  return ok;
}

// In a forked child: no lock, no workers, the rest as the copy holds it.
uint32_t ZbThreadPool::getCurrentThreadCount() {
  if (forkedOff()) return 0;
  ZbCriticalSectionLock guard(&stateLock_);
  return threadCount_;
}

uint32_t ZbThreadPool::getCurrentBusyThreadCount() {
  if (forkedOff()) return 0;
  ZbCriticalSectionLock guard(&stateLock_);
  return busyCount_;
}

uint32_t ZbThreadPool::getCurrentAvailableThreadCount() {
  if (forkedOff()) return 0;
  ZbCriticalSectionLock guard(&stateLock_);
  return threadCount_ - busyCount_;
}

unsigned int ZbThreadPool::getMaxCount() {
  ZbCriticalSectionLock guard(forkedOff() ? nullptr : &stateLock_);
  return maximum_;
}

unsigned int ZbThreadPool::getMinCount() {
  ZbCriticalSectionLock guard(forkedOff() ? nullptr : &stateLock_);
  return minimum_;
}

uint32_t ZbThreadPool::getThreadTimeout() {
  ZbCriticalSectionLock guard(forkedOff() ? nullptr : &stateLock_);
  return timeout_;
}

int64_t ZbThreadPool::getServiceIdCount() {
  ZbCriticalSectionLock guard(forkedOff() ? nullptr : &stateLock_);
  return handIn_->lastNumber();
}

uint32_t ZbThreadPool::getReadyWorksCount() {
  if (forkedOff()) return readyCount_.load();
  // The drain may back off (sleep) under the lock.
  const zb::os::CancelGuard noTerminate;
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  return readyCount_.load();
}

uint32_t ZbThreadPool::getTotalWorkerListCount() {
  if (forkedOff()) return queuedTotal_.load();
  // The drain may back off (sleep) under the lock.
  const zb::os::CancelGuard noTerminate;
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  return queuedTotal_.load();
}

uint32_t ZbThreadPool::getPendingWorkCount(int64_t serialId) {
  if (forkedOff()) return 0;  // the queues may be half changed
  const zb::os::CancelGuard noTerminate;
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  auto it = queues_.find(serialId);
  return it == queues_.end() ? 0 : it->second.pending;
}
