// State shared by the files of the log handle (evdebug*.cc); not exported.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/hxutils/hx_time.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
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
// A backup count from its DWORD setting as the logger takes it: a count past
// the largest int is "very many", never a negative one the logger reads as 0.
inline int32_t BackupCountOf(uint32_t count) {
  return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
}
// The time `count` units of `unitSeconds` before `now`, for the age limits
// of log maintenance. A span too long to count, or a negative count, gives
// the earliest stamp that is not clear: nothing is older, so nothing goes.
CTimeStamp TimeBefore(const CTimeStamp& now, int64_t count, int64_t unitSeconds);
// At unload: gives the utility library its null writer when our bridge is
// still its writer, and takes our streaming hook out of its loggers.
void HandBackLogWriter();

// What the host-identity step of one initialisation switched on.
struct IdentityStep {
  int32_t fdsetSize = 0;
  bool fastLoopBack = false;
};
// Whether the host identity is recorded (the statics of EvDebug are final).
bool HostIdentityRecorded();
// Records the host identity; false, with nothing recorded, when the
// machine's client name cannot be had. Called under the logger-list lock.
bool RecordHostIdentity(const std::string& module, ZBPlatformInfo& store, IdentityStep* step);
// The host name's first address as text; "Not found" when it does not
// resolve.
std::string AddressListText();
// Applies "Session"/"<process>_AffinityMask" (or "All_AffinityMask") once
// per process; what happens is written through `handle`.
void ApplyProcessorAffinity(EvDebug& handle);

}  // namespace evdebug_internal
