// ZbThreadPool: queues per serial id, the ready line, workers and tuning.

#include "shared/zblib/zbthreadpool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "platform/hxutils/hx_time.h"
#include "platform/os/credentials.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpoolmonitor.h"

namespace {

const char kModule[] = "ThreadPool";

// The message of what a job or callback threw, or null for anything the
// pool lets pass.
template <typename Fn>
bool RunCaught(Fn fn, std::string* message) {
  try {
    fn();
    return true;
  } catch (const ZbException& e) {
    *message = e.formatError();
  } catch (const char* text) {
    *message = text != nullptr ? text : "";
  } catch (const std::exception& e) {
    // Not a kind the host promised to throw; caught all the same so that a
    // worker never takes the process down.
    *message = e.what();
  } catch (...) {
    *message = "unknown exception";
  }
  return false;
}

}  // namespace

ZbThreadPool::ZbThreadPool() { setRemoveThreadOnQuit(false); }

ZbThreadPool::ZbThreadPool(ZbTPThreadCallback onStart, ZbTPThreadCallback onExit, void* callbackArg)
    : onStart_(onStart), onExit_(onExit), callbackArg_(callbackArg) {
  setRemoveThreadOnQuit(false);
}

uint64_t ZbThreadPool::getTickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double ZbThreadPool::TicksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / 1e9; }

void ZbThreadPool::updateMetric(const char* series, long value) {
  // A pool used before its initialisation has no series yet.
  if (name_.empty()) return;
  ZbMetricsCollector::Update(kModule, name_, series, value);
}

// --- Diagnostics ------------------------------------------------------------------

const char* ZbThreadPool::getDebugLevelString(TPDebugLevel level) {
  switch (level) {
    case TPCritical:
      return "Critical";
    case TPWrongArg:
      return "WrongArg";
    case TPInfo:
      return "Infor   ";
    case TPDebug:
      return "Debug   ";
    default:
      return "Unknown ";
  }
}

void ZbThreadPool::tpSetLastError(TPDebugLevel level, const char* format, ...) {
  if (debugLevel_.load() < level) return;
  ZbTPDebugCallback callback = debugCallback_.load();
  if (callback == nullptr) return;
  char text[512];
  int used = std::snprintf(text, sizeof text, "ZbThreadPool::tpSetLastError(1081): -Error-: %s -- ",
                           getDebugLevelString(level));
  used = std::clamp(used, 0, static_cast<int>(sizeof text) - 1);
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(text + used, sizeof text - used, format, args) < 0) {
    std::snprintf(text + used, sizeof text - used, "Error parsing arguments - vsprintf failed.");
  }
  va_end(args);
  try {
    callback(text);
  } catch (...) {
  }
}

void ZbThreadPool::setDebugCallback(ZbTPDebugCallback callback) { debugCallback_ = callback; }
void ZbThreadPool::setDebuggingLevel(TPDebugLevel level) { debugLevel_ = level; }
void ZbThreadPool::useAlternateDestructor(bool use) {
  ZbCriticalSectionLock guard(&stateLock_);
  alternateDestructor_ = use;
}

// --- Set-up -----------------------------------------------------------------------

bool ZbThreadPool::initThreadPool(unsigned long timeoutSeconds, unsigned long initial,
                                  unsigned int maximum, unsigned int minimum) {
  return initThreadPool(nullptr, timeoutSeconds, initial, maximum, minimum);
}

bool ZbThreadPool::initThreadPool(const char* name, unsigned long timeoutSeconds,
                                  unsigned long initial, unsigned int maximum,
                                  unsigned int minimum) {
  bool already;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    already = initialised_;
    if (!already && maximum >= minimum) {
      name_ = name != nullptr ? name : "N/A";
      timeout_ = static_cast<uint32_t>(timeoutSeconds);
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
  ZbMetricsCollector::Initialize();
  for (const char* series :
       {"MaxThreads", "BusyThreads", "WorkerThreads", "ReadyTask", "TaskList"}) {
    ZbMetricsCollector::AddObservation(kModule, name_, series, StatSnapShot, LogOnThread,
                                       ResetNever, 300);
  }
  for (const char* series : {"TaskAdded", "TaskDone"}) {
    ZbMetricsCollector::AddObservation(kModule, name_, series, StatDelta, LogOnThread, ResetOnDump,
                                       300);
  }
  RefreshParameters();
  for (unsigned long i = 0; i < initial; ++i) {
    ZbCriticalSectionLock guard(&stateLock_);
    if (!startAThread()) {
      minimum_ = 0;
      return false;
    }
  }
  {
    ZbCriticalSectionLock guard(&statsLock_);
    stats_[0] = stats_[1] = TP_Stats{};
  }
  monitor_ = acquireThreadPoolMonitor();
  if (monitor_ != nullptr) registerThreadPool(monitor_, this);
  ZbCriticalSectionLock guard(&stateLock_);
  initialised_ = true;
  return true;
}

// --- Jobs -------------------------------------------------------------------------

unsigned long ZbThreadPool::doWork(ZbTPWorkerFunction worker, void* arg) {
  return doWork(0, worker, arg, nullptr);
}

unsigned long ZbThreadPool::doWork(int64_t serialId, ZbTPWorkerFunction worker, void* arg,
                                   ZbTPCompletionFunction completion) {
  if (serialId < 0) {
    tpSetLastError(TPCritical, "SerialID was less than 0! SerialID [%ld]",
                   static_cast<long>(serialId));
    EvDebug().Error("ZbThreadPool::doWork",
                    "Thread Pool [%s]. Refused a job with serial id [%lld].", name_.c_str(),
                    static_cast<long long>(serialId));
    return 0;
  }
  bool startFailed = false;
  bool atMaximum = false;
  uint32_t number = 0;
  uint32_t maximum = 0;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    number = ++jobCounter_;
    TP_WorkInfo job;
    job.worker = worker;
    job.enqueueTime = getTickCount();
    job.completion = completion;
    job.arg = arg;
    job.jobNumber = number;
    job.serialId = serialId;
    putArgsWorkerList(job);
    const uint32_t ready = static_cast<uint32_t>(getReadyWorksCount());
    if (threadCount_ == busyCount_ || threadCount_ - busyCount_ < ready) {
      if (threadCount_ < maximum_) {
        startFailed = !startAThread();
      } else {
        atMaximum = true;
        maximum = maximum_;
      }
    }
  }
  if (startFailed) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  if (atMaximum) {
    tpSetLastError(TPDebug,
                   "Max thread count [%ld] reached. Request will be serviced when any other thread "
                   "is free.",
                   static_cast<long>(maximum));
  }
  return number;
}

void ZbThreadPool::putArgsWorkerList(const TP_WorkInfo& job) {
  const int64_t id = job.serialId;
  bool release = false;
  {
    ZbCriticalSectionLock guard(&workLock_);
    WorkQueue& queue = queues_[id];
    queue.jobs.push_back(job);
    ++queue.pending;
    ++queuedTotal_;
    updateMetric("TaskList", queuedTotal_);
    updateMetric("TaskAdded", 1);
    if (id == 0) {
      if (queue.pending == 1) {
        ready_.push_back(0);
        release = true;
      }
      ++readyCount_;
      updateMetric("ReadyTask", readyCount_);
    } else if (queue.jobs.size() == 1 && queue.owner == 0) {
      ready_.push_back(id);
      release = true;
      ++readyCount_;
      updateMetric("ReadyTask", readyCount_);
    }
    if (release) readySemaphore_.release(1);
    ZbCriticalSectionLock stats(&statsLock_);
    ++stats_[id == 0 ? 0 : 1].total;
  }
}

bool ZbThreadPool::getArgsWorkerList(TP_WorkInfo* job) {
  ZbCriticalSectionLock guard(&workLock_);
  if (ready_.empty()) return false;
  const int64_t id = ready_.front();
  ready_.pop_front();
  WorkQueue& queue = queues_[id];
  if (queue.pending == 0) {
    --readyCount_;
    updateMetric("ReadyTask", readyCount_);
    queue.owner = 0;
    // A non-zero serial id emptied by a fetch leaves no queue behind.
    if (id != 0) queues_.erase(id);
    return false;
  }
  *job = queue.jobs.front();
  queue.jobs.pop_front();
  --queue.pending;
  --queuedTotal_;
  --readyCount_;
  updateMetric("TaskList", queuedTotal_);
  updateMetric("TaskDone", 1);
  updateMetric("ReadyTask", readyCount_);
  if (id != 0) {
    queue.owner = ZbThread::getCurrentThreadID();
  } else if (!queue.jobs.empty()) {
    ready_.push_back(0);
    readySemaphore_.release(1);
  }
  return true;
}

void ZbThreadPool::resetWorkListQueueUse(int64_t serialId) {
  ZbCriticalSectionLock guard(&workLock_);
  WorkQueue& queue = queues_[serialId];
  queue.owner = 0;
  if (serialId == 0) return;
  if (!queue.jobs.empty()) {
    ready_.push_back(serialId);
    readySemaphore_.release(1);
    ++readyCount_;
    updateMetric("ReadyTask", readyCount_);
  } else {
    queues_.erase(serialId);
  }
}

bool ZbThreadPool::fetchQueuedWorkers(int64_t serialId, std::vector<void*>& args,
                                      unsigned int most) {
  args.clear();
  ZbCriticalSectionLock guard(&workLock_);
  auto it = queues_.find(serialId);
  if (it == queues_.end()) return false;
  WorkQueue& queue = it->second;
  uint32_t taken = 0;
  {
    ZbCriticalSectionLock stats(&statsLock_);
    while (!queue.jobs.empty() && args.size() < most) {
      args.push_back(queue.jobs.front().arg);
      queue.jobs.pop_front();
      --queue.pending;
      ++taken;
    }
    stats_[serialId == 0 ? 0 : 1].total -= taken;
  }
  queuedTotal_ -= taken;
  updateMetric("TaskList", queuedTotal_);
  updateMetric("TaskDone", taken);
  return true;
}

bool ZbThreadPool::forceDiscardQueuedWorkers(int64_t serialId, std::vector<void*>& args) {
  return fetchQueuedWorkers(serialId, args, 0xFFFFFFFF);
}

// --- Workers ----------------------------------------------------------------------

bool ZbThreadPool::startAThread() {
  auto* record = new TP_Info;
  record->thread = new ZbThread;
  auto* block = new StartBlock{this, record};
  ZbCriticalSectionLock guard(&stateLock_);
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
  updateMetric("WorkerThreads", threadCount_);
  return true;
}

bool ZbThreadPool::CheckAndStartMoreThreads() {
  ZbCriticalSectionLock guard(&stateLock_);
  const uint32_t ready = static_cast<uint32_t>(getReadyWorksCount());
  const uint32_t idle = threadCount_ - busyCount_;
  if (idle < ready && threadCount_ < maximum_) {
    const uint32_t wanted = std::min(ready - idle, maximum_ - threadCount_);
    for (uint32_t i = 0; i < wanted; ++i) {
      if (!startAThread()) return false;
    }
  }
  return true;
}

uint32_t ZbThreadPool::th_defaultWorker(void* block) {
  const StartBlock start = *static_cast<StartBlock*>(block);
  delete static_cast<StartBlock*>(block);
  start.pool->th_defaultWorkerObj(start.record);
  return 0;
}

bool ZbThreadPool::waitForReady(uint64_t milliseconds) {
  if (milliseconds == zb::os::kInfinite) {
    readySemaphore_.wait();
    return true;
  }
  // Waits above 32 bits of milliseconds go in slices.
  do {
    const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(milliseconds, 0x7FFFFFFF));
    if (readySemaphore_.wait(slice)) return true;
    milliseconds -= slice;
  } while (milliseconds > 0);
  return false;
}

void ZbThreadPool::th_defaultWorkerObj(TP_Info* record) {
  bool decremented = false;
  std::string message;
  bool startOk = true;
  if (onStart_ != nullptr && !RunCaught([&] { onStart_(this, callbackArg_); }, &message)) {
    tpSetLastError(TPInfo, "Got exception from initialization thread: %s", message.c_str());
    startOk = false;
  }
  // After a time-out that could not end the worker, a time-out of 0 would
  // wake it at once again and again: it then waits a second at a time.
  bool keptAfterTimeout = false;
  while (startOk) {
    uint32_t timeout;
    {
      ZbCriticalSectionLock guard(&stateLock_);
      timeout = timeout_;
    }
    uint64_t wait = timeout == kNoTimeout ? zb::os::kInfinite : uint64_t{timeout} * 1000;
    if (wait == 0 && keptAfterTimeout) wait = 1000;
    const bool woken = waitForReady(wait);
    if (record->quit.load()) break;
    if (!woken) {
      ZbCriticalSectionLock guard(&stateLock_);
      // Linux threads have no pending-I/O state that ending would cancel.
      if (minimum_ < threadCount_) {
        --threadCount_;
        updateMetric("WorkerThreads", threadCount_);
        decremented = true;
        break;
      }
      keptAfterTimeout = true;
      continue;
    }
    keptAfterTimeout = false;
    TP_WorkInfo job;
    uint32_t busy = 0;
    {
      ZbCriticalSectionLock guard(&stateLock_);
      if (!getArgsWorkerList(&job)) {
        guard.reset(nullptr);
        tpSetLastError(TPInfo, "Could not get any argument to work with.");
        continue;
      }
      busy = ++busyCount_;
      updateMetric("BusyThreads", busyCount_);
    }
    const int block = job.serialId == 0 ? 0 : 1;
    const uint64_t started = getTickCount();
    {
      ZbCriticalSectionLock guard(&statsLock_);
      stats_[block].waitTicks += started - job.enqueueTime;
      stats_[block].maxParallel = std::max(stats_[block].maxParallel, busy);
    }
    record->currentJobNumber = job.jobNumber;
    record->currentJob = &job;
    if (!RunCaught([&] { job.worker(job.arg); }, &message)) {
      tpSetLastError(TPInfo, "Got exception from worker function: %s", message.c_str());
    }
    // A job that impersonated and did not revert must not hand its user to
    // the next job on this worker.
    (void)zb::os::RevertToProcess();
    record->currentJobNumber = 0;
    record->currentJob = nullptr;
    {
      ZbCriticalSectionLock guard(&statsLock_);
      ++stats_[block].completed;
      stats_[block].workTicks += getTickCount() - started;
    }
    resetWorkListQueueUse(job.serialId);
    ZbCriticalSectionLock guard(&stateLock_);
    --busyCount_;
    updateMetric("BusyThreads", busyCount_);
    if (record->quit.load()) break;
    if (maximum_ < threadCount_) {
      --threadCount_;
      updateMetric("WorkerThreads", threadCount_);
      decremented = true;
      break;
    }
  }
  if (onExit_ != nullptr && !RunCaught([&] { onExit_(this, callbackArg_); }, &message)) {
    tpSetLastError(TPInfo, "Got exception from exit thread: %s", message.c_str());
  }
  std::vector<ZbThread*> earlier;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    removeThreadFromList(record, &earlier);
    if (!decremented) {
      --threadCount_;
      updateMetric("WorkerThreads", threadCount_);
    }
  }
  // Past this point the pool may be gone: only locals are touched. Whoever
  // lets the pool go joins this thread, and this thread joins the earlier ones.
  for (ZbThread* thread : earlier) {
    thread->joinThread();
    delete thread;
  }
}

void ZbThreadPool::removeThreadFromList(TP_Info* record, std::vector<ZbThread*>* earlier) {
  ZbCriticalSectionLock guard(&stateLock_);
  auto it = std::find(workers_.begin(), workers_.end(), record);
  if (it == workers_.end()) return;  // the destructor has taken it over
  workers_.erase(it);
  earlier->swap(exited_);
  exited_.push_back(record->thread);
  delete record;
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
  const int64_t began = hx::NowUnixSecondsCoarse();
  auto passed = [&] { return limit != -1 && hx::NowUnixSecondsCoarse() - began > limit; };
  if (waitForWork) {
    for (;;) {
      uint32_t queued, busy;
      {
        ZbCriticalSectionLock guard(&stateLock_);
        busy = busyCount_;
        ZbCriticalSectionLock work(&workLock_);
        queued = queuedTotal_;
      }
      if (queued == 0 && busy == 0) break;
      if (passed()) {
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
  }
  if (setQuitFlags || waitForThreads) {
    setQuitFlagOnAllThreads();
    ZbCriticalSectionLock guard(&stateLock_);
    if (threadCount_ != 0) readySemaphore_.release(static_cast<int32_t>(threadCount_));
  }
  if (!waitForThreads) return true;
  for (;;) {
    uint32_t count;
    {
      ZbCriticalSectionLock guard(&stateLock_);
      count = threadCount_;
    }
    if (count == 0) return true;
    if (passed()) {
      tpSetLastError(TPCritical,
                     "Time limit of [%d] seconds exceeded while waiting for all threads to "
                     "finish. Active thread count is [%d]",
                     limit, static_cast<int>(count));
      return false;
    }
    HXSLEEP(100);
  }
}

void ZbThreadPool::terminateAllThreads() {
  ZbCriticalSectionLock guard(&stateLock_);
  for (TP_Info* record : workers_) {
    record->thread->terminateThread();
    delete record->thread;
    delete record;
  }
  workers_.clear();
}

ZbThreadPool::~ZbThreadPool() {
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
  if (!alternate) waitForAllThreads(false, true, true, -1);
  {
    std::list<TP_Info*> moved;
    {
      ZbCriticalSectionLock guard(&stateLock_);
      for (TP_Info* record : workers_) record->quit = true;
      if (!workers_.empty()) readySemaphore_.release(static_cast<int32_t>(workers_.size()));
      moved.swap(workers_);
    }
    const uint32_t self = ZbThread::getCurrentThreadID();
    for (TP_Info* record : moved) {
      if (record->threadId != self) record->thread->joinThread();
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
}

// --- Tuning and queries -------------------------------------------------------------

bool ZbThreadPool::setMaxCount(unsigned int n) {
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

void ZbThreadPool::setThreadTimeout(unsigned long seconds) {
  ZbCriticalSectionLock guard(&stateLock_);
  takeRegistryValues_ = false;
  timeout_ = static_cast<uint32_t>(seconds);
}

bool ZbThreadPool::increaseMaxCount(int d) {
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

unsigned long ZbThreadPool::getCurrentThreadCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return threadCount_;
}
unsigned long ZbThreadPool::getCurrentBusyThreadCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return busyCount_;
}
unsigned long ZbThreadPool::getCurrentAvailableThreadCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return threadCount_ - busyCount_;
}
unsigned int ZbThreadPool::getMaxCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return maximum_;
}
unsigned int ZbThreadPool::getMinCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return minimum_;
}
unsigned long ZbThreadPool::getThreadTimeout() {
  ZbCriticalSectionLock guard(&stateLock_);
  return timeout_;
}
int64_t ZbThreadPool::getServiceIdCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return jobCounter_;
}
unsigned long ZbThreadPool::getReadyWorksCount() {
  ZbCriticalSectionLock guard(&workLock_);
  return readyCount_;
}
unsigned long ZbThreadPool::getTotalWorkerListCount() {
  ZbCriticalSectionLock guard(&workLock_);
  return queuedTotal_;
}
unsigned long ZbThreadPool::getPendingWorkCount(int64_t serialId) {
  ZbCriticalSectionLock guard(&workLock_);
  auto it = queues_.find(serialId);
  return it == queues_.end() ? 0 : it->second.jobs.size();
}

// --- Monitor calls ------------------------------------------------------------------

int ZbThreadPool::Monitor() {
  if (name_.empty()) return 0;
  for (int block = 0; block < 2; ++block) {
    TP_Stats copy;
    {
      ZbCriticalSectionLock guard(&statsLock_);
      if (stats_[block].total == 0) continue;
      copy = stats_[block];
      stats_[block] = TP_Stats{};
      stats_[block].total = copy.total - copy.completed;
    }
    const double work = copy.completed ? TicksToSeconds(copy.workTicks) / copy.completed : 0;
    const double wait = copy.completed ? TicksToSeconds(copy.waitTicks) / copy.completed : 0;
    EvDebug().debug(
        "TPool [%s]. Ser# [%d] Tot [%u], Pend [%u], Comp [%u], Max Par [%u], Avg Work Time [%s], "
        "Avg Wait Time [%s]",
        name_.c_str(), block, copy.total, copy.total - copy.completed, copy.completed,
        copy.maxParallel, FormatTime(work).c_str(), FormatTime(wait).c_str());
  }
  return 0;
}

int ZbThreadPool::RefreshParameters() {
  {
    ZbCriticalSectionLock guard(&stateLock_);
    if (name_.empty() || !takeRegistryValues_) return 0;
  }
  ZBPlatformInfo store(0, 0);
  uint32_t min = 0, max = 0, timeout = 0;
  const bool hasMin = store.getNumber("Zbd", (name_ + "_MinThreads").c_str(), &min) == 1;
  const bool hasMax = store.getNumber("Zbd", (name_ + "_MaxThreads").c_str(), &max) == 1;
  const bool hasTimeout = store.getNumber("Zbd", (name_ + "_Timeout").c_str(), &timeout) == 1;
  std::vector<std::string> lines;
  char line[512];
  bool ok = true;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    if (!takeRegistryValues_) return 0;
    if (hasMin) {
      const uint32_t m = hasMax ? max : maximum_;
      if (m >= min && min != minimum_) {
        minimum_ = min;
        std::snprintf(line, sizeof line, "Threadpool [%s]. Default min count changed to [%d]",
                      name_.c_str(), static_cast<int>(min));
        lines.push_back(line);
      }
    }
    if (hasMax && max >= minimum_ && max != maximum_) {
      maximum_ = max;
      std::snprintf(line, sizeof line, "Threadpool [%s]. Default max count changed to [%d]",
                    name_.c_str(), static_cast<int>(max));
      lines.push_back(line);
    }
    if (hasTimeout) {
      timeout_ = timeout;
      std::snprintf(line, sizeof line, "Threadpool [%s]. Default timeout changed to [%lu]",
                    name_.c_str(), static_cast<unsigned long>(timeout));
      lines.push_back(line);
    }
    ok = CheckAndStartMoreThreads();
    updateMetric("MaxThreads", maximum_);
  }
  for (const std::string& text : lines) EvDebug().debug("%s", text.c_str());
  if (!ok) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  return 0;
}
