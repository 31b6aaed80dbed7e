// ZbThreadPool2: one queue, detached workers, one monitor.

#include "shared/zblib/zbthreadpool2.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "platform/os/credentials.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "zbfork_leftovers.h"
#include "zbthreadpool_ending.h"
#include "zbthreadpool_limits.h"

namespace {

// The pool whose worker the calling thread is, if any.
thread_local const ZbThreadPool2* t_workerOf = nullptr;

}  // namespace

uint32_t ZbThreadPool2::CurrentForkGeneration() { return zb::os::ForkGeneration(); }

bool ZbThreadPool2::forkedOff() const { return zbfork::ForkedSince(forkGeneration_); }

bool ZbThreadPool2::initThreadPool(const char* name, uint32_t timeoutSeconds, uint32_t initial,
                                   unsigned int maximum, unsigned int minimum) {
  if (maximum < minimum || forkedOff()) return false;
  const zb::os::CancelGuard noTerminate;
  {
    ZbMonitorLock guard(&monitor_);
    // A second call would acquire the process-wide monitor twice while the
    // destructor releases it once.
    if (initialised_) return false;
    initialised_ = true;
    name_ = name != nullptr ? name : "N/A";
    timeout_ = timeoutSeconds;
    minimum_ = minimum;
    maximum_ = maximum;
  }
  RefreshParameters();
  // Only a named pool is watched.
  poolMonitor_ = name_.empty() ? nullptr : acquireThreadPoolMonitor();
  if (poolMonitor_ != nullptr) registerThreadPool2(poolMonitor_, this);
  ZbMonitorLock guard(&monitor_);
  for (uint32_t i = 0; i < initial; ++i) startAThread();
  return true;
}

void ZbThreadPool2::wakeForWork() {
  if (waitingForIdle_ || destructorWaiting_) {
    monitor_.broadcast();
  } else {
    monitor_.signal();
  }
}

void ZbThreadPool2::doWork(ZbTP2Function function, void* arg) {
  if (forkedOff()) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            "ZbThreadPool2: the pool was made before fork(); its workers are the "
                            "parent's");
  }
  // Counted before the monitor is entered: the destructor lets the monitor
  // go only once no caller is on its way in.
  callers_.fetch_add(1);
  struct Called {
    std::atomic<uint32_t>* count;
    ~Called() { count->fetch_sub(1, std::memory_order_release); }
  } called{&callers_};
  ZbMonitorLock guard(&monitor_);
  if (closing_) {
    // The job would be dropped with the pool: its caller keeps it.
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            "ZbThreadPool2: the pool is being destroyed");
  }
  queue_.push_back({function, ZbThreadPool::getTickCount(), arg});
  wakeForWork();
  ++total_;
  if (threadCount_ - busyCount_ < queue_.size() && threadCount_ < maximum_) {
    startAThread();
  }
}

bool ZbThreadPool2::startAThread() {
  // A worker started now would keep the destructor waiting for its time-out.
  if (closing_) return false;
  auto* record = new Thread;
  try {
    std::thread(&ZbThreadPool2::th_defaultWorkerObj, this, record).detach();
  } catch (...) {
    delete record;
    throw;
  }
  workers_.push_back(record);
  ++threadCount_;
  return true;
}

bool ZbThreadPool2::CheckAndStartMoreThreads() {
  ZbMonitorLock guard(&monitor_);
  if (closing_) return true;
  const uint32_t idle = threadCount_ - busyCount_;
  const uint32_t queued = static_cast<uint32_t>(queue_.size());
  if (idle < queued && threadCount_ < maximum_) {
    const uint32_t wanted = std::min(queued - idle, maximum_ - threadCount_);
    for (uint32_t i = 0; i < wanted; ++i) startAThread();
  }
  return true;
}

namespace {

// A callback that throws on a detached worker would end the process.
void RunCallback(ZbTP2ThreadCallback callback, ZbThreadPool2* pool, void* arg, const char* what) {
  if (callback == nullptr) return;
  try {
    callback(pool, arg);
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
    EvDebug().Error("ZbThreadPool2::th_defaultWorkerObj", "The thread %s callback threw.", what);
  }
}

}  // namespace

void ZbThreadPool2::th_defaultWorkerObj(Thread* record) {
  t_workerOf = this;
  // A std::thread starts with its creator's impersonation.
  zb::os::StartThreadAsProcess();
  RunCallback(onStart_, this, callbackArg_, "start");
  if (zbthreadpool::PoolLeft()) return;  // destroyed by the callback
  monitor_.enter();
  // After a time-out that could not end the worker, a time-out of 0 would
  // return at once again and again: it then waits a second at a time.
  bool keptAfterTimeout = false;
  for (;;) {
    while (!record->quit && queue_.empty()) {
      uint64_t left = uint64_t{timeout_} * 1000;
      if (left == 0 && keptAfterTimeout) left = 1000;
      bool woken = false;
      do {
        const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFF));
        woken = monitor_.wait(slice);
        left -= slice;
      } while (!woken && left > 0 && !record->quit && queue_.empty());
      if (woken) continue;
      // Linux threads have no pending-I/O state that ending would cancel.
      if (minimum_ < threadCount_ && queue_.empty()) {
        record->quit = true;
      } else {
        keptAfterTimeout = true;
      }
    }
    if (record->quit) break;
    keptAfterTimeout = false;
    const Job job = queue_.front();
    queue_.pop_front();
    maxParallel_ = std::max(maxParallel_, ++busyCount_);
    monitor_.leave();
    const uint64_t start = ZbThreadPool::getTickCount();
    try {
      job.function(job.arg);
    } catch (const ZbException& e) {
      EvDebug().debug("Exception thrown from worker function. Exception [%s]", e.getMessage());
    } catch (const char* text) {
      EvDebug().debug("Exception thrown from worker function. Exception [%s]",
                      text != nullptr ? text : "");
    } catch (const std::exception& e) {
      // Not a kind jobs are meant to throw; a worker never takes the process down.
      EvDebug().debug("Exception thrown from worker function. Exception [%s]", e.what());
    } catch (const abi::__forced_unwind&) {
      throw;  // a terminate's unwind goes on
    } catch (...) {
      EvDebug().debug("Exception thrown from worker function. Exception [%s]", "unknown exception");
    }
    // The next job runs as the process whatever this one left behind.
    (void)zb::os::RevertToProcess();
    // Destroyed by the job: the pool, the record and the monitor are gone.
    if (zbthreadpool::PoolLeft()) return;
    const uint64_t end = ZbThreadPool::getTickCount();
    monitor_.enter();
    ++completed_;
    waitTicks_ += start - job.enqueueTime;
    workTicks_ += end - start;
    --busyCount_;
    if (waitingForIdle_ && queue_.empty() && busyCount_ == 0) monitor_.broadcast();
  }
  --threadCount_;
  monitor_.leave();
  RunCallback(onExit_, this, callbackArg_, "exit");
  if (zbthreadpool::PoolLeft()) return;
  ZbMonitorLock guard(&monitor_);
  workers_.remove(record);
  delete record;
  // The destructor waits for none left, or for its own worker's record alone.
  if (destructorWaiting_) monitor_.broadcast();
}

void ZbThreadPool2::setQuitFlagOnAllThreads() {
  ZbMonitorLock guard(&monitor_);
  for (Thread* record : workers_) record->quit = true;
  monitor_.broadcast();
}

bool ZbThreadPool2::wait() {
  if (forkedOff()) return true;  // nothing runs in a forked child's copy
  ZbMonitorLock guard(&monitor_);
  // The monitor's wait is open to a terminate (it holds nothing): the count
  // goes back on the unwind as on the return.
  struct Waiting {
    uint32_t* count;
    explicit Waiting(uint32_t* c) : count(c) { ++*count; }
    ~Waiting() { --*count; }
  } waiting{&waitingForIdle_};
  while (!queue_.empty() || busyCount_ != 0) monitor_.wait();
  return true;
}

ZbThreadPool2::~ZbThreadPool2() {
  if (forkedOff()) {
    // The records are the parent's workers', the queue may be half changed,
    // and the monitor's condition counts waiters that are not here (its
    // destruction would wait for them).
    zbfork::Abandon(workers_);
    zbfork::Abandon(queue_);
    zbfork::Abandon(monitor_);
    return;
  }
  // From one of its own jobs or callbacks: the pool detaches from the
  // calling worker (zbthreadpool_ending.h), whose record is the one left.
  const bool fromOwnWorker = t_workerOf == this;
  if (fromOwnWorker) {
    zbthreadpool::ReportDestroyedFromOwnJob("ZbThreadPool2::~ZbThreadPool2", "Thread pool", name_);
  }
  // A destructor runs whole: an unwind out of it would end the process.
  const zb::os::CancelGuard noTerminate;
  {
    ZbMonitorLock guard(&monitor_);
    closing_ = true;
  }
  if (poolMonitor_ != nullptr) {
    unregisterThreadPool2(poolMonitor_, this);
    releaseThreadPoolMonitor(poolMonitor_);
    poolMonitor_ = nullptr;
  }
  {
    ZbMonitorLock guard(&monitor_);
    minimum_ = maximum_ = 0;
    setQuitFlagOnAllThreads();
    destructorWaiting_ = true;
    const size_t left = fromOwnWorker ? 1 : 0;
    while (workers_.size() > left) monitor_.wait();
    destructorWaiting_ = false;
    for (Thread* record : workers_) delete record;
    workers_.clear();
    queue_.clear();
  }
  // Callers refused meanwhile may still be leaving the monitor.
  while (callers_.load() != 0) std::this_thread::yield();
  if (fromOwnWorker) {
    zbthreadpool::MarkPoolLeft();
    t_workerOf = nullptr;
  }
}

bool ZbThreadPool2::setMaxCount(unsigned int n) {
  if (forkedOff()) return false;
  ZbMonitorLock guard(&monitor_);
  takeRegistryValues_ = false;
  if (n < minimum_) return false;
  maximum_ = n;
  return true;
}

bool ZbThreadPool2::setMinCount(unsigned int n) {
  if (forkedOff()) return false;
  ZbMonitorLock guard(&monitor_);
  if (n > maximum_) return false;
  minimum_ = n;
  return true;
}

void ZbThreadPool2::setThreadTimeout(uint32_t seconds) {
  if (forkedOff()) return;
  ZbMonitorLock guard(&monitor_);
  timeout_ = seconds;
}

bool ZbThreadPool2::increaseMaxCount(int d) {
  if (forkedOff()) return false;
  ZbMonitorLock guard(&monitor_);
  const int64_t wanted = int64_t{maximum_} + d;
  if (wanted < minimum_) return false;
  maximum_ = static_cast<uint32_t>(std::min<int64_t>(wanted, UINT32_MAX));
  return CheckAndStartMoreThreads();
}

// In a forked child: no lock, no workers, the limits as the copy holds them.
uint32_t ZbThreadPool2::getCurrentThreadCount() {
  if (forkedOff()) return 0;
  ZbMonitorLock guard(&monitor_);
  return threadCount_;
}
uint32_t ZbThreadPool2::getCurrentBusyThreadCount() {
  if (forkedOff()) return 0;
  ZbMonitorLock guard(&monitor_);
  return busyCount_;
}
uint32_t ZbThreadPool2::getCurrentAvailableThreadCount() {
  if (forkedOff()) return 0;
  ZbMonitorLock guard(&monitor_);
  return threadCount_ - busyCount_;
}
unsigned int ZbThreadPool2::getMaxCount() {
  ZbMonitorLock guard(forkedOff() ? nullptr : &monitor_);
  return maximum_;
}
unsigned int ZbThreadPool2::getMinCount() {
  ZbMonitorLock guard(forkedOff() ? nullptr : &monitor_);
  return minimum_;
}
uint32_t ZbThreadPool2::getThreadTimeout() {
  ZbMonitorLock guard(forkedOff() ? nullptr : &monitor_);
  return timeout_;
}

int ZbThreadPool2::Monitor() {
  if (name_.empty() || forkedOff()) return 0;
  const zb::os::CancelGuard noTerminate;
  uint32_t total, completed, maxParallel;
  uint64_t work, waited;
  {
    ZbMonitorLock guard(&monitor_);
    total = total_;
    completed = completed_;
    maxParallel = maxParallel_;
    work = workTicks_;
    waited = waitTicks_;
    total_ = total - completed;
    completed_ = 0;
    workTicks_ = waitTicks_ = 0;
    maxParallel_ = 0;
  }
  const double avgWork = completed ? ZbThreadPool::TicksToSeconds(work) / completed : 0;
  const double avgWait = completed ? ZbThreadPool::TicksToSeconds(waited) / completed : 0;
  EvDebug().debug(
      "TPool [%s]. Tot [%u], Pend [%u], Comp [%u], Max Par [%u], Avg Work Time [%s], Avg Wait "
      "Time [%s]",
      name_.c_str(), total, total - completed, completed, maxParallel, FormatTime(avgWork).c_str(),
      FormatTime(avgWait).c_str());
  return 0;
}

int ZbThreadPool2::RefreshParameters() {
  if (forkedOff()) return 0;
  const zb::os::CancelGuard noTerminate;
  {
    ZbMonitorLock guard(&monitor_);
    if (name_.empty() || !takeRegistryValues_) return 0;
  }
  const zbthreadpool::StoredLimits stored = zbthreadpool::ReadStoredLimits(name_);
  std::vector<std::string> lines;
  {
    ZbMonitorLock guard(&monitor_);
    if (!takeRegistryValues_) return 0;
    zbthreadpool::ApplyStoredLimits(name_, stored, minimum_, maximum_, timeout_, lines);
    CheckAndStartMoreThreads();
  }
  zbthreadpool::LogLimitChanges(lines);
  return 0;
}
