// Performance metrics: named 32-bit observations per module and instance,
// written as text lines to the process's "PerformanceMetrics" log by one dump
// thread and on request.
//
//   ZbMetricsCollector::Initialize();            // reads the switch, starts the dump thread
//   ZbMetricsCollector::AddObservation("Mod", "inst", "Queued", StatSnapShot,
//                                      LogOnThread, ResetNever, 300);
//   ZbMetricsCollector::Update("Mod", "inst", "Queued", 12);
//
// One process-wide re-entrant lock guards the registry and the observation
// maps. A value operation takes it only the first time a thread names an
// observation: each thread keeps the observations it has used in a small
// cache, holding a reference so that a deregistered observation stays valid
// until the cache lets it go. Values are atomics; a dump reads and resets each
// with one atomic step, so it neither loses nor doubles an observation. The
// value operations do nothing while the switch is off (before Initialize, or
// when the settings turn metrics off); registration and the ZbMetrics members
// that add observations work regardless. An operation on an unregistered (module, instance)
// registers it on the spot. Values are 32-bit two's complement and wrap.
//
// The dump thread is stopped and joined when the library's state goes
// (unload, process exit), before any of that state is destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

enum ZbStatType : int32_t {
  StatDelta = 0,
  StatMin = 1,
  StatMax = 2,
  StatSnapShot = 3,
  StatMaxElapsed = 4,
  StatMinElapsed = 5,
  StatLastElapsed = 6,
};

enum ZbStatLogType : int32_t { LogOnThread = 0, LogOnDemand = 1, LogAlways = 2 };

enum ZbResetType : int32_t { ResetNever = 0, ResetOnDump = 1, ResetOnInterval = 2 };

// One observation. Its value and start time are atomics; the other fields
// are set when it is made and, like the parameters, change under the metrics
// lock only.
class ZbStat {
 public:
  ZbStat(ZbStatType type, const std::string& name);
  ZbStat(const ZbStat&) = delete;
  ZbStat& operator=(const ZbStat&) = delete;

  void increment(int32_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  void set(int32_t value) { value_.store(value, std::memory_order_relaxed); }
  void update(int32_t value);
  void startTime();
  void stopTime();
  int32_t value() const { return value_.load(std::memory_order_relaxed); }
  // Reads the value for a dump, resetting it as its reset type says.
  int32_t readForDump();
  // The value this kind goes back to; false for kinds that are never reset.
  bool resetValue(int32_t* value) const;

  ZbStatType type_;
  std::string name_;
  ZbStatLogType logType_ = LogOnThread;
  ZbResetType resetType_ = ResetOnDump;
  int32_t resetInterval_ = 0;
  int32_t lastResetTime_;
  std::string parameters_;
  std::atomic<int32_t> startTime_;
  // One reference belongs to the map that holds the observation, one to
  // every thread cache entry naming it; the last one frees it.
  std::atomic<int32_t> refs_{1};
  // Set when the observation leaves its map (replaced or deregistered):
  // caches then stop using it.
  std::atomic<bool> detached_{false};
  // On a cache line of its own, so that observers of a busy value share
  // nothing else.
  alignas(64) std::atomic<int32_t> value_;
};

// One instance: module and instance name and observations by name. Copies
// share the observations of their source; the destructor frees none of them.
class ZbMetrics {
 public:
  using Observations = std::map<std::string, ZbStat*>;

  ZbMetrics();
  ZbMetrics(const ZbMetrics& other);
  ZbMetrics& operator=(const ZbMetrics& other);
  ~ZbMetrics() = default;

  void SetName(const std::string& name) { name_ = name; }
  void SetModuleName(const std::string& module) { module_ = module; }
  const std::string& name() const { return name_; }
  const std::string& moduleName() const { return module_; }
  Observations* getInstance() { return &observations_; }

  // Replaces an observation of that name (destroying the old one).
  void AddObservation(const std::string& name, ZbStatType type);
  // The forms below add only when the name is absent.
  void AddObservation(const std::string& name, ZbStatType type, ZbResetType reset,
                      int resetInterval);
  void AddObservation(const std::string& name, ZbStatType type, ZbStatLogType log);
  void AddObservation(const std::string& name, ZbStatType type, ZbStatLogType log,
                      ZbResetType reset, int resetInterval);

  // The observation, or null with a level-3 line. The caller holds the lock.
  ZbStat* FindStat(const std::string& name);

  void Increment(const std::string& name, long amount);
  void IncrementByOne(const std::string& name);
  void DecrementByOne(const std::string& name);
  void Set(const std::string& name, long value);
  void Update(const std::string& name, long value);
  void StartTime(const std::string& name);
  void StopTime(const std::string& name);
  void SetObservationParameters(const std::string& name, const std::string& parameters);
  // `out` is left as it was when the observation is absent.
  void getValue(const std::string& name, long& out);

  void DumpStatistics();
  // Empties and unregisters the registered instance of this object's names
  // without writing lines; the registered object itself is not destroyed.
  void DeRegisterInstance();

 private:
  void addIfAbsent(const std::string& name, ZbStatType type, ZbStatLogType log, ZbResetType reset,
                   int resetInterval);

  Observations observations_;
  std::string name_;
  std::string module_;
  // Names this object's map in the thread caches; a copy or an assignment
  // gets a new one, since its map may differ from then on.
  uint64_t serial_;
};

class ZbMetricsCollector {
 public:
  ZbMetricsCollector() = delete;

  static void Initialize();

  static ZbMetrics* RegisterInstance(const std::string& module, const std::string& instance);
  static ZbMetrics* RegisterInstance(const std::string& instance);
  static void RegisterInstanceOnly(const std::string& module, const std::string& instance);
  static void RegisterInstanceOnly(const std::string& instance);

  static void AddObservation(const std::string& module, const std::string& instance,
                             const std::string& name, ZbStatType type);
  static void AddObservation(const std::string& module, const std::string& instance,
                             const std::string& name, ZbStatType type, ZbResetType reset,
                             int resetInterval);
  static void AddObservation(const std::string& module, const std::string& instance,
                             const std::string& name, ZbStatType type, ZbStatLogType log);
  static void AddObservation(const std::string& module, const std::string& instance,
                             const std::string& name, ZbStatType type, ZbStatLogType log,
                             ZbResetType reset, int resetInterval);
  static void AddObservation(const std::string& instance, const std::string& name, ZbStatType type);
  static void AddObservation(const std::string& instance, const std::string& name, ZbStatType type,
                             ZbResetType reset, int resetInterval);
  static void AddObservation(const std::string& instance, const std::string& name, ZbStatType type,
                             ZbStatLogType log);
  static void AddObservation(const std::string& instance, const std::string& name, ZbStatType type,
                             ZbStatLogType log, ZbResetType reset, int resetInterval);

  static void Set(const std::string& module, const std::string& instance, const std::string& name,
                  long value);
  static void Set(const std::string& instance, const std::string& name, long value);
  static void Update(const std::string& module, const std::string& instance,
                     const std::string& name, long value);
  static void Update(const std::string& instance, const std::string& name, long value);
  static void IncrementByOne(const std::string& module, const std::string& instance,
                             const std::string& name);
  static void IncrementByOne(const std::string& instance, const std::string& name);
  static void DecrementByOne(const std::string& module, const std::string& instance,
                             const std::string& name);
  static void DecrementByOne(const std::string& instance, const std::string& name);
  static void StartTime(const std::string& module, const std::string& instance,
                        const std::string& name);
  static void StartTime(const std::string& instance, const std::string& name);
  static void StopTime(const std::string& module, const std::string& instance,
                       const std::string& name);
  static void StopTime(const std::string& instance, const std::string& name);
  static void SetObservationParameters(const std::string& module, const std::string& instance,
                                       const std::string& name, const std::string& parameters);
  static void SetObservationParameters(const std::string& instance, const std::string& name,
                                       const std::string& parameters);

  static void DeRegisterInstance(const std::string& module, const std::string& instance);
  static void DeRegisterInstance(const std::string& instance);

  // Explicit dumps write every log type but LogOnThread; the periodic dump
  // every log type but LogOnDemand.
  static void DumpStatistics(const std::string& module, const std::string& instance);
  static void DumpStatistics(const std::string& instance);
  static void DumpStatisticsOnThread();
  static void DumpStaticData(const std::string& module, const std::string& instance,
                             const std::string& text);
  // Asks the dump thread to end; it is not started again in this process.
  static void StopThreadSignal();

  // Whether metrics are on (false before Initialize).
  static bool IsEnabled();

 protected:
  static ZbMetrics* FindInstance(const std::string& module, const std::string& instance);
};
