// ZBDTerminationHandler: ends a product process when the instance's service
// daemon goes away, unless the host says it copes.
//
// The daemon holds the named mutex "Global\ZBDALIVE-<focus>" for as long as it
// runs. A host that must not outlive it registers a callback before its first
// log initialisation; that initialisation starts one watch thread (only for an
// executable under the product folder, "Base"/"dSOLMIRAHOME", and unless
// "Zbd"/"nDisableZBDMonitoring" is set). When the mutex can be taken, or
// cannot be opened at all, the daemon counts as down: the callback runs on
// the watch thread; true keeps the process running, false ends it with exit
// code 1 after a grace of 20 s. So a process started while no daemon runs
// ends about 20 s after its first log initialisation.
//
// Only a mutex made by root (or by $SOLMIRA_SERVICE_ACCOUNT) is opened: the
// platform layer refuses a global name anyone else made, and such an object
// counts as no mutex (the refusal is logged with its owner). A callback
// unregistered (null) when the daemon goes keeps the process running.
// $SOLMIRA_ZBD_WATCH=0 keeps the watch from starting; $SOLMIRA_ZBD_DELAY_MS
// sets the grace.
//
// The building blocks are public for hosts that watch on threads of their
// own. Callback and start flag are plain statics: register before the log
// initialisation that is to start the watch.
#pragma once

#include <cstdint>

namespace zb::os {
class Handle;
}

using ZBDTerminationCallBack = bool (*)();

class ZBDTerminationHandler {
 public:
  ZBDTerminationHandler() = default;
  ZBDTerminationHandler(const ZBDTerminationHandler&) = default;
  // Nothing to assign: the class has no fields.
  ZBDTerminationHandler& operator=(const ZBDTerminationHandler&) { return *this; }
  ZBDTerminationHandler& operator=(ZBDTerminationHandler&&) { return *this; }

  // Stores the callback, replacing any earlier one.
  static void registerCallbackForZBDTermination(ZBDTerminationCallBack& callback);
  static ZBDTerminationCallBack getRegisteredZBDTerminationCallBack();
  // Stores null; a running watch goes on, and keeps the process running.
  static void unregisterCallbackForZBDTermination();

  // The alive mutex's name into `buffer` of `size` bytes, cut to size - 1
  // characters and always terminated; a null buffer writes nothing.
  static void _GenerateZBDAliveCheckMutexName(char* buffer, int size);
  // Waits up to `milliseconds` (zb::os::kInfinite: no limit) on an opened
  // alive mutex and, when not null, the quit event. True when the mutex was
  // taken (released or abandoned: the daemon is down); it is given back at
  // once.
  static bool _WaitForZBDAliveMutex(const zb::os::Handle* mutex, const zb::os::Handle* quitEvent,
                                    uint32_t milliseconds);
  // Opens the alive mutex and waits on it as above. True also when the mutex
  // cannot be opened (missing, or made by neither root nor the service
  // account).
  static bool _WaitForZBDTermination(const zb::os::Handle* quitEvent, uint32_t milliseconds);

 private:
  static ZBDTerminationCallBack zbdTerminationCallBack;
};
