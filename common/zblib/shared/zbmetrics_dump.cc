// The metrics switch, the dump lines and the dump thread.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/os/fork.h"
#include "shared/zblib/zbmetrics.h"
#include "shared/zblib/zbplatforminfo.h"
#include "zbmetrics_internal.h"

using namespace zbmetrics_internal;

namespace {

// Turns observations into text lines and writes them, on request or from a thread that repeats it.
// Initialize reads the stored settings, decides whether metrics are on and starts the thread,
// which dumps and waits in turn until StopThreadSignal ends it. The dumps build their lines under
// the state's lock and write them after letting it go, so slow log output does not hold up others.
// Reading may also reset a value, so one dump can change what the next one shows.
constexpr uint32_t kDefaultPeriodMs = 60000;

uint32_t metricsLoggingThread(void*) {
  State& s = GetState();
  EvDebug log = MetricsLog();
  log.debugLvl(5, "Context=\"%s\" Starting logging thread.", s.context.c_str());
  // Initialize stores this before it creates the thread, and it is read only once. 0 selects the
  // default.
  uint32_t period = s.storedPeriodMs;
  if (period != 0) {
    log.debugLvl(3, "Setting logging thread Frequency to [%lu] milliseconds.",
                 static_cast<unsigned long>(period));
  } else {
    period = kDefaultPeriodMs;
  }
  // The first dump comes before any wait. The flag is tested after each wait, so a stop writes no
  // last dump.
  while (s.running.load()) {
    ZbMetricsCollector::DumpStatisticsOnThread();
    s.stopEvent.wait(period);
  }
  return 0;
}

void WriteLines(EvDebug& log, const std::vector<std::string>& lines) {
  // The text is an argument and not the format, as names and parameters may hold a percent sign.
  for (const std::string& line : lines) log.debugLvl(0, "%s", line.c_str());
}

}  // namespace

namespace zbmetrics_internal {

void BuildLines(bool periodic, const std::string& module, const std::string& instance,
                ZbMetrics::Observations& observations, std::vector<std::string>* lines) {
  std::string classes[3];  // SnapShot, Delta, Other
  static const char* const kClassPiece[3] = {"\" Type=\"SnapShot\" ", "\" Type=\"Delta\" ",
                                             "\" Type=\"Other\" "};
  char item[1024];
  for (auto& [name, stat] : observations) {
    // Tested before the read, which may reset: an observation this dump leaves out keeps its
    // value.
    if (!Writes(periodic, stat->logType_)) continue;
    const long value = stat->readForDump();
    if (stat->parameters_.empty()) {
      // An item is cut at 1023 characters.
      std::snprintf(item, sizeof item, "%s=\"%ld\"", name.c_str(), value);
    } else {
      std::snprintf(item, sizeof item, "%s=\"%ld\" (%s)", name.c_str(), value,
                    stat->parameters_.c_str());
    }
    const int cls = stat->type_ == StatSnapShot ? 0 : stat->type_ == StatDelta ? 1 : 2;
    classes[cls] += item;
    classes[cls] += ' ';
  }
  const std::string& context = GetState().context;
  for (int cls = 0; cls < 3; ++cls) {
    if (classes[cls].empty()) continue;
    std::string line = "Context=\"" + context;
    if (!module.empty()) line += "\" Module=\"" + module;
    line += "\" Instance=\"" + instance;
    line += kClassPiece[cls];
    line += classes[cls];
    lines->push_back(std::move(line));
  }
}

}  // namespace zbmetrics_internal

void ZbMetricsCollector::Initialize() {
  EvDebug log = MetricsLog();
  ZBPlatformInfo store(0, 0);
  State& s = GetState();
  ZbCriticalSectionLock guard(&s.lock);
  if (!s.initialised) {
    s.context = EvDebug::getProcessName();
    const char* section = "PerformanceMetrics";
    uint32_t value = 0;
    const bool allRead = store.getNumber(section, "Enable_ALL", &value) == 1;
    // A stored 0 means off unless this process has a nonzero Enable_ entry; a missing or nonzero
    // one means on unless its Disable_ entry is nonzero.
    if (allRead && value == 0) {
      s.enabled = false;
      if (store.getNumber(section, ("Enable_" + s.context).c_str(), &value) == 1 && value != 0) {
        s.enabled = true;
        log.debugLvl(5, "Performance Metrics collection is enabled for %s", s.context.c_str());
      }
    } else {
      s.enabled = true;
      if (store.getNumber(section, ("Disable_" + s.context).c_str(), &value) == 1 && value != 0) {
        s.enabled = false;
        log.debugLvl(5, "Performance Metrics collection is explicitly disabled for %s",
                     s.context.c_str());
      }
    }
    s.initialised = true;
    // Comes after the settings and overrides them, as does the next test.
    if (s.context.find("ORACLE") != std::string::npos ||
        s.context.find("db2sysc") != std::string::npos) {
      s.enabled = false;
    }
    if (store.getNumber("FileSystemAgent", "nLaptopAgent", &value) == 1 && value != 0) {
      s.enabled = false;
    }
  }
  if (!s.threadStarted && s.initialised && s.enabled.load()) {
    // Set before the thread exists, which would otherwise find it false and end without a dump.
    s.running.exchange(true);
    s.threadForkGeneration = zb::os::ForkGeneration();
    uint32_t period = 0;
    s.storedPeriodMs =
        store.getNumber("PerformanceMetrics", ("LoggingThreadFrequency_" + s.context).c_str(),
                        &period) == 1
            ? period
            : 0;
    s.dumpThread.createThread(&metricsLoggingThread, nullptr);
    s.threadStarted = true;  // not tried again, also after a failed start
  }
}

void ZbMetrics::DumpStatistics() {
  EvDebug log = MetricsLog();
  State& s = GetState();
  std::vector<std::string> lines;
  {
    ZbCriticalSectionLock guard(&s.lock);
    if (!s.enabled.load()) return;
    BuildLines(false, module_, name_, observations_, &lines);
  }
  WriteLines(log, lines);
}

void ZbMetricsCollector::DumpStatistics(const std::string& module, const std::string& instance) {
  EvDebug log = MetricsLog();
  State& s = GetState();
  std::vector<std::string> lines;
  {
    ZbCriticalSectionLock guard(&s.lock);
    if (!s.enabled.load()) return;
    auto it = s.registry.find({module, instance});
    // Unlike a value operation, a dump does not register a missing instance.
    if (it == s.registry.end()) return;
    BuildLines(false, it->first.first, it->first.second, *it->second->getInstance(), &lines);
  }
  WriteLines(log, lines);
}

void ZbMetricsCollector::DumpStatistics(const std::string& instance) {
  DumpStatistics(std::string(), instance);
}

void ZbMetricsCollector::DumpStatisticsOnThread() {
  EvDebug log = MetricsLog();
  State& s = GetState();
  std::vector<std::string> lines;
  {
    ZbCriticalSectionLock guard(&s.lock);
    for (auto& [key, metrics] : s.registry) {
      BuildLines(true, key.first, key.second, *metrics->getInstance(), &lines);
    }
  }
  WriteLines(log, lines);
}

void ZbMetricsCollector::DumpStaticData(const std::string& module, const std::string& instance,
                                        const std::string& text) {
  if (!IsEnabled()) return;
  MetricsLog().debugLvl(0, "Context=\"%s\" Module=\"%s\" Instance=\"%s\" %s ",
                        GetState().context.c_str(), module.c_str(), instance.c_str(), text.c_str());
}

// The flag goes first, or the woken thread could find it true and wait another period. Nothing is
// joined here, and threadStarted stays set, so Initialize does not start the thread again.
void ZbMetricsCollector::StopThreadSignal() {
  State& s = GetState();
  s.running.store(false);
  s.stopEvent.set();
}
