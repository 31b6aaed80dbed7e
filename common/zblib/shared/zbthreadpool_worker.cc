// ZbThreadPool's workers: starting them, the search and sleep of an idle
// worker, running a job, time-outs, and the ways a worker ends (time-out,
// above the maximum, the end of the pool, a terminate). Guarantees that no
// pool lock is held while a job or callback runs, that a worker can be
// terminated only inside a job, and that every worker is joined before its
// record goes, or (handed off by a terminate) frees it itself as its last
// step in the pool, which the destructor waits for. Touches the worker
// records and thread counts under the state lock, its own slot, and the work
// lists and hand-overs through their files' calls.

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/hxutils/hx_time.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/credentials.h"
#include "platform/os/thread.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "zbfork_leftovers.h"
#include "zbthreadpool_ending.h"
#include "zbthreadpool_handin.h"
#include "zbthreadpool_internal.h"

using zbtp::Backoff;
using zbtp::Bump;
using zbtp::Pause;

namespace {

// An idle worker looks for work this long before it sleeps: a sleep and its
// wake-up cost tens of microseconds (more in a virtual machine), far more
// than a small job. Past the first microseconds it lets others have the CPU.
constexpr uint64_t kSearchNs = 50'000;
constexpr uint64_t kYieldAfterNs = 5'000;

// The message of what a job or callback threw, or null for anything the
// pool lets pass. A terminate's unwind passes: swallowed, it would end the
// process.
template <typename Fn>
bool RunCaught(Fn fn, std::string* message) {
  try {
    fn();
    return true;
  } catch (const ZbException& e) {
    *message = e.getMessage();
  } catch (const char* text) {
    *message = text != nullptr ? text : "";
  } catch (const std::exception& e) {
    // Not a kind the host promised to throw; caught all the same so that a
    // worker never takes the process down.
    *message = e.what();
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
    *message = "unknown exception";
  }
  return false;
}

// The pool whose worker the calling thread is, if any, and its record.
thread_local const ZbThreadPool* t_workerOf = nullptr;
thread_local TP_Info* t_record = nullptr;

// TP_Info::handOff: the terminate that took a record frees it, unless it
// handed it off to its worker first, which then frees it as it leaves. One
// exchange on each side decides.
constexpr uint32_t kTakenByTerminate = 0;
constexpr uint32_t kHandedOff = 1;
constexpr uint32_t kWorkerLeft = 2;

// How long a terminate waits for its workers to end before it hands off
// those still running.
constexpr uint32_t kTerminateWaitMs = 500;

void RaiseTo(std::atomic<uint32_t>& most, uint32_t value) {
  uint32_t seen = most.load(std::memory_order_relaxed);
  while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

bool ZbThreadPool::startAThread() {
  ZbCriticalSectionLock guard(&stateLock_);
  // The callers look first; a worker started now would outlive the end's
  // list of those it joins.
  if (!mayStart()) return false;
  auto* record = new TP_Info;
  record->thread = new ZbThread;
  auto* block = new StartBlock{this, record};
  workers_.push_back(record);
  if (record->thread->createThread(&th_defaultWorker, block) == nullptr) {
    const int error = errno;
    workers_.remove(record);
    char text[128];
    const char* message = strerror_r(error, text, sizeof text);
    EvDebug().Error("ZbThreadPool::startAThread",
                    "Failed to start a thread for threadpool. Error : [%d] [%s].", error, message);
    delete record->thread;
    delete record;
    delete block;
    return false;
  }
  record->threadId = record->thread->getThreadID();
  ++threadCount_;
  publishMetrics();
  return true;
}

bool ZbThreadPool::CheckAndStartMoreThreads() {
  ZbCriticalSectionLock guard(&stateLock_);
  // Ending: as at the maximum, no worker is wanted.
  if (!mayStart()) return true;
  const uint32_t ready = static_cast<uint32_t>(getReadyWorksCount());
  const uint32_t threads = threadCount_.load();
  const uint32_t idle = threads - busyCount_.load();
  if (idle < ready && threads < maximum_) {
    const uint32_t wanted = std::min(ready - idle, maximum_ - threads);
    for (uint32_t i = 0; i < wanted; ++i) {
      if (!startAThread()) return false;
    }
  }
  return true;
}

uint32_t ZbThreadPool::th_defaultWorker(void* block) {
  // A terminate ends a worker only inside a job (see runJob): elsewhere it
  // holds pool locks or counts that only its own steps put right.
  zb::os::SetThreadTerminable(false);
  const StartBlock start = *static_cast<StartBlock*>(block);
  delete static_cast<StartBlock*>(block);
  start.pool->th_defaultWorkerObj(start.record);
  return 0;
}

// A worker with no job: looks for one for a while, then sleeps until a job
// is handed to it, the time-out passes or the pool ends. True with a job
// (counted busy); false when the worker is to end. Called while counted as
// searching; leaves uncounted.
bool ZbThreadPool::findWork(TP_Info* record, WorkerSlot* slot, TP_WorkInfo* job, uint32_t* busy,
                            bool* decremented) {
  // After a time-out that could not end the worker, a time-out of 0 would
  // wake it at once again and again: it then waits a second at a time.
  bool keptAfterTimeout = false;
  for (;;) {
    const uint64_t began = getTickCount();
    int stale = 0;
    int got = 0;
    bool listed = false;
    WakeList wake;
    // The ring holds a place claimed and not yet written, and nothing else
    // for this worker: back off until its submitter has written it.
    bool stalled = false;
    Backoff backoff;
    for (;;) {
      if (stalled) {
        backoff.wait();
      } else {
        backoff.reset();
      }
      stalled = false;
      for (uint32_t spins = 0; available_.load(std::memory_order_relaxed) == 0 &&
                               handIn_->empty() && !record->quit.load(std::memory_order_relaxed);
           ++spins) {
        if ((spins & 31) != 31) {
          Pause();
          continue;
        }
        const uint64_t now = getTickCount();
        if (now - began > kSearchNs) break;
        if (now - began > kYieldAfterNs) std::this_thread::yield();
      }
      // While the search lasts, a held lock means someone else is taking or
      // handing in work: look again rather than queue up behind it.
      const bool searchOn = getTickCount() - began <= kSearchNs;
      std::unique_lock<WorkLock> guard(workLock_, std::defer_lock);
      if (searchOn && !record->quit.load(std::memory_order_relaxed)) {
        if (!guard.try_lock()) continue;
      } else {
        guard.lock();
      }
      if (!record->quit.load()) {
        while ((got = getArgsWorkerList(job, slot)) < 0) ++stale;
      }
      // Another worker took the job first: keep looking while the search
      // lasts rather than sleep and cost the next hand-in a wake-up.
      if (got == 0 && !record->quit.load() && searchOn) {
        stalled = !handIn_->empty();
        continue;
      }
      searching_.fetch_sub(1);
      if (got > 0) {
        *busy = busyCount_.load(std::memory_order_relaxed) + 1;
        busyCount_.store(*busy, std::memory_order_relaxed);
      } else if (!record->quit.load()) {
        slot->handed = false;
        ++slot->listGen;
        sleepers_.push_back(slot);
        sleeperCount_.store(static_cast<uint32_t>(sleepers_.size()));
        // A hand-in that still saw this worker awake left its job in the ring.
        if (!handIn_->empty()) {
          sleepers_.pop_back();
          sleeperCount_.store(static_cast<uint32_t>(sleepers_.size()));
          searching_.fetch_add(1);
          stalled = true;
          continue;
        }
        listed = true;
        nodes_.trim(getTickCount());
      }
      handOutLocked(&wake, &stale);
      break;
    }
    wakeUp(wake);
    for (; stale > 0; --stale) tpSetLastError(TPInfo, "Could not get any argument to work with.");
    if (got > 0) return true;
    if (record->quit.load()) {
      if (!listed) return false;
      // Listed as a sleeper: leave only when still listed. Else a waker (the
      // end of the pool, or a hand-over with a job) took this worker off the
      // list, and what it handed over runs first.
      std::lock_guard<WorkLock> guard(workLock_);
      auto it = std::find(sleepers_.begin(), sleepers_.end(), slot);
      if (it != sleepers_.end()) {
        sleepers_.erase(it);
        sleeperCount_.store(static_cast<uint32_t>(sleepers_.size()));
        return false;
      }
      if (takeHandOver(slot, job, busy)) return true;
      continue;  // counted as searching by the waker
    }
    publishMetrics();  // going to sleep: the pool may stay as it is now
    const uint32_t timeout = timeout_.load();
    uint64_t wait = timeout == kNoTimeout ? UINT64_MAX : uint64_t{timeout} * 1000;
    if (wait == 0 && keptAfterTimeout) wait = 1000;
    if (!waitForWake(slot, slot->listGen, wait)) {
      ZbCriticalSectionLock state(&stateLock_);
      std::lock_guard<WorkLock> guard(workLock_);
      auto it = std::find(sleepers_.begin(), sleepers_.end(), slot);
      if (it != sleepers_.end()) {
        sleepers_.erase(it);
        sleeperCount_.store(static_cast<uint32_t>(sleepers_.size()));
        nodes_.trim(getTickCount());
        // Linux threads have no pending-I/O state that ending would cancel.
        // Work that came in meanwhile keeps the worker.
        if (available_.load(std::memory_order_relaxed) == 0 && handIn_->empty() &&
            !record->quit.load() && minimum_.load() < threadCount_.load()) {
          --threadCount_;
          *decremented = true;
          return false;
        }
        keptAfterTimeout = available_.load(std::memory_order_relaxed) == 0;
        searching_.fetch_add(1);
        continue;
      }
      // Taken off the sleepers by a waker just as the wait ran out.
      keptAfterTimeout = false;
      if (takeHandOver(slot, job, busy)) return true;
      continue;
    }
    keptAfterTimeout = false;
    if (takeHandOver(slot, job, busy)) return true;
    // Woken without a job (the pool ends): counted as searching by the waker.
  }
}

void ZbThreadPool::th_defaultWorkerObj(TP_Info* record) {
  t_workerOf = this;
  t_record = record;
  bool decremented = false;
  std::string message;
  bool startOk = true;
  if (onStart_ != nullptr) {
    const bool ok = RunCaught([&] { onStart_(this, callbackArg_); }, &message);
    if (zbthreadpool::PoolLeft()) {  // destroyed by the callback
      FreeHandedOff(record);
      return;
    }
    if (!ok) {
      tpSetLastError(TPInfo, "Got exception from initialization thread: %s", message.c_str());
      startOk = false;
    }
  }
  WorkerSlot* slot;
  {
    ZbCriticalSectionLock guard(&statsLock_);
    auto it =
        std::find_if(slots_.begin(), slots_.end(), [](const WorkerSlot& s) { return !s.inUse; });
    slot = it != slots_.end() ? &*it : &slots_.emplace_back();
    slot->inUse = true;
    slot->handed = false;
    slot->fromHandOver = false;
    slot->owned = nullptr;
  }
  slot->threadId = ZbThread::getCurrentThreadID();
  TP_WorkInfo job;
  uint32_t busy = 0;
  bool have = false;
  if (startOk) {
    std::lock_guard<WorkLock> guard(workLock_);
    searching_.fetch_add(1);
  }
  uint64_t ended = 0;
  while (startOk) {
    // A job taken straight after the last one starts when that one ended.
    const bool straightOn = have;
    if (!have && !findWork(record, slot, &job, &busy, &decremented)) break;
    have = false;
    const int block = job.serialId == 0 ? 0 : 1;
    const uint64_t started =
        straightOn ? std::max(ended, job.enqueueTime) : std::max(getTickCount(), job.enqueueTime);
    slot->waitTicks[block].fetch_add(started - job.enqueueTime, std::memory_order_relaxed);
    RaiseTo(slot->maxParallel[block], busy);
    // Nobody else looking for work or on the way to it: the counts may stay
    // as they are for the whole job, and jobs left in the ring by a hand-in
    // that counted on this worker are queued now.
    // A job handed over by a waker: the waker publishes.
    const bool handedOver = slot->fromHandOver;
    slot->fromHandOver = false;
    if (lastAwake()) {
      drainHandIn();
      if (!handedOver) publishMetrics();
    } else if (publishDue(started)) {
      publishMetrics();
    }
    // For diagnostics only: no ordering, so no fence per job.
    record->currentJobNumber.store(job.jobNumber, std::memory_order_relaxed);
    record->currentJob.store(&job, std::memory_order_relaxed);
    if (!runJob(record, slot, job)) {  // destroyed by the job: nothing of it is left
      FreeHandedOff(record);
      return;
    }
    // A job that impersonated and did not revert must not hand its user to
    // the next job on this worker.
    (void)zb::os::RevertToProcess();
    record->currentJobNumber.store(0, std::memory_order_relaxed);
    record->currentJob.store(nullptr, std::memory_order_relaxed);
    ended = getTickCount();
    slot->workTicks[block].fetch_add(ended - started, std::memory_order_relaxed);
    slot->completed[block].fetch_add(1, std::memory_order_relaxed);
    const int64_t serialId = job.serialId;
    int stale = 0;
    bool leave = false;
    WakeList wake;
    // On the way back: a hand-in may leave its job in the ring for this
    // worker to queue.
    returning_.fetch_add(1);
    if (ReturnHook hook = returnHook_.load(std::memory_order_relaxed)) {
      hook(returnHookArg_, serialId);
    }
    if (record->quit.load() || maximum_.load() < threadCount_.load()) {
      ZbCriticalSectionLock state(&stateLock_);
      std::lock_guard<WorkLock> guard(workLock_);
      returning_.fetch_sub(1);
      resetWorkListQueueUse(slot, serialId);
      Bump(busyCount_, ~0u);
      if (record->quit.load()) {
        leave = true;
      } else if (maximum_.load() < threadCount_.load()) {
        --threadCount_;
        decremented = true;
        leave = true;
      } else {
        searching_.fetch_add(1);
      }
      handOutLocked(&wake, &stale);
    } else {
      // Straight on with the first ready job, in one hold of the lock (its
      // own or another worker's).
      have = returnAndTake(slot, serialId, &job, &busy, &wake, &stale);
    }
    wakeUp(wake);
    for (; stale > 0; --stale) tpSetLastError(TPInfo, "Could not get any argument to work with.");
    if (leave) {
      if (lastAwake()) {
        // Jobs a hand-in left for this worker go to the sleepers, if any.
        WakeList more;
        {
          std::lock_guard<WorkLock> guard(workLock_);
          handOutLocked(&more, &stale);
        }
        wakeUp(more);
      }
      break;
    }
  }
  if (onExit_ != nullptr) {
    const bool ok = RunCaught([&] { onExit_(this, callbackArg_); }, &message);
    if (zbthreadpool::PoolLeft()) {
      FreeHandedOff(record);
      return;
    }
    if (!ok) tpSetLastError(TPInfo, "Got exception from exit thread: %s", message.c_str());
  }
  retireSlot(slot);
  std::vector<ZbThread*> earlier;
  bool listed;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    listed = removeThreadFromList(record, &earlier);
    if (!decremented) --threadCount_;
  }
  publishMetrics();
  // No longer the pool's worker (the thread's exit callbacks run after this).
  t_workerOf = nullptr;
  t_record = nullptr;
  if (!listed) {
    leaveRecord(record);  // taken by a terminate or the destructor
    return;
  }
  // Past this point the pool may be gone: only locals are touched. Whoever
  // lets the pool go joins this thread, and this thread joins the earlier ones.
  for (ZbThread* thread : earlier) {
    thread->joinThread();
    delete thread;
  }
}

// The job, terminable; a terminate that ends the worker inside it leaves
// the pool as the worker's own end would, the job's serial id handed back.
bool ZbThreadPool::runJob(TP_Info* record, WorkerSlot* slot, const TP_WorkInfo& job) {
  struct Terminated {
    ZbThreadPool* pool;
    TP_Info* record;
    WorkerSlot* slot;
    int64_t serialId;
    bool ran = false;
    ~Terminated() {
      if (ran) return;
      // A job that destroyed the pool and was then ended leaves nothing to
      // put right.
      if (zbthreadpool::PoolLeft()) {
        FreeHandedOff(record);
        return;
      }
      pool->leaveTerminated(record, slot, serialId);
      pool->leaveRecord(record);
    }
  } terminated{this, record, slot, job.serialId};
  std::string message;
  zb::os::SetThreadTerminable(true);
  const bool ok = RunCaught([&] { job.worker(job.arg); }, &message);
  zb::os::SetThreadTerminable(false);
  terminated.ran = true;
  if (zbthreadpool::PoolLeft()) {
    if (!ok) {
      EvDebug().Error("ZbThreadPool::runJob", "Got exception from worker function: %s",
                      message.c_str());
    }
    return false;
  }
  if (!ok) tpSetLastError(TPInfo, "Got exception from worker function: %s", message.c_str());
  return true;
}

void ZbThreadPool::leaveTerminated(TP_Info* record, WorkerSlot* slot, int64_t serialId) {
  record->currentJobNumber.store(0, std::memory_order_relaxed);
  record->currentJob.store(nullptr, std::memory_order_relaxed);
  WakeList wake;
  int stale = 0;
  {
    ZbCriticalSectionLock state(&stateLock_);
    std::lock_guard<WorkLock> guard(workLock_);
    resetWorkListQueueUse(slot, serialId);
    Bump(busyCount_, ~0u);
    --threadCount_;
    handOutLocked(&wake, &stale);
  }
  wakeUp(wake);
  retireSlot(slot);
  publishMetrics();
}

// A worker's counters go to the pool's; its slot is free for the next one.
void ZbThreadPool::retireSlot(WorkerSlot* slot) {
  ZbCriticalSectionLock guard(&statsLock_);
  for (int block = 0; block < 2; ++block) {
    TP_Stats& into = retired_[block];
    into.completed += slot->completed[block].exchange(0);
    into.maxParallel = std::max(into.maxParallel, slot->maxParallel[block].exchange(0));
    into.workTicks += slot->workTicks[block].exchange(0);
    into.waitTicks += slot->waitTicks[block].exchange(0);
  }
  slot->inUse = false;
}

bool ZbThreadPool::removeThreadFromList(TP_Info* record, std::vector<ZbThread*>* earlier) {
  ZbCriticalSectionLock guard(&stateLock_);
  auto it = std::find(workers_.begin(), workers_.end(), record);
  if (it == workers_.end()) return false;  // a terminate or the destructor has taken it over
  workers_.erase(it);
  earlier->swap(exited_);
  exited_.push_back(record->thread);
  delete record;
  return true;
}

bool ZbThreadPool::FreeHandedOff(TP_Info* record) {
  if (record->handOff.exchange(kWorkerLeft, std::memory_order_acq_rel) != kHandedOff) return false;
  delete record->thread;
  delete record;
  return true;
}

void ZbThreadPool::leaveRecord(TP_Info* record) {
  if (!FreeHandedOff(record)) return;  // its taker frees it (the pool waits for that)
  // The terminate that handed this worker off has ended: work left queued
  // meanwhile gets the workers it would have started.
  bool started;
  {
    const zb::os::CancelGuard noTerminate;
    ZbCriticalSectionLock guard(&stateLock_);
    started = CheckAndStartMoreThreads();
  }
  if (!started) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  // The pool may go from here on.
  handedOff_.fetch_sub(1, std::memory_order_release);
}

void ZbThreadPool::joinExited() {
  std::vector<ZbThread*> exited;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    exited.swap(exited_);
  }
  const uint32_t self = ZbThread::getCurrentThreadID();
  for (ZbThread* thread : exited) {
    if (thread->getThreadID() != self) thread->joinThread();
    delete thread;
  }
}

void ZbThreadPool::setQuitFlagOnAllThreads() {
  ZbCriticalSectionLock guard(&stateLock_);
  for (TP_Info* record : workers_) record->quit = true;
}

bool ZbThreadPool::waitForAllThreads(bool waitForWork, bool setQuitFlags, bool waitForThreads,
                                     int limit) {
  // A forked child's copy has no workers and runs nothing.
  if (forkedOff()) return true;
  const int64_t began = hx::NowUnixSecondsCoarse();
  auto passed = [&] { return limit != -1 && hx::NowUnixSecondsCoarse() - began > limit; };
  if (waitForWork) {
    for (;;) {
      uint32_t queued, busy;
      {
        // The sleep between looks stays open to a terminate; the look does not.
        const zb::os::CancelGuard noTerminate;
        std::lock_guard<WorkLock> guard(workLock_);
        drainHandInAll();
        busy = busyCount_.load();
        queued = queuedTotal_.load();
      }
      if (queued == 0 && busy == 0) break;
      if (passed()) {
        const zb::os::CancelGuard noTerminate;
        tpSetLastError(TPCritical,
                       "Could not finish all work in the time limit of [%d] seconds. The worker "
                       "list count is [%ld] and busy thread count is [%ld]",
                       limit, static_cast<long>(queued), static_cast<long>(busy));
        std::string list;
        {
          ZbCriticalSectionLock guard(&stateLock_);
          for (TP_Info* record : workers_) {
            if (record->currentJobNumber.load() == 0) continue;
            char id[32];
            std::snprintf(id, sizeof id, "0x%x,", record->threadId);
            list += id;
          }
        }
        while (!list.empty() && list.back() == ',') list.pop_back();
        EvDebug().Debug("ZbThreadPool::waitForAllThreads",
                        "Thread Pool [%s]. Could not finish all work in the time limit of [%d] "
                        "seconds. The worker list count is [%ld] and busy thread count is [%ld] "
                        "and busy thread list is [%s]",
                        name_.c_str(), limit, static_cast<long>(queued), static_cast<long>(busy),
                        list.c_str());
        return false;
      }
      HXSLEEP(100);
    }
    // The pool is still: its series say so now, not when a worker that is
    // still looking for work goes to sleep, or one still publishing older
    // counts is done.
    publishMetricsNow();
  }
  if (setQuitFlags || waitForThreads) {
    const zb::os::CancelGuard noTerminate;
    setQuitFlagOnAllThreads();
    wakeAllSleepers();
  }
  if (!waitForThreads) return true;
  for (;;) {
    uint32_t count;
    { count = threadCount_.load(); }
    if (count == 0) return true;
    if (passed()) {
      const zb::os::CancelGuard noTerminate;
      tpSetLastError(TPCritical,
                     "Time limit of [%d] seconds exceeded while waiting for all threads to "
                     "finish. Active thread count is [%d]",
                     limit, static_cast<int>(count));
      return false;
    }
    HXSLEEP(100);
  }
}

// A worker in a job ends at the job's next cancellation point; every other
// one (asleep, looking for work, in a job with no such point) ends as at the
// end of the pool. Each that ends within kTerminateWaitMs is joined before
// its record goes, so its counts and serial id are the pool's again when
// this returns; the others are handed off (see the header). A worker that
// calls this is left running. One terminate runs at a time, and no worker
// starts while it does: two that ended each other would leave both lists
// unjoined.
void ZbThreadPool::terminateAllThreads() {
  if (forkedOff()) return;
  const uint32_t self = ZbThread::getCurrentThreadID();
  // The calling job is not ended by its own terminate, and the waits below
  // must run to their end for the records to go.
  const bool wasTerminable = zb::os::SetThreadTerminable(false);
  std::list<TP_Info*> moved;
  for (;;) {
    {
      ZbCriticalSectionLock guard(&stateLock_);
      if (!terminating_) {
        terminating_ = true;
        for (auto it = workers_.begin(); it != workers_.end();) {
          auto next = std::next(it);
          if ((*it)->threadId != self) {
            (*it)->quit = true;
            moved.splice(moved.end(), workers_, it);
          }
          it = next;
        }
        break;
      }
    }
    // Another terminate is ending this pool's workers, this one among them.
    if (t_workerOf == this) {
      zb::os::SetThreadTerminable(wasTerminable);
      return;
    }
    // Waiting for the other one (bounded as it is) holds nothing.
    const zb::os::TerminableWait open(wasTerminable);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Terminating closes the record's handle: a copy waits.
  std::vector<ZbThread> handles;
  handles.reserve(moved.size());
  for (TP_Info* record : moved) {
    handles.push_back(*record->thread);
    record->thread->terminateThread();
  }
  wakeAllSleepers();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminateWaitMs);
  size_t next = 0;
  for (TP_Info* record : moved) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!handles[next++].joinThread(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)))) {
      handedOff_.fetch_add(1, std::memory_order_relaxed);
      if (record->handOff.exchange(kHandedOff, std::memory_order_acq_rel) == kTakenByTerminate) {
        continue;  // its worker frees it as it leaves
      }
      // It left the pool's code just now: nothing of it will touch the record.
      handedOff_.fetch_sub(1, std::memory_order_relaxed);
    }
    delete record->thread;
    delete record;
  }
  joinExited();
  publishMetricsNow();
  bool started;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    terminating_ = false;
    // The ended workers' queued work, and what jobs handed in meanwhile,
    // would otherwise wait for the next hand-in.
    started = CheckAndStartMoreThreads();
  }
  if (!started) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  zb::os::SetThreadTerminable(wasTerminable);
}

// In a forked child: the workers, their records and thread handles are the
// parent's, and a parent thread may have been changing any list when it
// forked. None is read, joined or freed here.
void ZbThreadPool::leaveInChild() {
  zbfork::Abandon(workers_);
  zbfork::Abandon(exited_);
  zbfork::Abandon(queues_);
  zbfork::Abandon(spareQueues_);
  zbfork::Abandon(nodes_);
  zbfork::Abandon(ready_);
  zbfork::Abandon(sleepers_);
  zbfork::Abandon(slots_);
  zbfork::Abandon(handIn_);
}

ZbThreadPool::~ZbThreadPool() {
  metricsOn_.store(false);
  if (forkedOff()) {
    leaveInChild();
    return;
  }
  // From one of its own jobs or callbacks: the pool detaches from the
  // calling worker (zbthreadpool_ending.h), which it neither waits for nor
  // counts on to remove its record.
  const bool fromOwnWorker = t_workerOf == this;
  if (fromOwnWorker) {
    zbthreadpool::ReportDestroyedFromOwnJob("ZbThreadPool::~ZbThreadPool", "Thread Pool", name_);
  }
  // A destructor runs whole: an unwind out of it would end the process.
  const zb::os::CancelGuard noTerminate;
  // No worker starts from here on: a job that grows the pool now would start
  // one the joins below never see. Hand-ins are refused from here on; those
  // already past the look finish before anything goes.
  {
    ZbCriticalSectionLock guard(&stateLock_);
    closing_ = true;
  }
  ending_.store(true);
  while (handingIn_.load() != 0) std::this_thread::yield();
  // Workers a terminate handed off still run the pool's code as they leave;
  // the calling one among them (it ends after its job) is not waited for.
  {
    uint32_t mine = 0;
    if (fromOwnWorker && t_record != nullptr) {
      ZbCriticalSectionLock guard(&stateLock_);
      const bool listed = std::find(workers_.begin(), workers_.end(), t_record) != workers_.end();
      if (!listed && t_record->handOff.load(std::memory_order_acquire) == kHandedOff) mine = 1;
    }
    while (handedOff_.load(std::memory_order_acquire) > mine) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // No metrics once the pool has left the monitor (which drops its series);
  // a worker still publishing is waited for.
  while (metricsBusy_.load()) std::this_thread::yield();
  if (monitor_ != nullptr) {
    unregisterThreadPool(monitor_, this);
    releaseThreadPoolMonitor(monitor_);
    monitor_ = nullptr;
  }
  bool alternate;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    minimum_ = maximum_ = 0;
    alternate = alternateDestructor_;
  }
  // Either way every worker is joined before the pool goes: the count
  // reaches 0 while workers may still run their exit callback or unlock.
  if (!alternate && !fromOwnWorker) waitForAllThreads(false, true, true, -1);
  {
    std::list<TP_Info*> moved;
    {
      ZbCriticalSectionLock guard(&stateLock_);
      for (TP_Info* record : workers_) record->quit = true;
      moved.swap(workers_);
    }
    wakeAllSleepers();
    const uint32_t self = ZbThread::getCurrentThreadID();
    for (TP_Info* record : moved) {
      if (record->threadId == self) {
        // The calling worker frees its own as it ends.
        record->handOff.store(kHandedOff, std::memory_order_release);
        continue;
      }
      record->thread->joinThread();
      delete record->thread;
      delete record;
    }
  }
  joinExited();
  ZbCriticalSectionLock guard(&stateLock_);
  for (TP_Info* record : workers_) {
    delete record->thread;
    delete record;
  }
  workers_.clear();
  if (fromOwnWorker) {
    zbthreadpool::MarkPoolLeft();
    t_workerOf = nullptr;
    t_record = nullptr;
  }
}
