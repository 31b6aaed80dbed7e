// The service-daemon watch: one thread that waits for the daemon's alive mutex
// and ends the process when the daemon has gone, unless the host copes.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/zblib/shared/evdebug_daemonwatch_internal.h"
#include "common/zblib/shared/named_object_log.h"
#include "platform/os/error.h"
#include "platform/os/kernel_object.h"
#include "platform/os/process_identity.h"
#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbdterminationhandler.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbplatforminfo.h"
#include "shared/zblib/zbsync.h"
#include "shared/zblib/zbthread.h"

ZBDTerminationCallBack ZBDTerminationHandler::zbdTerminationCallBack = nullptr;

namespace {

constexpr const char* kZbdSection = "Zbd";
constexpr const char* kDisableValue = "nDisableZBDMonitoring";
constexpr uint32_t kDefaultDelayMs = 20000;

// The watch thread, started once, and the event that stops it when the
// library is unloaded. Never destroyed: at process exit the globals go
// before the library's destructor asks the thread to stop.
struct Watch {
  ZbThread thread;
  zb::os::Handle quit;     // manual reset, set once
  uint32_t processId = 0;  // a forked child has no watch thread
};
Watch& TheWatch() {
  static Watch* const watch = new Watch;
  return *watch;
}

// Waits `milliseconds` or until the watch is told to stop: true when told.
bool StopRequested(uint32_t milliseconds) {
  return zb::os::WaitForObject(TheWatch().quit, milliseconds) == zb::os::kWaitObject0;
}

// The grace before the process is ended.
uint32_t DelayMs() {
  const std::string text(zb::os::SettingValue(zb::os::Setting::kZbdDelayMs));
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || value > 0x7FFFFFFFul) return kDefaultDelayMs;
  return static_cast<uint32_t>(value);
}

bool WatchSwitchedOn() {
  const std::string_view value = zb::os::SettingValue(zb::os::Setting::kZbdWatch);
  return value != "0" && value != "false" && value != "no";
}

bool DisabledInStore() {
  ZBPlatformInfo store(0, 0);
  uint32_t disabled = 0;
  return store.getNumber(kZbdSection, kDisableValue, &disabled) == 1 && disabled != 0;
}

std::string ProcessName() {
  ZbCriticalSectionLock guard(&evdebug_internal::IdentityLock());
  return EvDebug::c_processName;
}

// What happens once the daemon is down: 0 when the process keeps running;
// otherwise the process ends.
uint32_t ShutDownProcess() {
  static constexpr const char* kFunction = "ShutDownProcess";
  const std::string name = ProcessName();
  EvDebug().Debug(kFunction, "ZBD is down!");
  EvDebug().DebugLvl(kFunction, 10, "Notifying process : [%s] that ZBD is down.", name.c_str());
  ZBDTerminationCallBack callback = ZBDTerminationHandler::getRegisteredZBDTerminationCallBack();
  // A host that took its callback back has not asked to be ended.
  if (callback == nullptr) {
    EvDebug().Debug(kFunction, "No callback is registered: process [%s] keeps running",
                    name.c_str());
    return 0;
  }
  if (callback()) return 0;
  if (StopRequested(DelayMs())) return 0;
  EvDebug().Debug(kFunction, "Shutting down process : [%s] as ZBD is down", name.c_str());
  zb::os::EndCurrentProcess(1);
}

uint32_t WaitTillZBDTerminates(void* /*unused*/) {
  static constexpr const char* kFunction = "WaitTillZBDTerminates";
  if (!ZBDTerminationHandler::_WaitForZBDTermination(&TheWatch().quit, zb::os::kInfinite)) return 0;
  if (DisabledInStore()) {
    EvDebug().Debug(kFunction, "Registry key [%s]/[%s] is set. Ignoring ZBD termination",
                    kZbdSection, kDisableValue);
    return 0;
  }
  return ShutDownProcess();
}

void startMonitoringZBD() {
  static constexpr const char* kFunction = "startMonitoringZBD";
  if (DisabledInStore()) {
    EvDebug().Debug(kFunction, "Registry key [%s]/[%s] is set. Ignoring ZBD monitoring",
                    kZbdSection, kDisableValue);
    return;
  }
  ZBPI_Base base;
  const char* home = base.getSolmiraDirectory();
  if (home == nullptr || *home == '\0') {
    EvDebug().Debug(kFunction, "Error retrieving home directory.");
    return;
  }
  // The link /proc/self/exe is absolute and resolved already.
  const std::string path = zb::os::CurrentExecutablePath();
  if (path.empty()) {
    EvDebug().Debug(kFunction, "Error identifying executable path. Error : [%u]",
                    zb::os::GetLastError());
    return;
  }
  // A substring test, as the product has always made it; case matters on
  // Linux file systems.
  if (path.find(home) == std::string::npos) {
    EvDebug().Debug(kFunction, "(%s) is not a Zembrik process. Ignoring ZBD termination",
                    path.c_str());
    return;
  }
  Watch& watch = TheWatch();
  watch.processId = zb::os::GetCurrentProcessId();
  bool existed = false;
  if (zb::os::CreateEventObject(nullptr, true, false, 0, &watch.quit, &existed) != 0 ||
      watch.thread.createThread(&WaitTillZBDTerminates, nullptr) == nullptr) {
    EvDebug().Debug(kFunction, "Error creating thread to monitor ZBD termination");
  }
}

}  // namespace

void evdebug_internal::StartDaemonWatchOnce() {
  if (ZBDTerminationHandler::getRegisteredZBDTerminationCallBack() == nullptr) return;
  if (!WatchSwitchedOn()) return;
  if (EvDebug::zbdMonitoringInitialized.exchange(true)) return;
  startMonitoringZBD();
}

void evdebug_internal::StopDaemonWatch() {
  Watch& watch = TheWatch();
  // Not from the watch itself (a callback that ends the process), nor in a
  // forked child, which has no such thread to wait for.
  if (!watch.thread.threadInProgress() || watch.processId != zb::os::GetCurrentProcessId() ||
      watch.thread.getThreadID() == ZbThread::getCurrentThreadID()) {
    return;
  }
  (void)zb::os::SetEventObject(watch.quit);
  (void)watch.thread.joinThread();
}

// --- ZBDTerminationHandler -------------------------------------------------------

void ZBDTerminationHandler::registerCallbackForZBDTermination(ZBDTerminationCallBack& callback) {
  zbdTerminationCallBack = callback;
}

ZBDTerminationCallBack ZBDTerminationHandler::getRegisteredZBDTerminationCallBack() {
  return zbdTerminationCallBack;
}

void ZBDTerminationHandler::unregisterCallbackForZBDTermination() {
  zbdTerminationCallBack = nullptr;
}

void ZBDTerminationHandler::_GenerateZBDAliveCheckMutexName(char* buffer, int size) {
  if (buffer == nullptr || size < 1) {
    EvDebug().DebugLvl("ZBDTerminationHandler::_GenerateZBDAliveCheckMutexName", -1,
                       "Invalid buffer passed to GenerateZBDAliveCheckMutexName");
    return;
  }
  const char* focus = ZBPI_Focus::getFocus();
  std::snprintf(buffer, static_cast<size_t>(size), "Global\\ZBDALIVE-%s",
                focus != nullptr ? focus : "");
  buffer[size - 1] = '\0';
}

bool ZBDTerminationHandler::_WaitForZBDAliveMutex(const zb::os::Handle* mutex,
                                                  const zb::os::Handle* quitEvent,
                                                  uint32_t milliseconds) {
  static constexpr const char* kFunction = "ZBDTerminationHandler::_WaitForZBDAliveMutex";
  const zb::os::Handle* objects[2] = {mutex, quitEvent};
  const uint32_t count = quitEvent != nullptr ? 2 : 1;
  const uint32_t result = mutex == nullptr
                              ? zb::os::kWaitFailed
                              : zb::os::WaitForObjects(objects, count, false, milliseconds);
  switch (result) {
    case zb::os::kWaitObject0:
      EvDebug().DebugLvl(kFunction, -1, "ZBD Alive Check acquired Mutex");
      (void)zb::os::ReleaseMutexObject(*mutex);
      return true;
    case zb::os::kWaitAbandoned0:
      EvDebug().DebugLvl(kFunction, -1, "ZBD Alive Check acquired Mutex, Abandoned");
      (void)zb::os::ReleaseMutexObject(*mutex);
      return true;
    case zb::os::kWaitObject0 + 1:
      EvDebug().DebugLvl(kFunction, 1, "ZBD Alive Check Quit Event Signaled");
      return false;
    case zb::os::kWaitTimeout:
      EvDebug().DebugLvl(kFunction, 5, "ZBD Alive Check WaitForSingleObject Time-Out");
      return false;
    case zb::os::kWaitFailed:
      EvDebug().DebugLvl(kFunction, -1, "ZBD Alive Check WaitForSingleObject Failed %u",
                         zb::os::GetLastError());
      return false;
    default:
      EvDebug().DebugLvl(kFunction, -1, "ZBD Alive Check WaitForSingleObject Unknown Error, %u",
                         result);
      return false;
  }
}

bool ZBDTerminationHandler::_WaitForZBDTermination(const zb::os::Handle* quitEvent,
                                                   uint32_t milliseconds) {
  static constexpr const char* kFunction = "ZBDTerminationHandler::_WaitForZBDTermination";
  if (milliseconds == zb::os::kInfinite) {
    EvDebug().DebugLvl(kFunction, 1, "Waiting for ZBD Termination");
  }
  char name[256];
  _GenerateZBDAliveCheckMutexName(name, sizeof name);
  // The platform layer opens a global name only when root or the service
  // account made it: an object anyone else made says nothing about the
  // daemon, and counts as no object.
  zb::os::Handle mutex;
  if (zb::os::OpenMutexObject(name, &mutex) != 0) {
    const uint32_t error = zb::os::GetLastError();
    LogRefusedNamedObject(kFunction, name);
    EvDebug().DebugLvl(kFunction, -1, "Failed to Open ZBDAliveChecking Mutex, %s, %u", name, error);
    return true;
  }
  EvDebug().DebugLvl(kFunction, 1, "Watching ZBDAliveChecking Mutex %s", name);
  return _WaitForZBDAliveMutex(&mutex, quitEvent, milliseconds);
}
