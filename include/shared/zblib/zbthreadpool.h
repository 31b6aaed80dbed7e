// ZbThreadPool: a self-tuning worker pool whose jobs carry a serial id.
//
// Jobs that share a non-zero serial id run one after another in hand-in
// order, each on whichever worker is free; jobs of serial id 0 run side by
// side. Between serial ids the pool is fair: a serial id goes to the back of
// the ready line each time one of its jobs is taken (serial id 0) or has
// ended (any other).
//
//   ZbThreadPool pool;
//   pool.initThreadPool("Copy", 60, 0, 8, 1);   // time-out s, initial, max, min
//   pool.doWork(42, &copyOne, item, nullptr);   // in order with every 42
//
// Workers start on demand up to the maximum; an idle worker ends after the
// time-out while the pool is above its minimum, a worker that finished a job
// ends while the pool is above its maximum. A named pool registers with the
// process-wide ZbThreadPoolMonitor (zbthreadpoolmonitor.h), which writes its
// statistics lines and re-reads "Zbd"/<name>_MinThreads, _MaxThreads and
// _Timeout until a setter takes the limits over. The pool keeps its load in
// the performance metrics (module "ThreadPool", the pool's name as instance).
//
// Locks: state, then work lists, then statistics, then the metrics lock. No
// pool lock is held while a job, a callback or a sleep runs. An idle worker
// looks for work for 50 us before it sleeps; a job is handed straight to a
// sleeping worker only when no awake one is looking. The statistics and the
// metrics series are exact once the pool is still (the series follow within
// a millisecond while jobs flow). A time-out of 0xFFFFFFFF waits without
// limit; other time-outs are waited in full (64-bit milliseconds), and a
// time-out of 0 never makes a worker spin beyond its search. A pool
// destroyed from one of its own jobs or callbacks (an owner kept alive by
// its jobs, its last reference dropped in one) detaches from that worker: an
// error line, hand-ins refused, the other workers ended and joined whichever
// destructor is chosen, the queue dropped, and the calling worker ends once
// the job or callback returns, touching nothing of the pool (its exit
// callback is not called).
//
// What holds a pool still: `doWork` claims a place for its job and then
// writes the job, without a lock; until the write, later jobs wait behind it
// and the queries (counts, fetches, waitForAllThreads) wait for it. So
// `doWork` is not for signal handlers (one that interrupts a `doWork` of its
// own thread waits for ever), and a submitting thread suspended
// (`suspendThread`) between the two stalls the pool until it resumes.
//
// Ending: once the destructor has begun, doWork refuses (0, an error line
// and a level-2 text), so that a caller never holds a job number for a job
// that is dropped; the destructor waits for hand-ins already under way (the
// jobs they queued are dropped with the others). While a terminate runs no
// worker starts: a job that hands work in or raises the maximum meanwhile
// gets what a pool at its maximum gives, and once the terminate is done
// workers start for the work still queued, up to the maximum. One terminate
// runs at a time: a worker of the pool that calls it while another runs
// returns at once (it is being ended); any other caller waits for the first,
// then runs its own.
//
// Terminates and the pool's own members: a member called from a job runs
// with terminates held off wherever it holds a lock, a count or the metrics
// (platform/os/cancel_guard.h); a terminate requested meanwhile ends the job
// once the member has returned. The waits (waitForAllThreads' sleeps) stay
// open to it, as they hold nothing.
//
// fork(): a forked child's copy of a pool is inert. Its workers are the
// parent's and do not exist in the child, and its locks may be held by them,
// so the copy takes no lock: doWork refuses (0, an error line and a level-2
// text), initThreadPool, the fetches and the setters refuse, the waits and
// terminateAllThreads return at once, the thread counts read 0 and the other
// queries the values the copy holds (useAlternateDestructor sets the copy's
// flag), and the destructor returns at once, leaving the parent's records
// alone. A pool made in the child works as any.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthread.h"
#include "shared/zblib/zbthreadpool_width.h"

class ZbThreadPool;
class ZbThreadPoolHandIn;
class ZbThreadPoolMonitor;

using ZbTPWorkerFunction = unsigned int (*)(void* arg);
using ZbTPCompletionFunction = unsigned int (*)(unsigned int, unsigned int, void* arg);
using ZbTPThreadCallback = void (*)(ZbThreadPool* pool, void* arg);
using ZbTPDebugCallback = void (*)(const char* text);

enum TPDebugLevel : int32_t {
  TPUnknown = 1,
  TPCritical = 2,
  TPWrongArg = 3,
  TPInfo = 4,
  TPDebug = 5,
};

struct TP_WorkInfo {
  ZbTPWorkerFunction worker = nullptr;
  uint64_t enqueueTime = 0;                     // steady ticks (ns)
  ZbTPCompletionFunction completion = nullptr;  // kept, never called
  void* arg = nullptr;
  uint32_t jobNumber = 0;
  int64_t serialId = 0;
};

struct TP_Info {
  std::atomic<uint32_t> currentJobNumber{0};
  uint32_t threadId = 0;
  std::atomic<TP_WorkInfo*> currentJob{nullptr};
  ZbThread* thread = nullptr;
  std::atomic<bool> quit{false};
  // Who frees a record a terminate took out of the pool's list: the
  // terminate, or (handed off) its worker once it leaves (see
  // terminateAllThreads).
  std::atomic<uint32_t> handOff{0};
};

struct TP_Stats {
  uint32_t total = 0;
  uint32_t completed = 0;
  uint32_t maxParallel = 0;
  uint64_t workTicks = 0;
  uint64_t waitTicks = 0;
};

class ZbThreadPool {
 public:
  static constexpr uint32_t kNoTimeout = 0xFFFFFFFF;

  ZbThreadPool();
  ZbThreadPool(ZbTPThreadCallback onStart, ZbTPThreadCallback onExit, void* callbackArg);
  ~ZbThreadPool();
  ZbThreadPool(const ZbThreadPool&) = delete;
  ZbThreadPool& operator=(const ZbThreadPool&) = delete;

  // Once per pool; false for a second call or maximum < minimum. A null name
  // is "N/A".
  bool initThreadPool(const char* name, uint32_t timeoutSeconds, uint32_t initial,
                      unsigned int maximum, unsigned int minimum);
  bool initThreadPool(uint32_t timeoutSeconds, uint32_t initial, unsigned int maximum,
                      unsigned int minimum);
  template <typename T, typename U>
  requires(ZbTPWiderThan32<T> || ZbTPWiderThan32<U>) bool initThreadPool(const char*, T, U,
                                                                         unsigned int,
                                                                         unsigned int) = delete;
  template <typename T, typename U>
  requires(ZbTPWiderThan32<T> || ZbTPWiderThan32<U>) bool initThreadPool(T, U, unsigned int,
                                                                         unsigned int) = delete;
  void useAlternateDestructor(bool use);
  void setRemoveThreadOnQuit(bool) {}
  void setDebugCallback(ZbTPDebugCallback callback);
  void setDebuggingLevel(TPDebugLevel level);

  // The job's number; 0 for a negative serial id, which is refused with an
  // error line and a level-2 text.
  uint32_t doWork(int64_t serialId, ZbTPWorkerFunction worker, void* arg,
                  ZbTPCompletionFunction completion);
  uint32_t doWork(ZbTPWorkerFunction worker, void* arg);
  // Take waiting jobs of one serial id out; their functions never run.
  bool fetchQueuedWorkers(int64_t serialId, std::vector<void*>& args, unsigned int most);
  bool forceDiscardQueuedWorkers(int64_t serialId, std::vector<void*>& args);
  // Polls every 100 ms; limit in seconds, -1 without limit.
  bool waitForAllThreads(bool waitForWork, bool setQuitFlags, bool waitForThreads, int limit);
  // Ends every worker but the calling one: a job ends at its next
  // cancellation point (a sleep, a wait, blocking I/O; see
  // platform/os/thread.h) with its serial id free again, a job without one
  // runs to its end. Returns once they have gone, or after half a second at
  // most: a worker still running then (inside a library call that holds
  // terminates off, or a job without a cancellation point) is handed off. It
  // stays counted, its serial id held, until it leaves the call or job; it
  // ends there and frees its own record, and the destructor waits for it.
  // Queued jobs stay and start new workers.
  void terminateAllThreads();

  // Each clears the take-registry-values flag, even when refused.
  bool setMaxCount(unsigned int n);
  bool setMinCount(unsigned int n);
  void setThreadTimeout(uint32_t seconds);
  template <ZbTPWiderThan32 T>
  void setThreadTimeout(T) = delete;
  bool increaseMaxCount(int d);
  bool decreaseMaxCount(int d) { return increaseMaxCount(-d); }

  uint32_t getCurrentThreadCount();
  uint32_t getCurrentBusyThreadCount();
  uint32_t getCurrentAvailableThreadCount();
  unsigned int getMaxCount();
  unsigned int getMinCount();
  uint32_t getThreadTimeout();
  int64_t getServiceIdCount();
  uint32_t getReadyWorksCount();
  uint32_t getTotalWorkerListCount();
  uint32_t getPendingWorkCount(int64_t serialId);
  const std::string& getName() const { return name_; }
  // Makes `last` the number of the last job handed in (the counter wraps
  // from 0xFFFFFFFF to 1). Only while nobody hands in.
  void setJobCounterForTesting(uint32_t last);
  // Hands a job in through the ring without the lock, as while a worker is
  // awake, calling `between(betweenArg)` after claiming its place and before
  // writing it: a test stands in for a submitter preempted there.
  uint32_t doWorkStalledForTesting(int64_t serialId, ZbTPWorkerFunction worker, void* arg,
                                   void (*between)(void*), void* betweenArg);
  // Calls `hook(arg, false)` before each wake-up writes a sleeper's wake
  // word and `hook(arg, true)` after, before the sleeper is woken: a test
  // stands in for a waker preempted there. Null for none; only while
  // nobody hands in.
  using WakeHook = void (*)(void* arg, bool stored);
  void setWakeHookForTesting(WakeHook hook, void* arg);
  // Calls `hook(arg, serialId)` on a worker back from a job of `serialId`
  // before it asks for the lock: a test stands in for a worker preempted
  // there. Null for none; only while nobody hands in.
  using ReturnHook = void (*)(void* arg, int64_t serialId);
  void setReturnHookForTesting(ReturnHook hook, void* arg);

  // Called by the monitor thread: the statistics line and the registry
  // settings. RefreshParameters also runs once in initThreadPool.
  int Monitor();
  int RefreshParameters();
  static double TicksToSeconds(uint64_t ticks);
  static uint64_t getTickCount();

 private:
  // A queued job: one line, from a pool of nodes, so that queuing and taking
  // a job allocate nothing and touch one line of it.
  struct alignas(64) JobNode {
    TP_WorkInfo job;
    JobNode* next;
  };
  // Nodes come in blocks, each node untouched until it is first taken, and
  // go back to a free list. The blocks outlive a burst (the next one finds
  // them ready): all but the first few are given back only once no job is
  // queued and none of those was needed for a second (see trim).
  class JobNodes {
   public:
    JobNode* get() {
      JobNode* node;
      if (!free_.empty()) {
        node = free_.back();
        free_.pop_back();
      } else {
        if (fresh_ == freshEnd_) grow();
        node = new (fresh_++) JobNode;
      }
      if (++used_ > peak_) peak_ = used_;
      return node;
    }
    void put(JobNode* node) {
      free_.push_back(node);
      --used_;
    }
    // `now` in steady ticks (getTickCount).
    void trim(uint64_t now);

   private:
    static constexpr size_t kBlock = 256;
    static constexpr size_t kKeptBlocks = 4;
    static constexpr uint64_t kKeepNs = 1'000'000'000;
    // Storage for a node, left unwritten when allocated.
    struct alignas(JobNode) Raw {
      unsigned char bytes[sizeof(JobNode)];
    };
    void grow();
    std::vector<std::unique_ptr<Raw[]>> blocks_;
    size_t nextBlock_ = 0;  // the first block not yet handed out from
    Raw* fresh_ = nullptr;  // never-taken nodes of the current block
    Raw* freshEnd_ = nullptr;
    // Free nodes, the latest freed last. Kept apart from the nodes: a taker
    // reads the next free one without waiting for a node's line, last
    // written by the worker that took its job on another processor.
    std::vector<JobNode*> free_;
    size_t used_ = 0;
    size_t peak_ = 0;           // the most nodes in use since trim last looked
    uint64_t lastSurplus_ = 0;  // when trim last saw more than the kept blocks used
  };
  struct WorkQueue {
    JobNode* head = nullptr;  // the oldest job
    JobNode* tail = nullptr;
    uint32_t pending = 0;  // the jobs in the list
    uint32_t owner = 0;
    bool empty() const { return head == nullptr; }
  };
  enum ReturnState : uint32_t { kIdle, kAsked, kGotJob, kNoJob };
  struct StartBlock {
    ZbThreadPool* pool;
    TP_Info* record;
  };
  // The work-list lock: held for a few queue operations at a time, so a
  // waiter spins briefly before it sleeps. Not re-entrant.
  class WorkLock {
   public:
    void lock();
    bool try_lock();
    void unlock();

   private:
    // Alone on its line: spinners reading it must not slow the holder.
    alignas(64) std::atomic<uint32_t> state_{0};  // 0 free, 1 held, 2 held with sleepers
  };
  // One worker's wake-up and counters; owned by the pool (an ended worker's
  // slot serves the next one). The worker adds to its counters alone; Monitor
  // takes them out.
  struct WorkerSlot {
    // The generation of the worker's listing as a sleeper, once a waker has
    // taken it off the list; the worker sleeps on this word.
    std::atomic<uint32_t> wake{0};
    uint32_t listGen = 0;  // under the work-list lock
    bool inUse = true;     // under the statistics lock
    // Under the work-list lock: a job handed over while the worker slept.
    bool handed = false;
    TP_WorkInfo job;
    uint32_t busyAtStart = 0;
    // A worker back from a job asks here to give its serial id back and
    // take the next job; whoever holds the work-list lock serves it (see
    // returnAndTake).
    struct alignas(128) Return {
      std::atomic<uint32_t> state{0};  // ReturnState
      uint32_t busy = 0;               // the busy count after a job was taken
      WorkerSlot* next = nullptr;      // the next return asked for
      TP_WorkInfo job;                 // the ended job's serial id; the job taken
    } ret;
    // Beside `ret`, for the holder that serves it.
    uint32_t threadId = 0;
    // Under the work-list lock: the queue of the serial id this worker owns
    // (its job is running); an owned queue stays in the map.
    WorkQueue* owned = nullptr;
    // The worker's own, apart from what lock holders read.
    alignas(64) bool fromHandOver = false;
    std::atomic<uint32_t> completed[2] = {};
    std::atomic<uint32_t> maxParallel[2] = {};
    std::atomic<uint64_t> workTicks[2] = {};
    std::atomic<uint64_t> waitTicks[2] = {};
  };
  // Slots live as long as the pool (a new worker reuses a free one), so a
  // waker may touch a slot after its worker has moved on.
  struct Wake {
    WorkerSlot* slot;
    uint32_t gen;
  };
  using WakeList = std::vector<Wake>;
  // An entry of the ready line: a queue with a job to take. A queue leaves
  // the map only when it is in no entry and no worker owns it.
  struct Ready {
    int64_t serialId;
    WorkQueue* queue;
  };
  // The ready line: a circular array that doubles when full, so that the
  // per-job push and pop touch one entry and allocate nothing.
  class ReadyLine {
   public:
    bool empty() const { return head_ == tail_; }
    size_t size() const { return tail_ - head_; }
    const Ready& front() const { return at(head_); }
    // The entry `i` places behind the front.
    const Ready& peek(size_t i) const { return at(head_ + i); }
    void pop_front() { ++head_; }
    void push_back(const Ready& r) {
      if (tail_ - head_ == entries_.size()) grow();
      entries_[tail_++ & (entries_.size() - 1)] = r;
    }
    // Takes the first entry of a serial id out, keeping the others' order.
    void erase(int64_t serialId);

   private:
    const Ready& at(size_t i) const { return entries_[i & (entries_.size() - 1)]; }
    void grow();
    std::vector<Ready> entries_ = std::vector<Ready>(64);  // a power of two
    size_t head_ = 0;
    size_t tail_ = 0;
  };
  // Hashed: a job of a non-zero serial id finds its queue three times.
  using Queues = std::unordered_map<int64_t, WorkQueue>;

  void putArgsWorkerList(const TP_WorkInfo& job);
  void drainHandInLocked();
  void drainHandIn();
  bool lastAwake() const;
  enum class HandIn { kDone, kWake, kNotTaken };
  HandIn handInWithoutLock(const TP_WorkInfo& job, uint64_t* pos, void (*between)(void*),
                           void* betweenArg);
  uint32_t handIn(int64_t serialId, ZbTPWorkerFunction worker, void* arg,
                  ZbTPCompletionFunction completion, void (*between)(void*), void* betweenArg);
  uint64_t handInLocked(const TP_WorkInfo& job);
  void drainHandInThrough(uint64_t last);
  void drainHandInAll();
  int getArgsWorkerList(TP_WorkInfo* job, WorkerSlot* owner);
  void resetWorkListQueueUse(WorkerSlot* owner, int64_t serialId);
  void unready(int64_t serialId);
  TP_WorkInfo popJob(WorkQueue& queue);
  WorkQueue& queueOf(int64_t serialId);
  void dropQueue(Queues::iterator it);
  void handOutLocked(WakeList* wake, int* stale);
  bool returnAndTake(WorkerSlot* slot, int64_t serialId, TP_WorkInfo* job, uint32_t* busy,
                     WakeList* wake, int* stale);
  bool returnAndTakeLocked(WorkerSlot* slot, int64_t serialId, TP_WorkInfo* job, uint32_t* busy,
                           int* stale);
  void serveReturnsLocked(int* stale);
  void wakeUp(const WakeList& wake);
  static bool waitForWake(WorkerSlot* slot, uint32_t gen, uint64_t waitMs);
  static bool takeHandOver(WorkerSlot* slot, TP_WorkInfo* job, uint32_t* busy);
  void wakeAllSleepers();
  static uint32_t th_defaultWorker(void* block);
  void th_defaultWorkerObj(TP_Info* record);
  bool findWork(TP_Info* record, WorkerSlot* slot, TP_WorkInfo* job, uint32_t* busy,
                bool* decremented);
  bool sleepForWork(TP_Info* record, WorkerSlot* slot, bool keptAfterTimeout, TP_WorkInfo* job,
                    uint32_t* busy, bool* decremented, bool* timedOutKept);
  // False when the job destroyed the pool: the worker then ends at once.
  bool runJob(TP_Info* record, WorkerSlot* slot, const TP_WorkInfo& job);
  void leaveTerminated(TP_Info* record, WorkerSlot* slot, int64_t serialId);
  // The last step of a worker whose record a terminate or the destructor
  // took out of the list.
  void leaveRecord(TP_Info* record);
  // True when the record was handed off to the calling worker, which has
  // then freed it.
  static bool FreeHandedOff(TP_Info* record);
  void retireSlot(WorkerSlot* slot);
  bool startAThread();
  // Under the state lock: false once the pool ends or a terminate runs.
  bool mayStart() const { return !closing_ && !terminating_; }
  bool CheckAndStartMoreThreads();
  // True in a process forked after the pool was made (see fork() above).
  bool forkedOff() const;
  void leaveInChild();
  // False when the record is no longer in the list.
  bool removeThreadFromList(TP_Info* record, std::vector<ZbThread*>* earlier);
  void joinExited();
  void setQuitFlagOnAllThreads();
  void tpSetLastError(TPDebugLevel level, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static const char* getDebugLevelString(TPDebugLevel level);
  void startMetrics();
  void updateMetric(const std::string& series, long value);
  void publishMetrics();
  bool publishDue(uint64_t now);
  // Publishes the counts as they are now before it returns, after any
  // publisher in progress (which may have read older counts).
  void publishMetricsNow();
  void publishMetricsOnce();

  std::list<TP_Info*> workers_;
  // Threads of workers that have left the list but may still be on their way
  // out of the pool's code; joined by the next worker to leave or the destructor.
  std::vector<ZbThread*> exited_;
  // Under the work-list lock: the queues, the ready line, the sleepers (the
  // most recently idle last) and the awake workers without a job.
  Queues queues_;
  WorkQueue* zeroQueue_ = nullptr;
  // Enough for a submitter's burst over many ids: a queue made and dropped
  // per job costs two allocations and two frees.
  static constexpr size_t kSpareQueues = 1024;
  std::vector<Queues::node_type> spareQueues_;
  JobNodes nodes_;
  ReadyLine ready_;
  std::vector<WorkerSlot*> sleepers_;
  // Read by every hand-in: a line apart from what the lock's holders write
  // at every job, changed only when a worker goes to sleep or wakes.
  alignas(64) std::atomic<uint32_t> sleeperCount_{0};  // sleepers_.size(), read anywhere
  // Set once the destructor has begun: hand-ins are refused from then on.
  std::atomic<bool> ending_{false};
  // Jobs handed in while workers were awake to queue them (see doWork).
  std::unique_ptr<ZbThreadPoolHandIn> handIn_;
  // Changed by workers outside the lock, read by every hand-in: a line of
  // their own, apart from the lock and from the counts written under it.
  alignas(64) std::atomic<uint32_t> searching_{0};
  // Workers between the end of a job and the lock (read anywhere).
  std::atomic<uint32_t> returning_{0};
  WorkLock workLock_;
  ZbCriticalSection stateLock_;
  ZbCriticalSection statsLock_;
  // Written under the state lock (the thread count also under the work-list
  // lock when a worker times out), read anywhere.
  std::atomic<uint32_t> timeout_{0};
  std::atomic<uint32_t> maximum_{0};
  std::atomic<uint32_t> minimum_{0};
  std::atomic<uint32_t> threadCount_{0};
  // Written under the work-list lock, read anywhere. `available_` counts the
  // entries a worker can take: serial-id-0 jobs and the other ready ids.
  alignas(64) std::atomic<uint32_t> queuedTotal_{0};
  std::atomic<uint32_t> readyCount_{0};
  std::atomic<uint32_t> available_{0};
  std::atomic<uint32_t> busyCount_{0};
  std::atomic<uint32_t> addedTotal_{0};
  std::atomic<uint32_t> doneTotal_{0};
  alignas(64) bool initialised_ = false;
  bool alternateDestructor_ = true;
  std::atomic<ZbTPDebugCallback> debugCallback_{nullptr};
  std::atomic<int32_t> debugLevel_{TPUnknown};
  // Statistics: totals per block; the rest per worker (`slots_`) plus what
  // ended workers left (`retired_`), both under the statistics lock.
  // Counted by submitters at every hand-in: a line of their own.
  alignas(64) std::atomic<uint32_t> statTotal_[2] = {};
  // Hand-ins under way, which the destructor waits for; beside the totals
  // the same submitters write.
  std::atomic<uint32_t> handingIn_{0};
  alignas(64) std::list<WorkerSlot> slots_;
  // The returns asked for and not yet served, the latest first; a line of
  // its own.
  alignas(64) std::atomic<WorkerSlot*> returns_{nullptr};
  alignas(64) TP_Stats retired_[2];
  std::string name_;
  ZbThreadPoolMonitor* monitor_ = nullptr;
  bool takeRegistryValues_ = true;
  ZbTPThreadCallback onStart_ = nullptr;
  ZbTPThreadCallback onExit_ = nullptr;
  void* callbackArg_ = nullptr;
  // Metrics: published by one thread at a time, values as they are then.
  std::atomic<bool> metricsOn_{false};
  std::atomic<bool> metricsBusy_{false};
  std::atomic<bool> metricsDirty_{false};
  std::atomic<uint64_t> lastPublish_{0};
  uint32_t published_[6] = {};  // under metricsBusy_
  std::atomic<WakeHook> wakeHook_{nullptr};
  void* wakeHookArg_ = nullptr;
  std::atomic<ReturnHook> returnHook_{nullptr};
  void* returnHookArg_ = nullptr;
  // Under the state lock: the pool ends, or a terminate runs; no worker
  // starts meanwhile.
  bool closing_ = false;
  bool terminating_ = false;
  // Workers a terminate handed off that have not yet left the pool's code;
  // the destructor waits for them.
  std::atomic<uint32_t> handedOff_{0};
  // The fork generation the pool was made in (platform/os/fork.h).
  uint32_t forkGeneration_ = 0;
};
