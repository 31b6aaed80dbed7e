// The process-wide thread-pool monitor and the text helpers of its lines.

#include "shared/zblib/zbthreadpoolmonitor.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "platform/os/cancel_guard.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpool2.h"
#include "zbfork_leftovers.h"

namespace {

// Guards g_users and g_monitor in acquire and release, and stays held while a monitor is started
// or stopped.
ZbCriticalSection g_creationLock;
int32_t g_users = 0;
ZbThreadPoolMonitor* g_monitor = nullptr;

// In a forked child the monitor's thread is the parent's, and its locks may be
// held by the parent's threads: the child's first named pool starts a monitor
// of its own; the parent's is left as it is (pools made before the fork are
// inert in the child and never leave it).
void ForgetMonitorInChild() {
  zbfork::Abandon(g_monitor, nullptr);
  zbfork::Abandon(g_creationLock);
  g_users = 0;
}

uint32_t threadPoolMonitorThreadProc(void* monitor) {
  static_cast<ZbThreadPoolMonitor*>(monitor)->run();
  return 0;
}

uint32_t ReadInterval(ZBPlatformInfo& store, const char* name, uint32_t fallback) {
  uint32_t value = 0;
  // A value of 0 would make the tick arithmetic divide by zero: the default.
  if (store.getNumber("Base", name, &value) != 1 || value == 0) return fallback;
  return value;
}

}  // namespace

ZbThreadPoolMonitor::~ZbThreadPoolMonitor() {
  // The join is a wait: a terminate there would unwind out of a destructor.
  const zb::os::CancelGuard noTerminate;
  // The thread's run() uses this object's members, so it must be joined before they are destroyed.
  if (thread_.threadInProgress()) Stop();
}

// The tick is the greatest common divisor of both intervals and the cycle their least common
// multiple. Intervals of 20 and 30 give a tick of 10 and a cycle of 30 * (20 / 10) = 60. Raising 0
// to 1 keeps the division valid.
ZbThreadPoolMonitor::Schedule ZbThreadPoolMonitor::MakeSchedule(uint32_t monitorSeconds,
                                                                uint32_t refreshSeconds) {
  const uint64_t i = std::max<uint32_t>(monitorSeconds, 1);
  const uint64_t r = std::max<uint32_t>(refreshSeconds, 1);
  const uint64_t g = std::gcd(i, r);
  return {g, r * (i / g)};
}

int ZbThreadPoolMonitor::Start() {
  // A restart after Stop() would otherwise find stop_ still set, and the new thread would leave
  // its loop at once.
  stop_ = false;
  wake_.reset();
  ZBPlatformInfo store(0, 0);
  // Both intervals are set before the thread exists, because run() reads them without a lock.
  monitorInterval_ =
      ReadInterval(store, "ThreadPoolMonitorIntervalSeconds", kDefaultMonitorSeconds);
  refreshInterval_ =
      ReadInterval(store, "ThreadPoolRefreshIntervalSeconds", kDefaultRefreshSeconds);
  EvDebug().DebugLvl("ZbThreadPoolMonitor::Start", 3,
                     "Thread pool monitor interval [%u] seconds, Refresh interval [%u] seconds",
                     monitorInterval_, refreshInterval_);
  return thread_.createThread(&threadPoolMonitorThreadProc, this) != nullptr ? 0 : -1;
}

int ZbThreadPoolMonitor::Stop() {
  // The flag goes first: run() tests stop_ after it wakes, and with the order turned round it
  // could still find it false.
  stop_ = true;
  wake_.set();
  thread_.joinThread();
  return 0;
}

void ZbThreadPoolMonitor::runTick(uint64_t elapsed) {
  const bool stats = elapsed % monitorInterval_ == 0;
  const bool refresh = elapsed % refreshInterval_ == 0;
  // Held over all the pool calls, so an unregister waits until the tick is done with the pool.
  // After it returns, the monitor no longer touches that pool.
  ZbCriticalSectionLock guard(&lock_);
  for (ZbThreadPool* pool : pools_) {
    if (stats) pool->Monitor();
    if (refresh) pool->RefreshParameters();
  }
  for (ZbThreadPool2* pool : pools2_) {
    if (stats) pool->Monitor();
    if (refresh) pool->RefreshParameters();
  }
}

int ZbThreadPoolMonitor::run() {
  const Schedule schedule = MakeSchedule(monitorInterval_, refreshInterval_);
  uint64_t elapsed = 0;
  while (!stop_.load()) {
    // The tick in milliseconds may pass 32 bits: wait it in slices.
    uint64_t left = schedule.tick * 1000;
    bool woken = false;
    while (left > 0 && !woken) {
      const uint32_t slice = static_cast<uint32_t>(std::min<uint64_t>(left, 0x7FFFFFFF));
      woken = wake_.wait(slice);
      left -= slice;
    }
    // Being woken early adds nothing to elapsed; the loop condition then decides whether to end.
    if (woken) continue;
    elapsed += schedule.tick;
    // With intervals of 20 and 30, the ticks at 10 and 50 have nothing due, 20 and 40 take
    // statistics, 30 refreshes and 60 does both.
    if (elapsed % monitorInterval_ != 0 && elapsed % refreshInterval_ != 0) continue;
    runTick(elapsed);
    // Both intervals divide the cycle, so starting again from 0 leaves the remainders as they
    // would have been and keeps elapsed small.
    if (elapsed == schedule.cycle) elapsed = 0;
  }
  return 0;
}

// Gives out the one shared monitor, starting it for the first user. A null result has counted no
// user, so it must not be matched by a release, which would take away another user's count.
ZbThreadPoolMonitor* acquireThreadPoolMonitor() {
  // A static local, so the fork handler is added once, at the first call.
  static const bool forkHandled = zb::os::AddForkHandlers(nullptr, nullptr, &ForgetMonitorInChild);
  (void)forkHandled;
  ZbCriticalSectionLock guard(&g_creationLock);
  if (g_monitor == nullptr) {
    auto* monitor = new ZbThreadPoolMonitor;
    if (monitor->Start() != 0) {
      delete monitor;
      return nullptr;
    }
    g_monitor = monitor;
  }
  ++g_users;
  return g_monitor;
}

// The argument is not used: the count alone decides, and the last release ends the monitor. The
// creation lock is held through the join, so an acquire at that moment waits and then starts a new
// monitor.
int releaseThreadPoolMonitor(ZbThreadPoolMonitor*) {
  ZbCriticalSectionLock guard(&g_creationLock);
  if (g_users > 0 && --g_users == 0 && g_monitor != nullptr) {
    g_monitor->Stop();
    delete g_monitor;
    g_monitor = nullptr;
  }
  return 0;
}

int registerThreadPool(ZbThreadPoolMonitor* monitor, ZbThreadPool* pool) {
  ZbCriticalSectionLock guard(&monitor->lock_);
  // A pool registered twice is kept once, or each tick would call it twice.
  if (std::find(monitor->pools_.begin(), monitor->pools_.end(), pool) == monitor->pools_.end()) {
    monitor->pools_.push_back(pool);
  }
  return 0;
}

int unregisterThreadPool(ZbThreadPoolMonitor* monitor, ZbThreadPool* pool) {
  ZbCriticalSectionLock guard(&monitor->lock_);
  monitor->pools_.remove(pool);
  ZbMetricsCollector::DeRegisterInstance("ThreadPool", pool->getName());
  return 0;
}

int registerThreadPool2(ZbThreadPoolMonitor* monitor, ZbThreadPool2* pool) {
  ZbCriticalSectionLock guard(&monitor->lock_);
  if (std::find(monitor->pools2_.begin(), monitor->pools2_.end(), pool) == monitor->pools2_.end()) {
    monitor->pools2_.push_back(pool);
  }
  return 0;
}

int unregisterThreadPool2(ZbThreadPoolMonitor* monitor, ZbThreadPool2* pool) {
  ZbCriticalSectionLock guard(&monitor->lock_);
  monitor->pools2_.remove(pool);
  return 0;
}

// Divides by 1024 until the value is below it: 1536 becomes "1.50 KB". PB is the last unit, so
// larger values just grow in front of it.
std::string FormatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double x = static_cast<double>(bytes);
  int u = 0;
  while (x >= 1024 && u < 5) {
    x /= 1024;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", x, kUnits[u]);
  return text;
}

std::string FormatTime(double seconds) {
  static const char* const kUnits[] = {"s", "ms", "us", "ns"};
  int u = 0;
  // Zero would stay below 1 at each step and end up as "0.00 ns"; skipping the loop prints "0.00
  // s". A value of 0.0025 takes one step and prints "2.50 ms".
  if (seconds != 0) {
    while (seconds < 1 && u < 3) {
      seconds *= 1000;
      ++u;
    }
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", seconds, kUnits[u]);
  return text;
}
