// The service-daemon watch as log initialisation starts it; not exported.
#pragma once

namespace evdebug_internal {

// Starts the watch once per process when a termination callback is
// registered (EvDebug::zbdMonitoringInitialized records the attempt, whether
// or not a thread came of it). Called by log initialisation.
void StartDaemonWatchOnce();

}  // namespace evdebug_internal
