// The service-daemon watch as log initialisation starts it; not exported.
#pragma once

namespace evdebug_internal {

// Starts the watch once per process when a termination callback is
// registered (EvDebug::zbdMonitoringInitialized records the attempt, whether
// or not a thread came of it). Called by log initialisation.
void StartDaemonWatchOnce();

// Stops the watch thread and waits for it to end: the library's code must
// not run on it once the library is unloaded. Called by the library's
// destructor; a thread inside the host's callback is waited for.
void StopDaemonWatch();

}  // namespace evdebug_internal
