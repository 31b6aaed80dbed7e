// Performance metrics: named 32-bit observations per module and instance,
// written as text lines to the process's "PerformanceMetrics" log by one dump
// thread and on request.
//
//   ZbMetricsCollector::Initialize();            // reads the switch, starts the dump thread
//   ZbMetricsCollector::AddObservation("Mod", "inst", "Queued", StatSnapShot,
//                                      LogOnThread, ResetNever, 300);
//   ZbMetricsCollector::Update("Mod", "inst", "Queued", 12);
//
// One process-wide re-entrant lock guards the registry, every registered
// ZbMetrics and every ZbStat. The collector's value operations do nothing
// while the switch is off (before Initialize, or when the settings turn
// metrics off); registration and the ZbMetrics members that add observations
// work regardless. An operation on an unregistered (module, instance)
// registers it on the spot. Values are 32-bit two's complement and wrap.
//
// The dump thread is stopped and joined when the library's state goes
// (unload, process exit), before any of that state is destroyed.
#pragma once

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

// One observation. Not locked itself: its owner holds the metrics lock.
class ZbStat {
 public:
  ZbStat(ZbStatType type, const std::string& name);

  void increment(int32_t amount);
  void set(int32_t value) { value_ = value; }
  void update(int32_t value);
  void startTime();
  void stopTime();
  int32_t value() const { return value_; }
  // Reads the value for a dump, resetting it as its reset type says.
  int32_t readForDump();
  // The value this kind goes back to; false for kinds that are never reset.
  bool resetValue(int32_t* value) const;

  ZbStatType type_;
  int32_t value_;
  std::string name_;
  ZbStatLogType logType_ = LogOnThread;
  int32_t startTime_;
  ZbResetType resetType_ = ResetOnDump;
  int32_t resetInterval_ = 0;
  int32_t lastResetTime_;
  std::string parameters_;
};

// One instance: module and instance name and observations by name. Copies
// share the observations of their source; the destructor frees none of them.
class ZbMetrics {
 public:
  using Observations = std::map<std::string, ZbStat*>;

  ZbMetrics() = default;
  ZbMetrics(const ZbMetrics& other) = default;
  ZbMetrics& operator=(const ZbMetrics& other) = default;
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
