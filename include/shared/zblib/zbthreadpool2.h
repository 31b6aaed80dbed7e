// ZbThreadPool2: the simple pool. One first-in, first-out queue of jobs run
// by detached workers, started on demand up to the maximum; an idle worker
// ends after the time-out while the pool is above its minimum.
//
//   ZbThreadPool2 pool;
//   pool.initThreadPool("Scan", 30, 0, 4, 1);   // time-out s, initial, max, min
//   pool.doWork(&scanOne, folder);
//   pool.wait();                                // queue empty and nobody busy
//
// One monitor guards all state; no lock is held while a job or a callback
// runs. A named pool registers with the process-wide ZbThreadPoolMonitor for
// its statistics line and the "Zbd"/<name>_MinThreads, _MaxThreads and
// _Timeout settings, which apply until setMaxCount takes the limits over.
// Time-outs are waited in full (64-bit milliseconds); a time-out of 0 never
// makes a worker spin. A second initThreadPool is refused. The destructor
// lets running jobs finish, drops queued ones and returns once every worker
// has left. A worker that cannot be started throws std::system_error.
//
// Once the destructor has begun no worker starts and doWork throws
// std::system_error (operation_not_permitted), so that a caller never hands
// in a job that is dropped; the destructor waits for doWork calls under way.
// Destroying the pool from one of its own jobs or callbacks (an owner kept
// alive by its jobs, its last reference dropped in one) detaches it from
// that worker: an error line, hand-ins refused, the other workers ended and
// joined, the queue dropped, and the calling worker ends once the job or
// callback returns, touching nothing of the pool (its exit callback is not
// called). The
// members hold off terminates (platform/os/cancel_guard.h) where they may
// reach a cancellation point with the pool's state half changed; wait()
// stays open to one. A forked child's copy is inert: its workers are
// the parent's and its monitor may be held by them, so it takes no lock;
// doWork throws std::system_error (operation_not_permitted), initThreadPool
// and the setters refuse, wait returns at once, the thread counts read 0 and
// the limits what the copy holds, and the destructor returns at once, leaving
// the parent's records alone. A pool made in the child works as any.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthreadpool_width.h"

class ZbThreadPoolMonitor;
class ZbThreadPool2;

using ZbTP2Function = void (*)(void* arg);
using ZbTP2ThreadCallback = void (*)(ZbThreadPool2* pool, void* arg);

class ZbThreadPool2 {
 public:
  ZbThreadPool2() = default;
  ZbThreadPool2(ZbTP2ThreadCallback onStart, ZbTP2ThreadCallback onExit, void* callbackArg)
      : onStart_(onStart), onExit_(onExit), callbackArg_(callbackArg) {}
  ~ZbThreadPool2();
  ZbThreadPool2(const ZbThreadPool2&) = delete;
  ZbThreadPool2& operator=(const ZbThreadPool2&) = delete;

  // False for maximum < minimum or a second call. A null name is "N/A".
  bool initThreadPool(const char* name, uint32_t timeoutSeconds, uint32_t initial,
                      unsigned int maximum, unsigned int minimum);
  template <typename T, typename U>
  requires(ZbTPWiderThan32<T> || ZbTPWiderThan32<U>) bool initThreadPool(const char*, T, U,
                                                                         unsigned int,
                                                                         unsigned int) = delete;
  void doWork(ZbTP2Function function, void* arg);
  // Until the queue is empty and no job runs; jobs handed in meanwhile count.
  bool wait();

  // Only setMaxCount ends the registry's say over the limits.
  bool setMaxCount(unsigned int n);
  bool setMinCount(unsigned int n);
  void setThreadTimeout(uint32_t seconds);
  template <ZbTPWiderThan32 T>
  void setThreadTimeout(T) = delete;
  bool increaseMaxCount(int d);
  bool decreaseMaxCount(int d) { return increaseMaxCount(-d); }
  void setRemoveThreadOnQuit(bool) {}

  uint32_t getCurrentThreadCount();
  uint32_t getCurrentBusyThreadCount();
  uint32_t getCurrentAvailableThreadCount();
  unsigned int getMaxCount();
  unsigned int getMinCount();
  uint32_t getThreadTimeout();
  const std::string& getName() const { return name_; }

  // Called by the monitor thread; RefreshParameters also by initThreadPool.
  int Monitor();
  int RefreshParameters();

 private:
  struct Job {
    ZbTP2Function function;
    uint64_t enqueueTime;  // steady ticks (ns)
    void* arg;
  };
  struct Thread {
    bool quit = false;
  };

  bool CheckAndStartMoreThreads();
  bool startAThread();
  void th_defaultWorkerObj(Thread* record);
  void setQuitFlagOnAllThreads();
  // Wakes a worker for a new job; everybody when wait() or the destructor
  // also sleeps on the monitor, so the wake-up cannot go to them instead.
  void wakeForWork();
  // True in a process forked after the pool was made.
  bool forkedOff() const;
  static uint32_t CurrentForkGeneration();

  std::list<Thread*> workers_;
  std::deque<Job> queue_;
  ZbMonitor monitor_;
  uint32_t timeout_ = 0;
  uint32_t maximum_ = 0;
  uint32_t minimum_ = 0;
  uint32_t threadCount_ = 0;
  uint32_t busyCount_ = 0;
  uint32_t waitingForIdle_ = 0;  // callers in wait()
  bool destructorWaiting_ = false;
  // Set when the destructor begins: no worker starts and doWork refuses
  // from then on.
  bool closing_ = false;
  // doWork calls under way, which the destructor waits for.
  std::atomic<uint32_t> callers_{0};
  bool initialised_ = false;
  uint32_t maxParallel_ = 0;
  uint32_t total_ = 0;
  uint32_t completed_ = 0;
  uint64_t workTicks_ = 0;
  uint64_t waitTicks_ = 0;
  std::string name_;
  ZbThreadPoolMonitor* poolMonitor_ = nullptr;
  bool takeRegistryValues_ = true;
  ZbTP2ThreadCallback onStart_ = nullptr;
  ZbTP2ThreadCallback onExit_ = nullptr;
  void* callbackArg_ = nullptr;
  uint32_t forkGeneration_ = CurrentForkGeneration();
};
