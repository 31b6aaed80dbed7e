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
#include <mutex>
#include <thread>

#include "platform/hxutils/hx_time.h"
#include "platform/os/credentials.h"
#include "platform/os/futex.h"
#include "platform/os/thread.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "zbthreadpool_handin.h"

namespace {

const std::string kModule = "ThreadPool";
// The series kept from the pool's counts, in the order of `published_`.
const std::string kSeries[] = {"WorkerThreads", "BusyThreads", "ReadyTask",
                               "TaskList",      "TaskAdded",   "TaskDone"};
const std::string kMaxThreads = "MaxThreads";
constexpr int kDeltaSeries = 4;  // from here on the series count jobs

// An idle worker looks for work this long before it sleeps: a sleep and its
// wake-up cost tens of microseconds (more in a virtual machine), far more
// than a small job. Past the first microseconds it lets others have the CPU.
constexpr uint64_t kSearchNs = 50'000;
constexpr uint64_t kYieldAfterNs = 5'000;
constexpr int kLockSpinRounds = 40;
constexpr int kLockMaxBackoff = 128;
constexpr int kLockYields = 16;
// A lock holder serves the returns asked for in at most this many rounds:
// its own job waits meanwhile. A worker waits this many pauses for its
// return to be served before it yields.
constexpr int kServePasses = 8;
constexpr uint32_t kReturnSpins = 2000;
// A hand-in that finds the ring full waits this long for awake workers to
// empty it before it empties it itself.
constexpr uint64_t kFullRingWaitNs = 50'000;
// While jobs flow, the metrics follow at least this often; a pool that goes
// quiet publishes at once.
constexpr uint64_t kPublishEveryNs = 1'000'000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waiting for a thread that holds no lock to write a place it has claimed:
// it needs a few instructions, unless it was preempted, and then it needs
// the CPU. So pause first, then yield, then sleep briefly.
class Backoff {
 public:
  void reset() {
    rounds_ = 0;
    sleepUs_ = 50;
  }
  void wait() {
    if (rounds_ < kLockSpinRounds) {
      Pause();
    } else if (rounds_ < kLockSpinRounds + kLockYields) {
      std::this_thread::yield();
    } else {
      // Longer each time, up to a millisecond: a preempted thread waits for
      // its turn on a CPU, which takes a scheduler tick or more.
      std::this_thread::sleep_for(std::chrono::microseconds(sleepUs_));
      sleepUs_ = std::min(sleepUs_ * 2, kMaxSleepUs);
      return;
    }
    ++rounds_;
  }

 private:
  static constexpr int kMaxSleepUs = 1000;
  int rounds_ = 0;
  int sleepUs_ = 50;
};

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
  } catch (...) {
    // A terminate's unwind is no C++ exception (none is current), and
    // swallowed it would end the process.
    if (!std::current_exception()) throw;
    *message = "unknown exception";
  }
  return false;
}

template <typename T>
void Bump(std::atomic<T>& counter, T by = 1) {
  // Written by one thread at a time (under a lock): no read-modify-write.
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

void RaiseTo(std::atomic<uint32_t>& most, uint32_t value) {
  uint32_t seen = most.load(std::memory_order_relaxed);
  while (value > seen && !most.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

ZbThreadPool::ZbThreadPool() : handIn_(std::make_unique<ZbThreadPoolHandIn>()) {
  zeroQueue_ = &queues_[0];
  setRemoveThreadOnQuit(false);
}

ZbThreadPool::ZbThreadPool(ZbTPThreadCallback onStart, ZbTPThreadCallback onExit, void* callbackArg)
    : handIn_(std::make_unique<ZbThreadPoolHandIn>()),
      onStart_(onStart),
      onExit_(onExit),
      callbackArg_(callbackArg) {
  zeroQueue_ = &queues_[0];
  setRemoveThreadOnQuit(false);
}

uint64_t ZbThreadPool::getTickCount() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

double ZbThreadPool::TicksToSeconds(uint64_t ticks) { return static_cast<double>(ticks) / 1e9; }

// --- Locks and metrics ---------------------------------------------------------------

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

void ZbThreadPool::updateMetric(const std::string& series, long value) {
  // A pool used before its initialisation has no series yet.
  if (!metricsOn_.load(std::memory_order_acquire)) return;
  ZbMetricsCollector::Update(kModule, name_, series, value);
}

// Every change of the counts is followed by a call here, by the thread that
// made it or by one that will make the next change (a worker that finds the
// job or goes to sleep). A caller that finds another thread publishing
// leaves it to that thread, which goes round again when it sees the mark.
void ZbThreadPool::publishMetrics() {
  if (!metricsOn_.load(std::memory_order_acquire)) return;
  metricsDirty_.store(true);
  while (!metricsBusy_.load(std::memory_order_relaxed) && !metricsBusy_.exchange(true)) {
    metricsDirty_.exchange(false);
    if (metricsOn_.load()) publishMetricsOnce();
    metricsBusy_.store(false);
    if (!metricsDirty_.load()) break;
  }
}

void ZbThreadPool::publishMetricsNow() {
  if (!metricsOn_.load(std::memory_order_acquire)) return;
  while (metricsBusy_.exchange(true)) std::this_thread::yield();
  metricsDirty_.store(false);
  if (metricsOn_.load()) publishMetricsOnce();
  metricsBusy_.store(false);
}

void ZbThreadPool::publishMetricsOnce() {
  if (!ZbMetricsCollector::IsEnabled()) return;
  const uint32_t now[] = {threadCount_.load(), busyCount_.load(),  readyCount_.load(),
                          queuedTotal_.load(), addedTotal_.load(), doneTotal_.load()};
  for (int i = 0; i < 6; ++i) {
    if (now[i] == published_[i]) continue;
    // Snapshots carry the count, the job series what was added since.
    const uint32_t value = i < kDeltaSeries ? now[i] : now[i] - published_[i];
    ZbMetricsCollector::Update(kModule, name_, kSeries[i], static_cast<long>(value));
    published_[i] = now[i];
  }
  lastPublish_.store(getTickCount(), std::memory_order_relaxed);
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
    // A terminate's unwind is no C++ exception (none is current), and
    // swallowed it would end the process.
    if (!std::current_exception()) throw;
  }
}

void ZbThreadPool::setDebugCallback(ZbTPDebugCallback callback) { debugCallback_ = callback; }
void ZbThreadPool::setDebuggingLevel(TPDebugLevel level) { debugLevel_ = level; }
void ZbThreadPool::useAlternateDestructor(bool use) {
  ZbCriticalSectionLock guard(&stateLock_);
  alternateDestructor_ = use;
}

// --- Set-up -----------------------------------------------------------------------

bool ZbThreadPool::initThreadPool(uint32_t timeoutSeconds, uint32_t initial, unsigned int maximum,
                                  unsigned int minimum) {
  return initThreadPool(nullptr, timeoutSeconds, initial, maximum, minimum);
}

bool ZbThreadPool::initThreadPool(const char* name, uint32_t timeoutSeconds, uint32_t initial,
                                  unsigned int maximum, unsigned int minimum) {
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
  metricsOn_.store(true, std::memory_order_release);
  publishMetrics();  // what was handed in before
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

// --- Jobs -------------------------------------------------------------------------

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
  if (serialId < 0) {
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
  bool grow;
  bool quiet = false;
  int stale = 0;
  WakeList wake;
  uint64_t pos = 0;
  const HandIn how = handInWithoutLock(job, &pos, between, betweenArg);
  if (how == HandIn::kDone) {
    const uint32_t threads = threadCount_.load();
    // A full pool cannot grow, and only the text says it would have: the
    // counts the workers write under the lock are then left unread.
    if (threads >= maximum_.load(std::memory_order_relaxed) &&
        debugLevel_.load(std::memory_order_relaxed) < TPDebug) {
      grow = false;
    } else {
      const uint32_t busy = busyCount_.load(std::memory_order_relaxed);
      grow = threads == busy ||
             threads - busy < readyCount_.load(std::memory_order_relaxed) + handIn_->size();
    }
  } else {
    std::lock_guard<WorkLock> guard(workLock_);
    if (how == HandIn::kNotTaken) pos = handInLocked(job);
    // Queued behind every job that claimed its place earlier, so that no
    // later job of an id passes one still in the ring.
    drainHandInThrough(pos);
    const uint32_t threads = threadCount_.load();
    const uint32_t busy = busyCount_.load(std::memory_order_relaxed);
    grow = threads == busy || threads - busy < readyCount_.load(std::memory_order_relaxed);
    // Nobody awake to take the job: the counts may stay as they are now.
    quiet = searching_.load(std::memory_order_relaxed) == 0 &&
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
    if (guard.locked() && threadCount_.load() < maximum_.load()) {
      startFailed = !startAThread();
    } else {
      atMaximum = true;
      maximum = maximum_.load();
    }
  }
  if (quiet || !wake.empty() || publishDue(job.enqueueTime)) {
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

// While jobs flow: true for the one thread that finds the last publication
// a millisecond old, rather than for every worker at once.
bool ZbThreadPool::publishDue(uint64_t now) {
  uint64_t last = lastPublish_.load(std::memory_order_relaxed);
  return now - last >= kPublishEveryNs &&
         lastPublish_.compare_exchange_strong(last, now, std::memory_order_relaxed);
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
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  handIn_->restartAt(last);
}

void ZbThreadPool::putArgsWorkerList(const TP_WorkInfo& job) {
  const int64_t id = job.serialId;
  WorkQueue& queue = id == 0 ? *zeroQueue_ : queueOf(id);
  JobNode* node = nodes_.get();
  node->job = job;
  node->next = nullptr;
  (queue.tail != nullptr ? queue.tail->next : queue.head) = node;
  queue.tail = node;
  ++queue.pending;
  Bump(queuedTotal_);
  Bump(addedTotal_);
  if (id == 0) {
    if (queue.pending == 1) ready_.push_back({0, zeroQueue_});
    Bump(readyCount_);
    Bump(available_);
  } else if (queue.pending == 1 && queue.owner == 0) {
    ready_.push_back({id, &queue});
    Bump(readyCount_);
    Bump(available_);
  }
}

// 1 with the oldest job of the first ready serial id, -1 when that entry had
// no job left (taken out by a fetch), 0 when the ready line is empty. A
// non-zero serial id becomes the owner's. Under the work-list lock.
int ZbThreadPool::getArgsWorkerList(TP_WorkInfo* job, WorkerSlot* owner) {
  drainHandInLocked();
  if (ready_.empty()) return 0;
  const int64_t id = ready_.front().serialId;
  WorkQueue& queue = *ready_.front().queue;
  ready_.pop_front();
  // The next takes read these: start fetching them now.
  if (ready_.size() > 2) __builtin_prefetch(ready_.peek(2).queue);
  if (!ready_.empty()) __builtin_prefetch(ready_.front().queue->head);
  if (queue.pending == 0) {
    Bump(readyCount_, ~0u);
    queue.owner = 0;
    // A non-zero serial id emptied by a fetch leaves no queue behind; the
    // fetch already took serial-id-0 jobs off the available ones.
    if (id != 0) {
      Bump(available_, ~0u);
      dropQueue(queues_.find(id));
    }
    return -1;
  }
  *job = popJob(queue);
  --queue.pending;
  Bump(queuedTotal_, ~0u);
  Bump(readyCount_, ~0u);
  Bump(available_, ~0u);
  Bump(doneTotal_);
  if (id != 0) {
    queue.owner = owner->threadId;
    owner->owned = &queue;
  } else if (!queue.empty()) {
    ready_.push_back({0, zeroQueue_});
  }
  return 1;
}

// Under the work-list lock: the oldest job of a queue that has one, out of
// the list (the caller counts it).
TP_WorkInfo ZbThreadPool::popJob(WorkQueue& queue) {
  JobNode* node = queue.head;
  queue.head = node->next;
  if (queue.head == nullptr) queue.tail = nullptr;
  const TP_WorkInfo job = node->job;
  nodes_.put(node);
  return job;
}

void ZbThreadPool::JobNodes::chain(JobNode* block) {
  for (size_t i = 0; i < kBlock; ++i) block[i].next = i + 1 < kBlock ? &block[i + 1] : free_;
  free_ = block;
}

void ZbThreadPool::JobNodes::grow() {
  blocks_.push_back(std::make_unique<JobNode[]>(kBlock));
  chain(blocks_.back().get());
}

// With no job queued every node is free: a burst's blocks go back.
void ZbThreadPool::JobNodes::trim() {
  if (used_ != 0 || blocks_.size() <= kKeptBlocks) return;
  blocks_.resize(kKeptBlocks);
  free_ = nullptr;
  for (auto& block : blocks_) chain(block.get());
}

// Under the work-list lock: takes a serial id out of the ready line.
void ZbThreadPool::unready(int64_t serialId) { ready_.erase(serialId); }

void ZbThreadPool::ReadyLine::erase(int64_t serialId) {
  size_t i = head_;
  while (i != tail_ && at(i).serialId != serialId) ++i;
  if (i == tail_) return;
  for (; i + 1 != tail_; ++i) entries_[i & (entries_.size() - 1)] = at(i + 1);
  --tail_;
}

void ZbThreadPool::ReadyLine::grow() {
  std::vector<Ready> larger(entries_.size() * 2);
  for (size_t i = head_; i != tail_; ++i) larger[i - head_] = at(i);
  tail_ -= head_;
  head_ = 0;
  entries_.swap(larger);
}

// Under the work-list lock: the serial id of a job that ended goes back to
// the ready line when it has more work.
void ZbThreadPool::resetWorkListQueueUse(WorkerSlot* owner, int64_t serialId) {
  if (serialId == 0) return;
  WorkQueue& queue = *owner->owned;
  owner->owned = nullptr;
  queue.owner = 0;
  if (!queue.empty()) {
    ready_.push_back({serialId, &queue});
    Bump(readyCount_);
    Bump(available_);
  } else {
    dropQueue(queues_.find(serialId));
  }
}

// Serial ids come and go with their jobs: the map nodes of emptied queues
// are kept for the next ids.
ZbThreadPool::WorkQueue& ZbThreadPool::queueOf(int64_t serialId) {
  auto it = queues_.find(serialId);
  if (it != queues_.end()) return it->second;
  if (spareQueues_.empty()) return queues_.emplace(serialId, WorkQueue{}).first->second;
  auto node = std::move(spareQueues_.back());
  spareQueues_.pop_back();
  node.key() = serialId;
  return queues_.insert(std::move(node)).position->second;
}

void ZbThreadPool::dropQueue(Queues::iterator it) {
  if (spareQueues_.size() >= kSpareQueues) {
    queues_.erase(it);
    return;
  }
  spareQueues_.push_back(queues_.extract(it));
  WorkQueue& queue = spareQueues_.back().mapped();
  queue.pending = 0;
  queue.owner = 0;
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

bool ZbThreadPool::fetchQueuedWorkers(int64_t serialId, std::vector<void*>& args,
                                      unsigned int most) {
  args.clear();
  {
    std::lock_guard<WorkLock> guard(workLock_);
    drainHandInAll();
    auto it = queues_.find(serialId);
    if (it == queues_.end()) return false;
    WorkQueue& queue = it->second;
    uint32_t taken = 0;
    while (!queue.empty() && args.size() < most) {
      args.push_back(popJob(queue).arg);
      --queue.pending;
      ++taken;
    }
    statTotal_[serialId == 0 ? 0 : 1].fetch_sub(taken, std::memory_order_relaxed);
    Bump(queuedTotal_, 0u - taken);
    Bump(doneTotal_, taken);
    // The ready line stays true to the queues: an id is in it only while it
    // has a job to take, and at most once (a second entry would let two of
    // its jobs run at once). Serial id 0 counts its jobs.
    if (serialId == 0) {
      Bump(available_, 0u - taken);
      Bump(readyCount_, 0u - taken);
      if (queue.empty()) unready(0);
    } else if (queue.empty() && queue.owner == 0 && taken > 0) {
      unready(serialId);
      Bump(available_, ~0u);
      Bump(readyCount_, ~0u);
      dropQueue(it);
    }
  }
  publishMetrics();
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
  publishMetrics();
  return true;
}

bool ZbThreadPool::CheckAndStartMoreThreads() {
  ZbCriticalSectionLock guard(&stateLock_);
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
        nodes_.trim();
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
  bool decremented = false;
  std::string message;
  bool startOk = true;
  if (onStart_ != nullptr && !RunCaught([&] { onStart_(this, callbackArg_); }, &message)) {
    tpSetLastError(TPInfo, "Got exception from initialization thread: %s", message.c_str());
    startOk = false;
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
    runJob(record, slot, job);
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
  if (onExit_ != nullptr && !RunCaught([&] { onExit_(this, callbackArg_); }, &message)) {
    tpSetLastError(TPInfo, "Got exception from exit thread: %s", message.c_str());
  }
  retireSlot(slot);
  std::vector<ZbThread*> earlier;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    removeThreadFromList(record, &earlier);
    if (!decremented) --threadCount_;
  }
  publishMetrics();
  // Past this point the pool may be gone: only locals are touched. Whoever
  // lets the pool go joins this thread, and this thread joins the earlier ones.
  for (ZbThread* thread : earlier) {
    thread->joinThread();
    delete thread;
  }
}

// The job, terminable; a terminate that ends the worker inside it leaves
// the pool as the worker's own end would, the job's serial id handed back.
void ZbThreadPool::runJob(TP_Info* record, WorkerSlot* slot, const TP_WorkInfo& job) {
  struct Terminated {
    ZbThreadPool* pool;
    TP_Info* record;
    WorkerSlot* slot;
    int64_t serialId;
    bool ran = false;
    ~Terminated() {
      if (!ran) pool->leaveTerminated(record, slot, serialId);
    }
  } terminated{this, record, slot, job.serialId};
  std::string message;
  zb::os::SetThreadTerminable(true);
  const bool ok = RunCaught([&] { job.worker(job.arg); }, &message);
  zb::os::SetThreadTerminable(false);
  terminated.ran = true;
  if (!ok) tpSetLastError(TPInfo, "Got exception from worker function: %s", message.c_str());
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
        std::lock_guard<WorkLock> guard(workLock_);
        drainHandInAll();
        busy = busyCount_.load();
        queued = queuedTotal_.load();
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
    // The pool is still: its series say so now, not when a worker that is
    // still looking for work goes to sleep, or one still publishing older
    // counts is done.
    publishMetricsNow();
  }
  if (setQuitFlags || waitForThreads) {
    setQuitFlagOnAllThreads();
    wakeAllSleepers();
  }
  if (!waitForThreads) return true;
  for (;;) {
    uint32_t count;
    { count = threadCount_.load(); }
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

// A worker in a job ends at the job's next cancellation point; every other
// one (asleep, looking for work, in a job with no such point) ends as at the
// end of the pool. Each is joined before its record goes, so the counts and
// serial ids are the pool's again when this returns. A worker that calls
// this is left running.
void ZbThreadPool::terminateAllThreads() {
  const uint32_t self = ZbThread::getCurrentThreadID();
  std::list<TP_Info*> moved;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if ((*it)->threadId != self) {
        (*it)->quit = true;
        moved.splice(moved.end(), workers_, it);
      }
      it = next;
    }
  }
  // Terminating closes the record's handle: a copy joins.
  std::vector<ZbThread> handles;
  handles.reserve(moved.size());
  for (TP_Info* record : moved) {
    handles.push_back(*record->thread);
    record->thread->terminateThread();
  }
  wakeAllSleepers();
  for (ZbThread& handle : handles) handle.joinThread();
  for (TP_Info* record : moved) {
    delete record->thread;
    delete record;
  }
  joinExited();
  publishMetricsNow();
}

ZbThreadPool::~ZbThreadPool() {
  // No metrics once the pool has left the monitor (which drops its series);
  // a worker still publishing is waited for.
  metricsOn_.store(false);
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
  if (!alternate) waitForAllThreads(false, true, true, -1);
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

void ZbThreadPool::setThreadTimeout(uint32_t seconds) {
  ZbCriticalSectionLock guard(&stateLock_);
  takeRegistryValues_ = false;
  timeout_ = seconds;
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

uint32_t ZbThreadPool::getCurrentThreadCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return threadCount_;
}
uint32_t ZbThreadPool::getCurrentBusyThreadCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return busyCount_;
}
uint32_t ZbThreadPool::getCurrentAvailableThreadCount() {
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
uint32_t ZbThreadPool::getThreadTimeout() {
  ZbCriticalSectionLock guard(&stateLock_);
  return timeout_;
}
int64_t ZbThreadPool::getServiceIdCount() {
  ZbCriticalSectionLock guard(&stateLock_);
  return handIn_->lastNumber();
}
uint32_t ZbThreadPool::getReadyWorksCount() {
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  return readyCount_.load();
}
uint32_t ZbThreadPool::getTotalWorkerListCount() {
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  return queuedTotal_.load();
}
uint32_t ZbThreadPool::getPendingWorkCount(int64_t serialId) {
  std::lock_guard<WorkLock> guard(workLock_);
  drainHandInAll();
  auto it = queues_.find(serialId);
  return it == queues_.end() ? 0 : it->second.pending;
}

// --- Monitor calls ------------------------------------------------------------------

int ZbThreadPool::Monitor() {
  if (name_.empty()) return 0;
  publishMetrics();
  for (int block = 0; block < 2; ++block) {
    TP_Stats copy;
    {
      ZbCriticalSectionLock guard(&statsLock_);
      // Completed jobs first: each was counted in the total before it ran,
      // so the total read after them covers them all.
      copy = retired_[block];
      retired_[block] = TP_Stats{};
      for (WorkerSlot& slot : slots_) {
        copy.completed += slot.completed[block].exchange(0);
        copy.maxParallel = std::max(copy.maxParallel, slot.maxParallel[block].exchange(0));
        copy.workTicks += slot.workTicks[block].exchange(0);
        copy.waitTicks += slot.waitTicks[block].exchange(0);
      }
      copy.total = statTotal_[block].load();
      if (copy.total == 0) continue;
      // The pending jobs carry over.
      statTotal_[block].fetch_sub(copy.completed);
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
      const uint32_t m = hasMax ? max : maximum_.load();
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
    updateMetric(kMaxThreads, maximum_);
  }
  for (const std::string& text : lines) EvDebug().debug("%s", text.c_str());
  if (!ok) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  return 0;
}
