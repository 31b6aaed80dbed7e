// The one process-wide thread that writes the pools' statistics lines and
// re-reads their registry settings.
//
// The first named pool to initialise creates and starts the monitor, the last
// one to end stops and deletes it. Each tick (the greatest common divisor of
// "Base"/"ThreadPoolMonitorIntervalSeconds", default 600, and
// "Base"/"ThreadPoolRefreshIntervalSeconds", default 60; 0 in the store means
// the default) the monitor, holding its lock for the whole tick, asks every
// registered pool whose period has come for its statistics line, then for a
// registry refresh.
//
// Lock order: the creation lock, the monitor's lock, a pool's locks, the
// metrics lock. The monitor thread never takes the creation lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthread.h"

class ZbThreadPool;
class ZbThreadPool2;

class ZbThreadPoolMonitor {
 public:
  static constexpr uint32_t kDefaultMonitorSeconds = 600;
  static constexpr uint32_t kDefaultRefreshSeconds = 60;

  ZbThreadPoolMonitor() = default;
  ~ZbThreadPoolMonitor();
  ZbThreadPoolMonitor(const ZbThreadPoolMonitor&) = delete;
  ZbThreadPoolMonitor& operator=(const ZbThreadPoolMonitor&) = delete;

  // Reads the intervals and starts the thread: 0, or -1 when it cannot start.
  int Start();
  // Stops the thread and waits for it (a running tick completes first).
  int Stop();
  int run();

  uint32_t monitorInterval() const { return monitorInterval_; }
  uint32_t refreshInterval() const { return refreshInterval_; }

  // The schedule: tick = gcd(I, R) seconds; at elapsed E the statistics are
  // due when E is a multiple of I, the refresh when E is a multiple of R; E
  // restarts after the cycle lcm(I, R). I and R are at least 1.
  struct Schedule {
    uint64_t tick;
    uint64_t cycle;
  };
  static Schedule MakeSchedule(uint32_t monitorSeconds, uint32_t refreshSeconds);

  // Runs one tick's work for elapsed `elapsed` (lock held throughout).
  void runTick(uint64_t elapsed);

 private:
  friend int registerThreadPool(ZbThreadPoolMonitor*, ZbThreadPool*);
  friend int unregisterThreadPool(ZbThreadPoolMonitor*, ZbThreadPool*);
  friend int registerThreadPool2(ZbThreadPoolMonitor*, ZbThreadPool2*);
  friend int unregisterThreadPool2(ZbThreadPoolMonitor*, ZbThreadPool2*);

  ZbCriticalSection lock_;
  std::list<ZbThreadPool*> pools_;
  std::list<ZbThreadPool2*> pools2_;
  ZbThread thread_;
  std::atomic<bool> stop_{false};
  ZbEvent wake_{true};
  uint32_t monitorInterval_ = kDefaultMonitorSeconds;
  uint32_t refreshInterval_ = kDefaultRefreshSeconds;
};

// The process-wide monitor, started on first use; null when it cannot start.
ZbThreadPoolMonitor* acquireThreadPoolMonitor();
// Drops one use; the last one stops and deletes the monitor.
int releaseThreadPoolMonitor(ZbThreadPoolMonitor* monitor);
int registerThreadPool(ZbThreadPoolMonitor* monitor, ZbThreadPool* pool);
int registerThreadPool2(ZbThreadPoolMonitor* monitor, ZbThreadPool2* pool);
// Also removes the pool's metrics instance.
int unregisterThreadPool(ZbThreadPoolMonitor* monitor, ZbThreadPool* pool);
int unregisterThreadPool2(ZbThreadPoolMonitor* monitor, ZbThreadPool2* pool);

// "1.50 KB": two decimals, a blank and the unit (B to PB).
std::string FormatBytes(uint64_t bytes);
// "1.50 ms": two decimals, a blank and the unit (s, ms, us, ns).
std::string FormatTime(double seconds);
