// State shared by the files of the log handle (evdebug*.cc); not exported.
#pragma once

#include <atomic>
#include <cstdint>

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbsync.h"

namespace evdebug_internal {

// The instance of every handle built without one.
EvDebugFileInstance& DefaultInstance();
// OffListLock() and IdentityLock() are declared with the handle.
// Seconds between two settings refreshes of an instance; 0 until the first
// initialisation fixes it.
extern std::atomic<int32_t> g_refreshPeriod;
// Seconds since 1970 through the utility library's replaceable clock.
int32_t NowSeconds();
// At unload: gives the utility library its null writer when our bridge is
// still its writer, and takes our streaming hook out of its loggers.
void HandBackLogWriter();

}  // namespace evdebug_internal
