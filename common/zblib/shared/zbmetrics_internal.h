// The process-wide state of the performance metrics, shared by the value
// operations (zbmetrics.cc) and the dumps (zbmetrics_dump.cc).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthread.h"

namespace zbmetrics_internal {

// std::string compares through memcmp: bytes as unsigned values, the order
// the dump lines promise.
using Registry = std::map<std::pair<std::string, std::string>, ZbMetrics*>;

// The switch, outside State so that the value operations test it without
// reaching the state first.
extern std::atomic<bool> g_enabled;

struct State {
  State() = default;
  // Stops and joins the dump thread first, then frees every instance.
  ~State();

  ZbCriticalSection lock;
  Registry registry;
  std::atomic<bool>& enabled = g_enabled;
  std::string context;
  EvDebugFileInstance logInstance;
  std::atomic<bool> defaultsPending{true};

  // The dump thread.
  bool initialised = false;
  bool threadStarted = false;
  std::atomic<bool> running{false};
  ZbEvent stopEvent{false};
  ZbThread dumpThread;
  uint32_t threadForkGeneration = 0;
  // The store's period for this process, or 0 for the default: read by the
  // starter, since the thread may start after the caller's focus is gone.
  uint32_t storedPeriodMs = 0;
};

State& GetState();

// The handle every line of the metrics goes through; applies the log's size
// and retention defaults once per process.
EvDebug MetricsLog();

// Drops the map's reference to an observation that leaves it; thread caches
// that still name it see it detached and let it go.
void Retire(ZbStat* stat);
void Release(ZbStat* stat);

// Releases the observations of `metrics` and empties its map.
void FreeObservations(ZbMetrics* metrics, EvDebug* log, const char* lineFormat,
                      const std::pair<std::string, std::string>& key);

// Whether a dump of this kind writes an observation of `log`.
inline bool Writes(bool periodic, ZbStatLogType log) {
  return periodic ? log != LogOnDemand : log != LogOnThread;
}

// Appends the dump lines of one instance to `lines`. The lock is held.
void BuildLines(bool periodic, const std::string& module, const std::string& instance,
                ZbMetrics::Observations& observations, std::vector<std::string>* lines);

// Seconds since 1970, through the replaceable clock.
int32_t Now32();

}  // namespace zbmetrics_internal
