// The log handle's run-time settings (levels, sizes, backups, module name,
// how the logger keeps its file), the per-module default retention and the
// waits that hold a process for a debugger.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/zblib/shared/evdebug_internal.h"
#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/hx_logger.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/debugger.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"

namespace {

constexpr uint32_t kSecondsPerDay = 86400;
// What getAccessMethod answers, and the one value of setAccessMethod that
// closes the file between writes.
constexpr int kAccessKeepOpen = 100;
constexpr int kAccessOpenPerWrite = 200;

// The acquire load pairs with a release store of the state: a thread that sees kInitialized then
// also sees what was written to the instance before that store.
bool Initialized(const EvDebugFileInstance* instance) {
  return instance->state.load(std::memory_order_acquire) == EvDebugFileInstance::kInitialized;
}

// The logger of an initialised instance, else null.
CHxLogger* LoggerOf(const EvDebugFileInstance* instance) {
  // Can be null for an initialised instance too, so each caller tests the result.
  return Initialized(instance) ? instance->logger.load(std::memory_order_acquire) : nullptr;
}

// Getter, setter and reset below share this name, and the pruning look-up in
// EvDebugLogSettingManager spells out the same suffix; a change here must be made there as well.
std::string RetainValueName(const std::string& module) {
  return module + "_RetainLogsInDays_Default";
}

// "<name>_DEBUGWAITTIME", bounded as every value name of the handle.
std::string WaitValueName(const char* name) {
  char buffer[1024];
  // snprintf cuts the result to 1023 characters and always ends it, so a very long name loses part
  // or all of the suffix. A null name gives just "_DEBUGWAITTIME".
  std::snprintf(buffer, sizeof buffer, "%s_DEBUGWAITTIME", name != nullptr ? name : "");
  return buffer;
}

}  // namespace

// --- Levels, sizes and backups ----------------------------------------------------------

int EvDebug::getDefaultDebugLevel() {
  // Asks the handle's own instance, not the effective one, and answers -2 when the handle is not
  // initialised. Relaxed order is enough, since the level is a lone number that publishes no other
  // data.
  return IsInitialized() ? instance->defaultDebugLevel.load(std::memory_order_relaxed) : -2;
}

void EvDebug::setDefaultDebugLevel(int level) {
  if (IsInitialized()) instance->defaultDebugLevel.store(level, std::memory_order_relaxed);
}

// The current size is that of the effective instance, while the default-size pair below works on
// the handle's own. Without a logger, getters answer 0 and setters drop the value silently.
uint64_t EvDebug::getLogFileSize() {
  CHxLogger* logger = LoggerOf(EffectiveInstance());
  return logger != nullptr ? logger->GetLogFileSize() : 0;
}

void EvDebug::setLogFileSize(uint64_t megabytes) {
  if (CHxLogger* logger = LoggerOf(EffectiveInstance())) logger->SetLogFileSize(megabytes);
}

uint64_t EvDebug::getDefaultLogFileSize() {
  // LoggerOf reads through the pointer it is given, so IsInitialized has to be asked before the
  // instance is passed on.
  CHxLogger* logger = IsInitialized() ? LoggerOf(instance) : nullptr;
  return logger != nullptr ? logger->GetDefaultLogFileSize() : 0;
}

void EvDebug::setDefaultLogFileSize(uint64_t megabytes) {
  CHxLogger* logger = IsInitialized() ? LoggerOf(instance) : nullptr;
  if (logger != nullptr) logger->SetDefaultLogFileSize(megabytes);
}

int EvDebug::getMaxVersion() {
  CHxLogger* logger = LoggerOf(EffectiveInstance());
  return logger != nullptr ? logger->GetMaxVersions() : 0;
}

int EvDebug::getDefaultMaxVersion() {
  CHxLogger* logger = IsInitialized() ? LoggerOf(instance) : nullptr;
  return logger != nullptr ? logger->GetDefaultMaxVersions() : 0;
}

// --- Names and the logger's switches ------------------------------------------------------

const char* EvDebug::getApplicationName() {
  EvDebugFileInstance* target = EffectiveInstance();
  return Initialized(target) ? target->moduleName.c_str() : "";
}

// Also changes which stored values the handle uses, as the retention and wait names are built from
// the module name. The name has to be in place before the level is refreshed.
void EvDebug::setModuleName(const char* name) {
  EffectiveInstance()->moduleName = name != nullptr ? name : "";
  refreshDebugLevel(nullptr);
}

void EvDebug::setLogToSTDOUT(bool toStdout) {
  if (CHxLogger* logger = LoggerOf(EffectiveInstance())) logger->SetLogToStdout(toStdout);
}

void EvDebug::SetRetryOnLogOpenFail(bool retry) {
  if (CHxLogger* logger = LoggerOf(EffectiveInstance())) logger->SetRetryOnLogOpenFail(retry);
}

void EvDebug::setAccessMethod(int method) {
  if (CHxLogger* logger = LoggerOf(EffectiveInstance())) {
    // Only 200 closes the file between writes; every other number, 100 or not, keeps it open.
    logger->SetKeepLogFileOpen(method != kAccessOpenPerWrite);
  }
}

// Answers 0 when not initialised, 100 when the logger keeps its file open, and 200 otherwise,
// which includes having no logger.
int EvDebug::getAccessMethod() {
  if (!Initialized(EffectiveInstance())) return 0;
  CHxLogger* logger = instance->logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->GetKeepLogFileOpen() ? kAccessKeepOpen : kAccessOpenPerWrite;
}

bool EvDebug::canUserWriteToLog() {
  CHxLogger* logger = LoggerOf(EffectiveInstance());
  return logger != nullptr && logger->CanUserWriteToLog();
}

int EvDebug::getAppDebugLevel(const char* application) {
  return ZBPlatformInfo(0, 0).getAppDebugLevel(application);
}

void EvDebug::IncStatsCounter(const std::string& /*name*/) {}

void EvDebug::LogStats(const std::string& /*name*/) {}

// --- Default retention ------------------------------------------------------------------

bool EvDebug::getDefaultRetainLogsTill(uint32_t& seconds) {
  seconds = 0;
  EvDebugFileInstance* target = EffectiveInstance();
  if (!Initialized(target)) return false;
  const std::string name = RetainValueName(target->moduleName);
  uint32_t days = 0;
  if (ZBPlatformInfo(0, 0).getNumber("EventManager", name.c_str(), &days) != 1) {
    DebugLvl("EvDebug::getDefaultRetainLogsTill", 10, "Failed to get [%s\\%s]", "EventManager",
             name.c_str());
    return false;
  }
  // A count of days past what the seconds can hold means "as long as can be".
  seconds = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{days} * kSecondsPerDay, UINT32_MAX));
  DebugLvl("EvDebug::getDefaultRetainLogsTill", 7, "Get [%s\\%s] to %u", "EventManager",
           name.c_str(), seconds);
  return true;
}

// Zero removes the stored value instead of writing it.
void EvDebug::setDefaultRetainLogsTill(uint32_t seconds) {
  if (seconds == 0) {
    resetDefaultRetainLogsTill();
    return;
  }
  EvDebugFileInstance* target = EffectiveInstance();
  if (!Initialized(target)) return;
  const std::string name = RetainValueName(target->moduleName);
  // Rounds down to whole days but never below one: 3600 gives 1, 172799 gives 1, 172800 gives 2. A
  // stored 0 would be read as "not set" when logs are pruned. What getDefaultRetainLogsTill
  // returns later can thus differ from what was set: 100000 comes back as 86400.
  const uint32_t days = seconds / kSecondsPerDay != 0 ? seconds / kSecondsPerDay : 1;
  if (ZBPlatformInfo(0, 0).setNumber("EventManager", name.c_str(), days) == 1) {
    DebugLvl("EvDebug::setDefaultRetainLogsTill", 7, "Set [%s\\%s] to %u", "EventManager",
             name.c_str(), seconds);
  } else {
    DebugLvl("EvDebug::setDefaultRetainLogsTill", 7, "Failed to set [%s\\%s] to %u", "EventManager",
             name.c_str(), seconds);
  }
}

void EvDebug::resetDefaultRetainLogsTill() {
  EvDebugFileInstance* target = EffectiveInstance();
  if (!Initialized(target)) return;
  const std::string name = RetainValueName(target->moduleName);
  ZBPlatformInfo store(0, 0);
  uint32_t days = 0;
  // A value that isn't there is no failure: the call ends without a log line.
  if (store.getNumber("EventManager", name.c_str(), &days) != 1) return;
  if (store.deleteField("EventManager", name.c_str()) == 1) {
    DebugLvl("EvDebug::resetDefaultRetainLogsTill", 7, "Deleted [%s\\%s]", "EventManager",
             name.c_str());
  } else {
    DebugLvl("EvDebug::resetDefaultRetainLogsTill", 7, "Failed to delete [%s\\%s]", "EventManager",
             name.c_str());
  }
}

// --- Debugger waits -----------------------------------------------------------------------

void EvDebug::debugWait() {
  EvDebugFileInstance* target = EffectiveInstance();
  if (Initialized(target)) DebugWait(WaitValueName(target->moduleName.c_str()).c_str());
}

void EvDebug::debugWait(const char* name) { debugWait(name, -1); }

// The handle's level must reach the given one. The overload without a level passes -1, which a
// handle level of -1 or more satisfies.
void EvDebug::debugWait(const char* name, int level) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (Initialized(target) && target->debugLevel.load(std::memory_order_relaxed) >= level) {
    DebugWait(WaitValueName(name).c_str());
  }
}

bool EvDebug::debugWaitOnFile(const char* name) { return debugWaitOnFile(name, -1); }

// False when the handle is not initialised or its level is too low; otherwise the answer of
// DebugWaitOnFile.
bool EvDebug::debugWaitOnFile(const char* name, int level) {
  EvDebugFileInstance* target = EffectiveInstance();
  if (!Initialized(target) || target->debugLevel.load(std::memory_order_relaxed) < level) {
    return false;
  }
  return DebugWaitOnFile(WaitValueName(name).c_str());
}

// Up to `seconds` one-second sleeps, ended early (with a break into it) when
// a debugger attaches.
void EvDebug::WaitForDebugger(const char* function, const char* valueName, uint32_t seconds) {
  Debug(function,
        "*** Waiting for the debugger to attach, since the registry key [%s], value [%lu] is "
        "present",
        valueName, static_cast<unsigned long>(seconds));
  // The check follows each sleep, so an attached debugger is noticed after about a second at most.
  // Both callers have already ruled out one that was attached beforehand. If none comes, the
  // process simply goes on after the last round.
  for (uint32_t i = 0; i < seconds; ++i) {
    HXSLEEP_InTeRnAl(1000);
    if (zb::os::IsDebuggerPresent()) {
      Debug(function, "** Ending sleep because debugger has been attached.");
      zb::os::DebugBreak();
      return;
    }
  }
}

void EvDebug::DebugWait(const char* valueName) {
  uint32_t seconds = 0;
  if (ZBPlatformInfo(0, 0).getNumber("EventManager", valueName, &seconds) != 1) return;
  // Here 0 means no wait at all, whereas DebugWaitOnFile takes a stored 0 as the order to wait on
  // a marker file.
  if (seconds == 0 || zb::os::IsDebuggerPresent()) return;
  WaitForDebugger("EvDebug::DebugWait", valueName, seconds);
}

// False means there was nothing to wait for: no such value, or a debugger already attached. True
// means the setting was acted on, even if the marker file could not be created. A non-zero value
// is a wait in seconds, 0 a wait with no time limit.
bool EvDebug::DebugWaitOnFile(const char* valueName) {
  uint32_t seconds = 0;
  if (ZBPlatformInfo(0, 0).getNumber("EventManager", valueName, &seconds) != 1) return false;
  if (zb::os::IsDebuggerPresent()) return false;
  if (seconds != 0) {
    WaitForDebugger("EvDebug::DebugWaitOnFile", valueName, seconds);
    return true;
  }
  // Without the product's temporary folder there is no place for the marker
  // file: the wait is reported as one that could not start.
  ZBPI_Base base;
  const char* temp = base.getSolmiraTempDirectory();
  // A null folder is turned into an empty string first, as std::string must not be built from a
  // null pointer.
  std::string path = temp != nullptr ? temp : "";
  // Append extends the path in place, so ".resume" has to follow it: value name FOO_DEBUGWAITTIME
  // gives FOO_DEBUGWAITTIME.resume in the folder. The suffix is added even when nothing was
  // placed, but then the path only serves the log line.
  const bool placed = !path.empty() && !FXPath::Append(path, valueName).IsError();
  path += ".resume";
  CHxError created =
      placed ? CHxError::Success()
             : FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("EvDebug::DebugWaitOnFile"),
                                       ERROR_PATH_NOT_FOUND, "No temporary folder is set");
  // CREATE_ALWAYS also accepts a marker left over from an earlier run. The handle's scope ends
  // with this block, before the wait begins.
  if (placed) {
    auto_handle file;
    created = FXFile::ZBCreateFile(file, path, GENERIC_READ, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL);
  }
  if (created.IsError()) {
    Debug("EvDebug::DebugWaitOnFile", "Failed to create .resume file [%s], err=[%s]", path.c_str(),
          created.AsString().c_str());
    return true;
  }
  // Must be logged before the loop, since it tells the operator which file to remove. Only the
  // file's removal ends that loop; attaching a debugger does not.
  Debug("EvDebug::DebugWaitOnFile",
        "Additional setting [%s] with value 0 is present. Creating file [%s], please remove it to "
        "continue.",
        valueName, path.c_str());
  while (zb::os::PathExists(path.c_str())) HXSLEEP_InTeRnAl(1000);
  return true;
}

void EvDebug::debugBreak(const char* path, const char* function, int line, int level,
                         bool announce) {
  if (path == nullptr || getDebugLevel() < level) return;
  // Starting as "already announced" is what silences the message when the caller wants none.
  bool announced = !announce;
  // Waits while `file` exists; the first wait of the call says so.
  auto waitWhile = [&](const std::string& file, int sourceLine) {
    while (zb::os::PathExists(file.c_str())) {
      if (!announced) {
        // A null function is printed as an empty text, because %s must not be given a null
        // pointer.
        debug("EvDebug::debugBreak(%d): -Debug-: Waiting because file %s exists. [%s:%d]",
              sourceLine, file.c_str(), function != nullptr ? function : "", line);
        announced = true;
      }
      HXSLEEP_InTeRnAl(1000);
    }
  };
  const std::string base = path;
  // The number is only printed in the message and has no part in the wait.
  waitWhile(base, 2230);
  waitWhile(base + ".go", 2230);
  if (function == nullptr) return;
  std::string name = function;
  for (char& c : name) {
    // Each colon is replaced on its own, so "::" becomes two dots; a marker file has to be named
    // accordingly.
    if (c == ':') c = '.';
  }
  const std::string withFunction = base + "." + name;
  waitWhile(withFunction, 2255);
  waitWhile(withFunction + ".go", 2255);
  if (line > 0) {
    const std::string withLine = withFunction + "." + std::to_string(line);
    waitWhile(withLine, 2255);
    waitWhile(withLine + ".go", 2255);
  }
}

// --- Formatting -------------------------------------------------------------------------

char* EvDebug::printStringFormatted(const MsgEventFormatted& record, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  // Ten characters of date, a space, eight of time and the terminator make exactly 20; the
  // precisions in the format keep to that whatever the record holds.
  char stamp[20];
  std::snprintf(stamp, sizeof stamp, "%.10s %.8s", record.date, record.time);
  uint32_t processId;
  {
    // The lock covers only the copy of the shared process id, so no formatting is done while
    // holding it.
    ZbCriticalSectionLock guard(&evdebug_internal::IdentityLock());
    processId = c_processId;
  }
  std::snprintf(buffer, size, "%ld %4lx %s %s", static_cast<long>(processId),
                static_cast<unsigned long>(zb::os::CurrentThreadId()), stamp,
                record.message != nullptr ? record.message : "");
  return buffer;
}
