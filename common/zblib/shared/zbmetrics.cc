// Observations, instances and the registry of the performance metrics.

#include "shared/zblib/zbmetrics.h"

#include <cxxabi.h>

#include <climits>

#include "platform/hxutils/hx_time.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/fork.h"
#include "zbfork_leftovers.h"
#include "zbmetrics_cache.h"
#include "zbmetrics_internal.h"

namespace zbmetrics_internal {

// Keeps named counters and timers per instance in one registry and updates them cheaply while
// metrics are on. A value operation asks the thread's cache for the observation and, on a miss,
// finds it under the state's lock and remembers it, so a repeated update needs no lock. Retiring a
// dropped observation marks it detached, which makes the cache entries stop answering for it. An
// entry holds a reference of its own, so a thread can still finish an update on an observation
// just removed. Code that holds the lock calls members that take it again, so the lock has to
// admit its holder twice.
constinit std::atomic<bool> g_enabled{false};

namespace {

// fork() never waits for the lock: the forking thread only tries it. Taken,
// the child's copy of the registry is whole and the lock is let go on both
// sides; held by another thread, the child may find the registry half
// changed, and starts with a fresh lock and an empty registry, leaving the
// parent's as it is.
State* g_forkState = nullptr;
// Result of the try in ForkPrepare, read by both later callbacks; the child gets its copy along
// with the rest of the memory.
bool g_forkHeld = false;

// The hold spans the fork: taken in one callback, let go in another.
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS { g_forkHeld = g_forkState->lock.enter(false); }

// Lets go only what ForkPrepare took: after a failed try the lock belongs to another thread.
void ForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  if (g_forkHeld) g_forkState->lock.leave();
}

void ForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  State& s = *g_forkState;
  if (g_forkHeld) {
    s.lock.leave();
  } else {
    // The thread that held the lock does not exist in the child, so nobody there could ever let it
    // go.
    zbfork::Abandon(s.lock);
    zbfork::Abandon(s.registry);
  }
}

}  // namespace

State& GetState() {
  // Built on first use, after the logging layer's state, so it goes first at
  // exit and its destructor can still log and join.
  static State state;
  // A static's initialiser runs once even when several threads arrive together, so the handlers
  // are added a single time, and g_forkState is set before a callback can use it.
  static const bool forkHandled = [] {
    g_forkState = &state;
    return zb::os::AddForkHandlers(ForkPrepare, ForkParent, ForkChild);
  }();
  (void)forkHandled;
  return state;
}

// Whole seconds cut to 32 bits, so a span between two of these is taken with unsigned arithmetic,
// as in stopTime.
int32_t Now32() { return static_cast<int32_t>(hx::NowUnixSecondsCoarse()); }

EvDebug MetricsLog() {
  State& s = GetState();
  EvDebug log(&s.logInstance);
  static const uint32_t kLogId = EvDebug::getLogId("PerformanceMetrics");
  // The file defaults are applied after a successful initialize while the flag is up. It is
  // cleared last, so a thread arriving meanwhile may set the same values again; later calls skip
  // the block.
  if (log.initialize(&s.logInstance, kLogId, 0, false, "") && s.defaultsPending.load()) {
    if (log.IsInitialized()) log.setDefaultLogFileSize(10);
    log.setLogFileSize(10);
    log.setDefaultRetainLogsTill(604800);
    s.defaultsPending.store(false);
  }
  return log;
}

// Retires each observation of one instance and empties its map. With a log, the format must take
// three strings (context, instance, observation) when the module in `key` is empty and four when
// it is not; with a null log the format is not read. The deregistering callers hold the lock.
void FreeObservations(ZbMetrics* metrics, EvDebug* log, const char* lineFormat,
                      const std::pair<std::string, std::string>& key) {
  State& s = GetState();
  for (auto& [name, stat] : *metrics->getInstance()) {
    // Retire may free the observation at once. The log lines below use `name`, the map's own key,
    // which lives until the clear.
    Retire(stat);
    if (log == nullptr) continue;
    if (key.first.empty()) {
      log->debugLvl(5, lineFormat, s.context.c_str(), key.second.c_str(), name.c_str());
    } else {
      log->debugLvl(5, lineFormat, s.context.c_str(), key.first.c_str(), key.second.c_str(),
                    name.c_str());
    }
  }
  // The pointers in the map may be dangling by now, so it has to be emptied before the lock is let
  // go and a name is looked up again.
  metrics->getInstance()->clear();
}

namespace {

// A failed set leaves the thread to its own end; it is no error here.
void SetQuietly(ZbEvent& event) {
  // The order of the handlers matters: glibc ends the process when the forced unwind of a
  // cancelled thread is caught and not rethrown, which the catch-all alone would do.
  try {
    event.set();
  } catch (const abi::__forced_unwind&) {
    throw;  // a terminate's unwind goes on
  } catch (...) {
  }
}

}  // namespace

// Stops the dump thread before freeing the registry, because the thread walks the registry on each
// round.
State::~State() {
  // The set and the join would be cancellation points in a destructor.
  const zb::os::CancelGuard noTerminate;
  // Cleared before the event is set, so that the woken thread finds it false and leaves its loop
  // instead of waiting for another period.
  running.store(false);
  if (threadStarted && dumpThread.threadInProgress()) {
    SetQuietly(stopEvent);
    // A forked child has no copy of the thread to wait for, and its handle
    // is the parent's.
    if (threadForkGeneration == zb::os::ForkGeneration()) {
      dumpThread.joinThread();
    } else {
      zbfork::Abandon(dumpThread);
    }
  }
  // Instances still in the registry are owned by it, so the object is deleted along with its
  // observations. One taken out by ZbMetrics::DeRegisterInstance is no longer seen here.
  for (auto& [key, metrics] : registry) {
    FreeObservations(metrics, nullptr, nullptr, key);
    delete metrics;
  }
  registry.clear();
}

}  // namespace zbmetrics_internal

using namespace zbmetrics_internal;

// --- ZbStat ------------------------------------------------------------------

namespace {

// Signed overflow is undefined while unsigned arithmetic wraps, so differences are taken through U
// and brought back by Wrap. From 2147483647 to -2147483648 the span comes out as 1.
uint32_t U(int32_t v) { return static_cast<uint32_t>(v); }
int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }

}  // namespace

// The minimum types start at INT32_MAX so that the first positive value beats it. A minimum that
// was never fed therefore dumps as 2147483647. The reset interval counts from construction.
ZbStat::ZbStat(ZbStatType type, const std::string& name)
    : type_(type),
      name_(name),
      lastResetTime_(Now32()),
      startTime_(Now32()),
      value_(type == StatMin || type == StatMinElapsed ? INT32_MAX : 0) {}

namespace {

// Stores `v` while `better(v, current)` holds, against concurrent writers.
template <typename Better>
void TakeIf(std::atomic<int32_t>& value, int32_t v, Better better) {
  int32_t current = value.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the test is repeated against the other writer's value.
  // With Larger, a value of 5 and v of 9, a rival storing 12 makes the exchange fail; `current`
  // becomes 12, 9 no longer wins and 12 stays. The weak form may also fail for no reason, which
  // the loop covers.
  while (better(v, current) &&
         !value.compare_exchange_weak(current, v, std::memory_order_relaxed)) {
  }
}

// Zero and negative values are passed over, so a minimum is the smallest positive value seen: 7, 0
// and 4 give 4. A span of 0 seconds likewise never becomes the shortest one.
bool Smaller(int32_t v, int32_t current) { return v > 0 && v < current; }
// A maximum starts at 0, so a series of only negative updates leaves it there.
bool Larger(int32_t v, int32_t current) { return v > current; }

}  // namespace

// The type decides what a new value does. Updates of 3 and then 5 on fresh observations leave 8 in
// a StatDelta, 3 in a StatMin and 5 in a StatMax.
void ZbStat::update(int32_t v) {
  switch (type_) {
    case StatDelta:
      increment(v);
      break;
    case StatMin:
      TakeIf(value_, v, Smaller);
      break;
    case StatMax:
      TakeIf(value_, v, Larger);
      break;
    // The elapsed types come here too: a value given by hand replaces the measured span.
    default:
      set(v);
      break;
  }
}

// There is one start time per observation, not per thread: a second start before the stop replaces
// the first, and the span counts from the later one.
void ZbStat::startTime() { startTime_.store(Now32(), std::memory_order_relaxed); }

// The start time is not cleared, so a second stop measures from the same start again. Without any
// start the span counts from construction.
void ZbStat::stopTime() {
  const int32_t span = Wrap(U(Now32()) - U(startTime_.load(std::memory_order_relaxed)));
  switch (type_) {
    case StatMaxElapsed:
      TakeIf(value_, span, Larger);
      break;
    case StatMinElapsed:
      TakeIf(value_, span, Smaller);
      break;
    case StatLastElapsed:
      set(span);
      break;
    // Types that measure no time ignore the call and keep their value.
    default:
      break;
  }
}

// Gives the value a dump puts back, or false for a type that keeps what it has, such as
// StatSnapShot. `value` is written only when the result is true.
bool ZbStat::resetValue(int32_t* value) const {
  switch (type_) {
    case StatDelta:
    case StatMax:
    case StatMaxElapsed:
    case StatLastElapsed:
      *value = 0;
      return true;
    // Going back to 0 would stop a minimum for good, since no positive value is smaller than 0.
    case StatMin:
    case StatMinElapsed:
      *value = INT32_MAX;
      return true;
    default:
      return false;
  }
}

// The read and the reset are one exchange, so an observation made meanwhile
// lands either in this dump or in the next.
int32_t ZbStat::readForDump() {
  int32_t reset = 0;
  // A type without a reset value is only read, whatever its reset type says. For the others this
  // call also fills `reset` for the exchanges below.
  if (resetType_ == ResetNever || !resetValue(&reset)) return value();
  if (resetType_ == ResetOnDump) return value_.exchange(reset, std::memory_order_relaxed);
  const int32_t now = Now32();
  // Due once more than resetInterval_ seconds have passed: after a reset at 1000 with an interval
  // of 60, a dump at 1060 only reads and one at 1061 resets. The sum is made in 64 bits so that a
  // long interval cannot overflow it.
  if (static_cast<int64_t>(lastResetTime_) + resetInterval_ < now) {
    // Moves to the present rather than on by one interval, so a late dump is not followed by
    // several resets in a row.
    lastResetTime_ = now;
    return value_.exchange(reset, std::memory_order_relaxed);
  }
  return value();
}

// --- ZbMetrics ---------------------------------------------------------------

namespace {

// Serials begin at 1 because owner 0 marks the collector's (module, instance) keys in the cache.
// They are not reused, so a new object at a freed one's address cannot hit the old one's entries.
uint64_t NextSerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ZbMetrics::ZbMetrics() : serial_(NextSerial()) {}

// The copy points at the same observations but draws its own serial, so cache entries made through
// one object never answer for the other.
ZbMetrics::ZbMetrics(const ZbMetrics& other)
    : observations_(other.observations_),
      name_(other.name_),
      module_(other.module_),
      serial_(NextSerial()) {}

ZbMetrics& ZbMetrics::operator=(const ZbMetrics& other) {
  if (this == &other) return *this;
  // Observations this map drops stay with their owners, but the caches must
  // stop reaching them under this object's names.
  ZbCriticalSectionLock guard(&GetState().lock);
  // An observation stays live only if the other map holds the same object under the same name; one
  // whose name now leads to a different object is detached as well.
  for (auto& [name, stat] : observations_) {
    auto kept = other.observations_.find(name);
    if (kept == other.observations_.end() || kept->second != stat) {
      stat->detached_.store(true, std::memory_order_relaxed);
    }
  }
  observations_ = other.observations_;
  name_ = other.name_;
  module_ = other.module_;
  // The new serial puts all entries made under the old one out of use, without touching the caches
  // of other threads.
  serial_ = NextSerial();
  return *this;
}

// Replaces an observation of the same name, unlike the overloads with options, which keep it.
void ZbMetrics::AddObservation(const std::string& name, ZbStatType type) {
  ZbCriticalSectionLock guard(&GetState().lock);
  // A new name gets a null slot here, which tells an addition from a replacement. Retiring the old
  // observation sends the caches back to the map, where they find the new one.
  ZbStat*& slot = observations_[name];
  if (slot != nullptr) Retire(slot);
  slot = new ZbStat(type, name);
}

// An existing observation is left as it is, type, options and value, even when the arguments
// differ.
void ZbMetrics::addIfAbsent(const std::string& name, ZbStatType type, ZbStatLogType log,
                            ZbResetType reset, int resetInterval) {
  ZbCriticalSectionLock guard(&GetState().lock);
  if (observations_.count(name) != 0) return;
  auto* stat = new ZbStat(type, name);
  stat->logType_ = log;
  stat->resetType_ = reset;
  stat->resetInterval_ = resetInterval;
  observations_[name] = stat;
}

void ZbMetrics::AddObservation(const std::string& name, ZbStatType type, ZbResetType reset,
                               int resetInterval) {
  addIfAbsent(name, type, LogOnThread, reset, resetInterval);
}

void ZbMetrics::AddObservation(const std::string& name, ZbStatType type, ZbStatLogType log) {
  addIfAbsent(name, type, log, ResetOnDump, 0);
}

void ZbMetrics::AddObservation(const std::string& name, ZbStatType type, ZbStatLogType log,
                               ZbResetType reset, int resetInterval) {
  addIfAbsent(name, type, log, reset, resetInterval);
}

// The caller holds the lock, as the map may change under the search. The pointer outlives the lock
// only if a reference is taken, which RememberStat does. A miss is logged and gives null.
ZbStat* ZbMetrics::FindStat(const std::string& name) {
  auto it = observations_.find(name);
  if (it != observations_.end()) return it->second;
  MetricsLog().debugLvl(3,
                        "The observation/counter [%s] is not found for instance [%s] module [%s], "
                        "the operation on observation/counter is called without adding "
                        "observation/counter, we are returning NULL pointer.",
                        name.c_str(), name_.c_str(), module_.c_str());
  return nullptr;
}

namespace {

// Passed as module and instance in the members' keys. With a nonzero owner neither the hash nor
// the comparison reads them.
const std::string kNoName;

// Runs `fn` on the named observation when metrics are on: through the
// thread's cache, else found under the lock and remembered.
template <typename Fn>
void OnStat(ZbMetrics* metrics, uint64_t serial, const std::string& name, Fn fn) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  if (ZbStat* stat = CachedStat(serial, kNoName, kNoName, name)) {
    // No lock is held here, so `fn` must keep to the atomic parts of the observation; anything
    // else goes through OnStatLocked.
    fn(stat);
    return;
  }
  ZbCriticalSectionLock guard(&GetState().lock);
  // An unknown name is not remembered, so each further call with it takes the lock and searches
  // again.
  if (ZbStat* stat = metrics->FindStat(name)) {
    RememberStat(serial, kNoName, kNoName, name, stat);
    fn(stat);
  }
}

// For what changes more than the value: the lock guards it.
template <typename Fn>
void OnStatLocked(ZbMetrics* metrics, const std::string& name, Fn fn) {
  State& s = GetState();
  if (!s.enabled.load(std::memory_order_relaxed)) return;
  // BuildLines reads the parameters under this same lock, so a dump never meets a half-written
  // string.
  ZbCriticalSectionLock guard(&s.lock);
  if (ZbStat* stat = metrics->FindStat(name)) fn(stat);
}

// Keeps the low 32 bits: where long has 64, 4294967297 becomes 1.
int32_t L32(long v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

void ZbMetrics::Increment(const std::string& name, long amount) {
  OnStat(this, serial_, name, [&](ZbStat* s) { s->increment(L32(amount)); });
}
void ZbMetrics::IncrementByOne(const std::string& name) {
  OnStat(this, serial_, name, [](ZbStat* s) { s->increment(1); });
}
void ZbMetrics::DecrementByOne(const std::string& name) {
  OnStat(this, serial_, name, [](ZbStat* s) { s->increment(-1); });
}
// Goes past the choice by type that Update makes.
void ZbMetrics::Set(const std::string& name, long value) {
  OnStat(this, serial_, name, [&](ZbStat* s) { s->set(L32(value)); });
}
void ZbMetrics::Update(const std::string& name, long value) {
  OnStat(this, serial_, name, [&](ZbStat* s) { s->update(L32(value)); });
}
void ZbMetrics::StartTime(const std::string& name) {
  OnStat(this, serial_, name, [](ZbStat* s) { s->startTime(); });
}
void ZbMetrics::StopTime(const std::string& name) {
  OnStat(this, serial_, name, [](ZbStat* s) { s->stopTime(); });
}
void ZbMetrics::SetObservationParameters(const std::string& name, const std::string& parameters) {
  OnStatLocked(this, name, [&](ZbStat* s) { s->parameters_ = parameters; });
}
// `out` is left untouched when metrics are off or the name is unknown, so the caller has to give
// it a value first. Unlike a dump, this read never resets.
void ZbMetrics::getValue(const std::string& name, long& out) {
  OnStat(this, serial_, name, [&](ZbStat* s) { out = s->value(); });
}

// Searches by module and name, not by address, and does nothing when the registry has no such
// entry.
void ZbMetrics::DeRegisterInstance() {
  State& s = GetState();
  ZbCriticalSectionLock guard(&s.lock);
  auto it = s.registry.find({module_, name_});
  if (it == s.registry.end()) return;
  // Has to come before the erase, because the key passed here lives inside the entry.
  FreeObservations(it->second, nullptr, nullptr, it->first);
  // The registered object leaves the registry's ownership: its holder frees it.
  s.registry.erase(it);
}

// --- ZbMetricsCollector: registry -------------------------------------------------

namespace {

// Finds or creates the instance for the pair. `only` merely picks the log text for one that exists
// already; either way the existing object is returned unchanged.
ZbMetrics* Register(const std::string& module, const std::string& instance, bool only) {
  EvDebug log = MetricsLog();
  State& s = GetState();
  ZbCriticalSectionLock guard(&s.lock);
  // Taken under the lock, since Initialize assigns the string this points into under the same
  // lock.
  const char* ctx = s.context.c_str();
  auto it = s.registry.find({module, instance});
  if (it != s.registry.end()) {
    if (only) {
      const char* tail =
          "already exists, not registering again, please provide unique instance name for "
          "avoiding inconsistency in statistics.";
      if (module.empty()) {
        log.debugLvl(3, "Context=\"%s\" Instance=\"%s\" %s", ctx, instance.c_str(), tail);
      } else {
        log.debugLvl(3, "Context=\"%s\" Module=\"%s\" Instance=\"%s\" %s", ctx, module.c_str(),
                     instance.c_str(), tail);
      }
    } else if (module.empty()) {
      log.debugLvl(3, "Context=\"%s\" Instance=\"%s\" already registered", ctx, instance.c_str());
    } else {
      log.debugLvl(3, "Context=\"%s\" Module=\"%s\" Instance=\"%s\" already registered", ctx,
                   module.c_str(), instance.c_str());
    }
    return it->second;
  }
  // The registry owns the object; the returned pointer is borrowed and good until the instance is
  // deregistered.
  auto* metrics = new ZbMetrics;
  // Name and module must equal the registry key, as ZbMetrics::DeRegisterInstance finds its entry
  // by them.
  metrics->SetName(instance);
  metrics->SetModuleName(module);
  s.registry.emplace(std::make_pair(module, instance), metrics);
  if (module.empty()) {
    log.debugLvl(5, "Context=\"%s\" Instance=\"%s\" registered.", ctx, instance.c_str());
  } else {
    log.debugLvl(5, "Context=\"%s\" Module=\"%s\" Instance=\"%s\" registered.", ctx, module.c_str(),
                 instance.c_str());
  }
  return metrics;
}

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

}  // namespace

bool ZbMetricsCollector::IsEnabled() { return Enabled(); }

// Registers and returns an object even while metrics are off; the RegisterInstanceOnly forms do
// nothing then.
ZbMetrics* ZbMetricsCollector::RegisterInstance(const std::string& module,
                                                const std::string& instance) {
  return Register(module, instance, false);
}
ZbMetrics* ZbMetricsCollector::RegisterInstance(const std::string& instance) {
  return Register(std::string(), instance, false);
}
void ZbMetricsCollector::RegisterInstanceOnly(const std::string& module,
                                              const std::string& instance) {
  if (Enabled()) Register(module, instance, true);
}
void ZbMetricsCollector::RegisterInstanceOnly(const std::string& instance) {
  if (Enabled()) Register(std::string(), instance, true);
}

// Searches without taking the lock, so the caller must hold it, as OnInstance and OnInstanceStat
// do. The result is never null: a missing instance is registered on the spot.
ZbMetrics* ZbMetricsCollector::FindInstance(const std::string& module,
                                            const std::string& instance) {
  State& s = GetState();
  auto it = s.registry.find({module, instance});
  if (it != s.registry.end()) return it->second;
  return RegisterInstance(module, instance);
}

// Deletes the object too, unlike the ZbMetrics form, so a pointer got from RegisterInstance must
// not be used afterwards.
void ZbMetricsCollector::DeRegisterInstance(const std::string& module,
                                            const std::string& instance) {
  EvDebug log = MetricsLog();
  State& s = GetState();
  ZbCriticalSectionLock guard(&s.lock);
  auto it = s.registry.find({module, instance});
  if (it == s.registry.end()) return;
  if (module.empty()) {
    FreeObservations(it->second, &log,
                     "Context=\"%s\" Instance=\"%s\" observation=\"%s\" successfully removed.",
                     it->first);
  } else {
    FreeObservations(
        it->second, &log,
        "Context=\"%s\" Module=\"%s\" Instance=\"%s\" observation=\"%s\" successfully removed.",
        it->first);
  }
  // The observations go first, then the object that holds their map, and the entry last, since its
  // key is used until then.
  delete it->second;
  s.registry.erase(it);
  if (!module.empty()) {
    log.debugLvl(5, "Context=\"%s\" Module=\"%s\" Instance=\"%s\" successfully removed.",
                 s.context.c_str(), module.c_str(), instance.c_str());
  }
}
void ZbMetricsCollector::DeRegisterInstance(const std::string& instance) {
  DeRegisterInstance(std::string(), instance);
}

// --- ZbMetricsCollector: value operations -------------------------------------------

// The collector's operations reach FindInstance through this friend-free door.
class ZbMetricsCollectorAccess : public ZbMetricsCollector {
 public:
  using ZbMetricsCollector::FindInstance;
};

namespace {

template <typename Fn>
void OnInstance(const std::string& module, const std::string& instance, Fn fn) {
  if (!Enabled()) return;
  State& s = GetState();
  // Held while `fn` runs, so the instance cannot be deregistered between the search and its use.
  ZbCriticalSectionLock guard(&s.lock);
  fn(ZbMetricsCollectorAccess::FindInstance(module, instance));
}

// The collector's value operations: the thread's cache, else the instance
// (registered when absent) and its observation under the lock.
template <typename Fn>
void OnInstanceStat(const std::string& module, const std::string& instance, const std::string& name,
                    Fn fn) {
  if (!Enabled()) return;
  // Owner 0 makes module and instance part of the key. An observation also used through its
  // ZbMetrics object has a second entry there, under the serial.
  if (ZbStat* stat = CachedStat(0, module, instance, name)) {
    fn(stat);
    return;
  }
  State& s = GetState();
  ZbCriticalSectionLock guard(&s.lock);
  // The instance is created when absent but the observation is not, so an operation on an unknown
  // name can leave an empty instance behind.
  if (ZbStat* stat = ZbMetricsCollectorAccess::FindInstance(module, instance)->FindStat(name)) {
    // The reference is taken while the lock is still held, so the observation cannot be freed
    // between the search and the entry.
    RememberStat(0, module, instance, name, stat);
    fn(stat);
  }
}

// One shared object, so the forms without a module build no temporary string on each call.
const std::string kNoModule;

}  // namespace

// Follows the member of the same signature, so this form replaces an observation of that name
// while those with options keep it. While metrics are off nothing is added and no instance is
// registered.
void ZbMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, ZbStatType type) {
  OnInstance(module, instance, [&](ZbMetrics* m) { m->AddObservation(name, type); });
}
void ZbMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, ZbStatType type, ZbResetType reset,
                                        int resetInterval) {
  OnInstance(module, instance,
             [&](ZbMetrics* m) { m->AddObservation(name, type, reset, resetInterval); });
}
void ZbMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, ZbStatType type,
                                        ZbStatLogType log) {
  OnInstance(module, instance, [&](ZbMetrics* m) { m->AddObservation(name, type, log); });
}
void ZbMetricsCollector::AddObservation(const std::string& module, const std::string& instance,
                                        const std::string& name, ZbStatType type, ZbStatLogType log,
                                        ZbResetType reset, int resetInterval) {
  OnInstance(module, instance,
             [&](ZbMetrics* m) { m->AddObservation(name, type, log, reset, resetInterval); });
}
// An instance named alone and one of the same name inside a module are separate registry entries.
void ZbMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        ZbStatType type) {
  AddObservation(kNoModule, instance, name, type);
}
void ZbMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        ZbStatType type, ZbResetType reset, int resetInterval) {
  AddObservation(kNoModule, instance, name, type, reset, resetInterval);
}
void ZbMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        ZbStatType type, ZbStatLogType log) {
  AddObservation(kNoModule, instance, name, type, log);
}
void ZbMetricsCollector::AddObservation(const std::string& instance, const std::string& name,
                                        ZbStatType type, ZbStatLogType log, ZbResetType reset,
                                        int resetInterval) {
  AddObservation(kNoModule, instance, name, type, log, reset, resetInterval);
}

void ZbMetricsCollector::Set(const std::string& module, const std::string& instance,
                             const std::string& name, long value) {
  OnInstanceStat(module, instance, name, [&](ZbStat* s) { s->set(L32(value)); });
}
void ZbMetricsCollector::Set(const std::string& instance, const std::string& name, long value) {
  Set(kNoModule, instance, name, value);
}
void ZbMetricsCollector::Update(const std::string& module, const std::string& instance,
                                const std::string& name, long value) {
  OnInstanceStat(module, instance, name, [&](ZbStat* s) { s->update(L32(value)); });
}
void ZbMetricsCollector::Update(const std::string& instance, const std::string& name, long value) {
  Update(kNoModule, instance, name, value);
}
void ZbMetricsCollector::IncrementByOne(const std::string& module, const std::string& instance,
                                        const std::string& name) {
  OnInstanceStat(module, instance, name, [&](ZbStat* s) { s->increment(1); });
}
void ZbMetricsCollector::IncrementByOne(const std::string& instance, const std::string& name) {
  IncrementByOne(kNoModule, instance, name);
}
void ZbMetricsCollector::DecrementByOne(const std::string& module, const std::string& instance,
                                        const std::string& name) {
  OnInstanceStat(module, instance, name, [&](ZbStat* s) { s->increment(-1); });
}
void ZbMetricsCollector::DecrementByOne(const std::string& instance, const std::string& name) {
  DecrementByOne(kNoModule, instance, name);
}
// Start and stop may come from different threads: both reach the same observation, and its start
// time is atomic.
void ZbMetricsCollector::StartTime(const std::string& module, const std::string& instance,
                                   const std::string& name) {
  OnInstanceStat(module, instance, name, [&](ZbStat* s) { s->startTime(); });
}
void ZbMetricsCollector::StartTime(const std::string& instance, const std::string& name) {
  StartTime(kNoModule, instance, name);
}
// If the observation was replaced since the start, the span counts from the creation of the new
// one.
void ZbMetricsCollector::StopTime(const std::string& module, const std::string& instance,
                                  const std::string& name) {
  OnInstanceStat(module, instance, name, [&](ZbStat* s) { s->stopTime(); });
}
void ZbMetricsCollector::StopTime(const std::string& instance, const std::string& name) {
  StopTime(kNoModule, instance, name);
}
void ZbMetricsCollector::SetObservationParameters(const std::string& module,
                                                  const std::string& instance,
                                                  const std::string& name,
                                                  const std::string& parameters) {
  // Takes the locked path, as the member writes a string and not just an atomic value.
  OnInstance(module, instance,
             [&](ZbMetrics* m) { m->SetObservationParameters(name, parameters); });
}
void ZbMetricsCollector::SetObservationParameters(const std::string& instance,
                                                  const std::string& name,
                                                  const std::string& parameters) {
  SetObservationParameters(kNoModule, instance, name, parameters);
}
