// ZbThreadPool's reports: the metrics series, the diagnostic texts, the
// statistics line and the registry settings the monitor re-reads.
// Guarantees that the series are published one thread at a time with the
// counts as they are then, and exact once the pool is still. Touches the
// counts (read only), the per-worker statistics under the statistics lock,
// and the limits under the state lock.

#include <cxxabi.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbthreadpool.h"
#include "shared/zblib/zbthreadpoolmonitor.h"
#include "zbthreadpool_limits.h"

namespace {

const std::string kModule = "ThreadPool";
// The series kept from the pool's counts, in the order of `published_`.
const std::string kSeries[] = {"WorkerThreads", "BusyThreads", "ReadyTask",
                               "TaskList",      "TaskAdded",   "TaskDone"};
const std::string kMaxThreads = "MaxThreads";
constexpr int kDeltaSeries = 4;  // from here on the series count jobs
// While jobs flow, the metrics follow at least this often; a pool that goes
// quiet publishes at once.
constexpr uint64_t kPublishEveryNs = 1'000'000;

}  // namespace

// The series of a named or unnamed pool, then what was handed in before.
void ZbThreadPool::startMetrics() {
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
  publishMetrics();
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
// The publisher holds off terminates: ended with the mark set (a metrics
// line is a write), it would keep every later publisher and the end of the
// pool waiting for ever.
void ZbThreadPool::publishMetrics() {
  if (!metricsOn_.load(std::memory_order_acquire)) return;
  metricsDirty_.store(true);
  if (metricsBusy_.load(std::memory_order_relaxed)) return;
  const zb::os::CancelGuard noTerminate;
  while (!metricsBusy_.load(std::memory_order_relaxed) && !metricsBusy_.exchange(true)) {
    metricsDirty_.exchange(false);
    if (metricsOn_.load()) publishMetricsOnce();
    metricsBusy_.store(false);
    if (!metricsDirty_.load()) break;
  }
}

void ZbThreadPool::publishMetricsNow() {
  if (!metricsOn_.load(std::memory_order_acquire)) return;
  const zb::os::CancelGuard noTerminate;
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
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
  }
}

// While jobs flow: true for the one thread that finds the last publication
// a millisecond old, rather than for every worker at once.
bool ZbThreadPool::publishDue(uint64_t now) {
  uint64_t last = lastPublish_.load(std::memory_order_relaxed);
  return now - last >= kPublishEveryNs &&
         lastPublish_.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

int ZbThreadPool::Monitor() {
  if (name_.empty() || forkedOff()) return 0;
  const zb::os::CancelGuard noTerminate;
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
  if (forkedOff()) return 0;
  const zb::os::CancelGuard noTerminate;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    if (name_.empty() || !takeRegistryValues_) return 0;
  }
  const zbthreadpool::StoredLimits stored = zbthreadpool::ReadStoredLimits(name_);
  std::vector<std::string> lines;
  bool ok = true;
  {
    ZbCriticalSectionLock guard(&stateLock_);
    if (!takeRegistryValues_) return 0;
    zbthreadpool::ApplyStoredLimits(name_, stored, minimum_, maximum_, timeout_, lines);
    ok = CheckAndStartMoreThreads();
    updateMetric(kMaxThreads, maximum_);
  }
  zbthreadpool::LogLimitChanges(lines);
  if (!ok) tpSetLastError(TPCritical, "DoWork() - Failed to start a Thread");
  return 0;
}
