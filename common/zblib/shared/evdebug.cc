// The log handle: front ends, the message path, the per-thread instance stack,
// the periodic refresh and the off switches.

#include "shared/zblib/evdebug.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <new>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/hx_logger.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/fork.h"
#include "platform/os/registry.h"
#include "shared/zblib/evdebug_writer.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"

namespace {

// The process default instance: constant-initialised, so it is usable before
// any constructor of the library has run, and never destroyed, so lines
// written by destructors at exit still find it.
union DefaultInstanceHolder {
  constexpr DefaultInstanceHolder() : instance() {}
  ~DefaultInstanceHolder() {}
  EvDebugFileInstance instance;
};
// Clang 14 cannot evaluate libstdc++ 12's std::string constructor as a
// constant; GCC, which builds what ships, checks it.
#if defined(__clang__)
DefaultInstanceHolder g_default;
#else
constinit DefaultInstanceHolder g_default;
#endif

// Scopes alive in the process; while 0 no handle looks at a thread's stack.
std::atomic<int32_t> g_liveScopes{0};

// The instance stack of this thread: made at its first push, freed at its
// last pop.
thread_local std::deque<EvDebugFileInstance*>* t_stack = nullptr;

}  // namespace

namespace evdebug_internal {

EvDebugFileInstance& DefaultInstance() { return g_default.instance; }

// Held for a copy or a change of the list or a prefix: a fork takes it after
// the facilities' locks, so a child finds it free and the texts whole.
// Constant-initialised and trivially destroyed: instances and handles may be
// used by destructors at exit.
// Every take goes through here (the first registers that).
constinit ZbCriticalSection g_offListLock;

ZbCriticalSection& OffListLock() {
  zb::os::HoldAcrossFork<&g_offListLock, zb::os::kForkOrderComponentLeaf>();
  return g_offListLock;
}

std::atomic<int32_t> g_refreshPeriod{0};

int32_t NowSeconds() { return static_cast<int32_t>(hx::NowUnixSecondsCoarse()); }

}  // namespace evdebug_internal

using evdebug_internal::DefaultInstance;
using evdebug_internal::NowSeconds;
using evdebug_internal::OffListLock;

std::atomic<bool> EvDebug::m_bTurnOffAllLogs{false};
std::vector<std::string> EvDebug::LogList;

// --- Handle ---------------------------------------------------------------------

EvDebugFileInstance* const EvDebug::s_defaultInstance = &g_default.instance;

void EvDebug::FileInst_Set(EvDebugFileInstance* instance) {
  this->instance = instance != nullptr ? instance : s_defaultInstance;
  flags = instance != nullptr ? 0 : kUsesDefaultInstance;
}

EvDebugFileInstance* EvDebug::GetFileInstance() const {
  return (flags & kUsesDefaultInstance) != 0 ? nullptr : instance;
}

EvDebugFileInstance* EvDebug::RefreshInstance() const {
  ThLvlInst_Init();
  EvDebugFileInstance* top = ThLvlInst_PeekTOS();
  return top != nullptr ? top : &DefaultInstance();
}

EvDebugFileInstance* EvDebug::EffectiveInstance() const {
  // A pushed instance counts only for default handles, and only once the
  // default log is initialised.
  if ((flags & kUsesDefaultInstance) != 0 && g_liveScopes.load(std::memory_order_relaxed) != 0 &&
      DefaultInstance().state.load(std::memory_order_acquire) ==
          EvDebugFileInstance::kInitialized) {
    return RefreshInstance();
  }
  return instance;
}

bool EvDebug::IsInitialized() const {
  if (instance == nullptr) return false;
  return EffectiveInstance()->state.load(std::memory_order_acquire) ==
         EvDebugFileInstance::kInitialized;
}

bool EvDebug::canILogDebugMsgs() const {
  return instance->state.load(std::memory_order_acquire) == EvDebugFileInstance::kInitialized;
}

// --- Message path ---------------------------------------------------------------

EvDebugFileInstance* EvDebug::Admit(int level) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (target->state.load(std::memory_order_acquire) != EvDebugFileInstance::kInitialized) {
    return nullptr;
  }
  bindScaleStreaming(false);

  // Refresh once per period, and for a line that its level drops only when
  // the store changed since the last refresh (its change stamp moved): such
  // a line reads no clock. A line that goes out reads the stamp only when it
  // refreshes. The difference wraps like the 32-bit time it is; only the
  // thread that moves lastRefresh forward re-reads the store.
  const bool passes = target->debugLevel.load(std::memory_order_relaxed) >= level;
  uint64_t stamp = 0;
  if (!passes) stamp = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE);
  if (passes || stamp != target->storeStamp.load(std::memory_order_relaxed)) {
    const int32_t now = NowSeconds();
    int32_t last = target->lastRefresh.load(std::memory_order_relaxed);
    const int32_t elapsed =
        static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(last));
    if (elapsed > evdebug_internal::g_refreshPeriod.load(std::memory_order_relaxed) &&
        target->lastRefresh.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
      if (passes) stamp = zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE);
      target->storeStamp.store(stamp, std::memory_order_relaxed);
      refreshAllParams();
    }
  }

  if (m_bTurnOffAllLogs.load(std::memory_order_relaxed) ||
      target->turnOff.load(std::memory_order_relaxed) ||
      target->debugLevel.load(std::memory_order_relaxed) < level) {
    return nullptr;
  }
  return target;
}

void EvDebug::Write(EvDebugFileInstance* target, int level, int32_t tag, const char* function,
                    uint32_t line, int64_t jobId, const char* prefix, const char* format,
                    va_list args) {
  CHxLogger* logger = target->logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  if (jobId == 0) jobId = target->jobId.load(std::memory_order_relaxed);
  std::string ownPrefix;
  if (prefix == nullptr && target->hasPrefix_.load(std::memory_order_acquire)) {
    // A copy taken under the lock: setPrefixMessage may replace it meanwhile.
    ZbCriticalSectionLock guard(&OffListLock());
    ownPrefix = target->prefix;
    if (!ownPrefix.empty()) prefix = ownPrefix.c_str();
  }
  logger->LogMessageV(level, tag, function, line, jobId, prefix, format, args);
}

void EvDebug::handleMsgEventDebug_NEW(int level, int32_t tag, const char* function, uint32_t line,
                                      int /*reserved*/, int64_t jobId, const char* prefix,
                                      const char* format, va_list args) {
  if (EvDebugFileInstance* target = Admit(level)) {
    Write(target, level, tag, function, line, jobId, prefix, format, args);
  }
}

void EvDebug::handleMsgEventDebug_NEW(int level, const char* function, uint32_t line, int reserved,
                                      int64_t jobId, const char* prefix, const char* format,
                                      va_list args) {
  handleMsgEventDebug_NEW(level, 0, function, line, reserved, jobId, prefix, format, args);
}

void EvDebug::handleMsgEventDebug_NEW(int level, const char* function, int reserved, int64_t jobId,
                                      const char* prefix, const char* format, va_list args) {
  handleMsgEventDebug_NEW(level, 0, function, 0, reserved, jobId, prefix, format, args);
}

// --- Front ends -----------------------------------------------------------------
// Each settles the drop before it touches its arguments, so that a dropped
// line costs the tests of Admit and nothing more.

#define EVDEBUG_FRONT_END(level, tag, function, line, jobId, prefix)                    \
  do {                                                                                  \
    EvDebugFileInstance* target = Admit(level);                                         \
    if (target == nullptr) return;                                                      \
    va_list args;                                                                       \
    va_start(args, format);                                                             \
    Write(target, (level), (tag), (function), (line), (jobId), (prefix), format, args); \
    va_end(args);                                                                       \
  } while (0)

void EvDebug::Debug(const char* function, const char* format, ...) {
  EVDEBUG_FRONT_END(0, 0, function, 0, 0, nullptr);
}

void EvDebug::DebugLvl(const char* function, int level, const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, function, 0, 0, nullptr);
}

void EvDebug::DebugLvl(const char* function, int level, int64_t jobId, const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, function, 0, jobId, nullptr);
}

void EvDebug::DebugLvl(const char* function, int32_t tag, int level, int64_t jobId,
                       const char* format, ...) {
  EVDEBUG_FRONT_END(level, tag, function, 0, jobId, nullptr);
}

void EvDebug::DebugFLDJ(const char* function, uint32_t line, int level, int64_t jobId,
                        const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, function, line, jobId, nullptr);
}

void EvDebug::DebugJob(int level, const char* prefix, int64_t jobId, const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, nullptr, 0, jobId, prefix);
}

void EvDebug::DebugJob(const char* prefix, int64_t jobId, const char* format, ...) {
  EVDEBUG_FRONT_END(0, 0, nullptr, 0, jobId, prefix);
}

void EvDebug::LogMessage(int level, const char* function, uint32_t line, int64_t jobId,
                         const char* prefix, const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, function, line, jobId, prefix);
}

void EvDebug::Error(const char* function, const char* format, ...) {
  EVDEBUG_FRONT_END(-1, 0, function, 0, 0, nullptr);
}

void EvDebug::error(const char* format, ...) { EVDEBUG_FRONT_END(-1, 0, nullptr, 0, 0, nullptr); }

void EvDebug::debug(const char* format, ...) { EVDEBUG_FRONT_END(0, 0, nullptr, 0, 0, nullptr); }

void EvDebug::debug(int /*reserved*/, const char* format, ...) {
  EVDEBUG_FRONT_END(0, 0, nullptr, 0, 0, nullptr);
}

void EvDebug::debugLvl(int level, const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, nullptr, 0, 0, nullptr);
}

void EvDebug::debugLvl(int level, int64_t jobId, const char* format, ...) {
  EVDEBUG_FRONT_END(level, 0, nullptr, 0, jobId, nullptr);
}

#undef EVDEBUG_FRONT_END

void EvDebug::debug_args(const char* format, va_list args) {
  handleMsgEventDebug_NEW(0, 0, nullptr, 0, -1, 0, nullptr, format, args);
}

void EvDebug::traceIn(const char* name, int line) {
  if (line != 0) {
    debug("Entering [%s] Line [%d]", name ? name : "", line);
  } else {
    debug("Entering [%s]", name ? name : "");
  }
}

void EvDebug::traceOut(const char* name, int line) {
  if (line != 0) {
    debug("Exiting [%s] Line [%d]", name ? name : "", line);
  } else {
    debug("Exiting [%s]", name ? name : "");
  }
}

void EvDebug::logMessage(const char* text) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (target->state.load(std::memory_order_acquire) != EvDebugFileInstance::kInitialized) return;
  if (CHxLogger* logger = target->logger.load(std::memory_order_acquire)) logger->LogMessage(text);
}

// --- Refresh --------------------------------------------------------------------

uint32_t EvDebug::ReadSetting(const char* format, const std::string& module) {
  char name[1024];
  std::snprintf(name, sizeof name, format, module.c_str());
  ZBPlatformInfo store(0, 0);
  uint32_t value = 0;
  if (store.getNumber("EventManager", name, &value) != 1) return 0;
  return value;
}

void EvDebug::refreshAllParams() {
  refreshDebugLevel(nullptr);
  refreshLogFileSize();
  refreshMaxVersion();
}

void EvDebug::refreshDebugLevel(const char* name) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (target->state.load(std::memory_order_acquire) != EvDebugFileInstance::kInitialized) return;
  // First, so that the line below finds the instance refreshed.
  target->lastRefresh.store(NowSeconds(), std::memory_order_relaxed);
  target->storeStamp.store(zb::os::RegChangeStamp(HKEY_LOCAL_MACHINE), std::memory_order_relaxed);
  const uint32_t value =
      ReadSetting("%s_DEBUGLEVEL", name != nullptr ? std::string(name) : target->moduleName);
  const int32_t newLevel = value != 0 ? static_cast<int32_t>(value)
                                      : target->defaultDebugLevel.load(std::memory_order_relaxed);
  const int32_t oldLevel = target->debugLevel.load(std::memory_order_relaxed);
  if (newLevel == oldLevel) return;
  // Written under the old level.
  DebugLvl("EvDebug::refreshDebugLevel", 0, "Changing Debug level from %u to %u",
           static_cast<uint32_t>(oldLevel), static_cast<uint32_t>(newLevel));
  target->debugLevel.store(newLevel, std::memory_order_relaxed);
}

void EvDebug::refreshLogFileSize() {
  EvDebugFileInstance* target = EffectiveInstance();
  if (target->state.load(std::memory_order_acquire) != EvDebugFileInstance::kInitialized) return;
  CHxLogger* logger = target->logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  uint32_t size = ReadSetting("%s_MAXLOGFILESIZE", target->moduleName);
  if (size == 0) size = static_cast<uint32_t>(logger->GetDefaultLogFileSize());
  const uint64_t current = logger->GetLogFileSize();
  if (current == size) return;
  DebugLvl("EvDebug::refreshLogFileSize", 7, "Changing log file size from %llu MB to %u MB",
           static_cast<unsigned long long>(current), size);
  logger->SetLogFileSize(size);
}

void EvDebug::refreshMaxVersion() {
  EvDebugFileInstance* target = EffectiveInstance();
  if (target->state.load(std::memory_order_acquire) != EvDebugFileInstance::kInitialized) return;
  CHxLogger* logger = target->logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const uint32_t read = ReadSetting("%s_MAXLOGFILEBACKUPS", target->moduleName);
  const int32_t versions =
      read != 0 ? evdebug_internal::BackupCountOf(read) : logger->GetDefaultMaxVersions();
  const int32_t current = logger->GetMaxVersions();
  if (current == versions) return;
  DebugLvl("EvDebug::refreshMaxVersion", 7, "Changing log file count from %d to %d ", current,
           versions);
  logger->SetMaxVersions(versions);
}

void EvDebug::refreshLoggingSwitch() {
  if (ReadSetting("ALL_TurnOffLogging", std::string()) == 0) {
    m_bTurnOffAllLogs.store(false, std::memory_order_relaxed);
  } else if (!m_bTurnOffAllLogs.load(std::memory_order_relaxed)) {
    // Goes out: the switch is still clear.
    Error("EvDebug::refreshLoggingSwitch",
          "Disable all logging switch is enabled. Hence not logging");
    m_bTurnOffAllLogs.store(true, std::memory_order_relaxed);
  }
  if (m_bTurnOffAllLogs.load(std::memory_order_relaxed)) return;

  // The list is looked at and changed under its lock; the setting is read and
  // the line written without it, so the lock stays a leaf a fork can take.
  const std::string& module = instance->moduleName;
  {
    ZbCriticalSectionLock guard(&OffListLock());
    if (std::find(LogList.begin(), LogList.end(), module) != LogList.end()) return;
  }
  if (ReadSetting("%s_TurnOffLogging", module) == 0) {
    instance->turnOff.store(false, std::memory_order_relaxed);
    return;
  }
  Error("EvDebug::refreshLoggingSwitch",
        "Disable module logging switch is enabled. Hence not logging");
  instance->turnOff.store(true, std::memory_order_relaxed);
  ZbCriticalSectionLock guard(&OffListLock());
  if (std::find(LogList.begin(), LogList.end(), module) == LogList.end()) LogList.push_back(module);
}

// --- Settings of the effective instance ------------------------------------------

int EvDebug::getDebugLevel() {
  return EffectiveInstance()->debugLevel.load(std::memory_order_relaxed);
}

void EvDebug::setDebugLevel(int level) {
  EffectiveInstance()->debugLevel.store(level, std::memory_order_relaxed);
}

int64_t EvDebug::getJobId() { return EffectiveInstance()->jobId.load(std::memory_order_relaxed); }

void EvDebug::setJobId(int64_t jobId) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (AmIAService() != 0 && target == &DefaultInstance()) {
    DebugLvl("EvDebug::setJobId", 7,
             "Trying to set a global job id for the process that is marked as service.");
    return;
  }
  target->jobId.store(jobId, std::memory_order_relaxed);
}

const char* EvDebug::getModuleName() { return EffectiveInstance()->moduleName.c_str(); }

void EvDebug::setPrefixMessage(const char* prefix) {
  EvDebugFileInstance* target = EffectiveInstance();
  {
    ZbCriticalSectionLock guard(&OffListLock());
    target->prefix = prefix != nullptr ? prefix : "";
    target->hasPrefix_.store(!target->prefix.empty(), std::memory_order_release);
  }
  refreshDebugLevel(nullptr);
}

// --- Per-thread instance stack ------------------------------------------------------

bool EvDebug::ThLvlInst_Init() {
  // Thread-local storage needs no slot of its own: it always exists.
  return true;
}

EvDebugFileInstance* EvDebug::ThLvlInst_PeekTOS() {
  return t_stack != nullptr && !t_stack->empty() ? t_stack->back() : nullptr;
}

ThLvlEvDebugFileInstance::ThLvlEvDebugFileInstance(EvDebugFileInstance* instance) {
  if (instance == nullptr) return;
  EvDebug::ThLvlInst_Init();
  ThLvlInst_Push(instance);
  g_liveScopes.fetch_add(1, std::memory_order_relaxed);
}

ThLvlEvDebugFileInstance::~ThLvlEvDebugFileInstance() {
  if (!pushed_) return;
  ThLvlInst_Pop();
  g_liveScopes.fetch_sub(1, std::memory_order_relaxed);
}

void ThLvlEvDebugFileInstance::ThLvlInst_Push(EvDebugFileInstance* instance) {
  if (t_stack == nullptr) t_stack = new std::deque<EvDebugFileInstance*>;
  t_stack->push_back(instance);
  pushed_ = true;
}

void ThLvlEvDebugFileInstance::ThLvlInst_Pop() {
  if (t_stack == nullptr) return;
  if (!t_stack->empty()) t_stack->pop_back();
  if (t_stack->empty()) {
    delete t_stack;
    t_stack = nullptr;
  }
}
