#include <cstdint>

#include "laptop2jobstatus_internal.h"
#include "named_object_log.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/kernel_object.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "shared/zblib/mdsync.h"

namespace laptop2jobstatus {

int32_t Now32() { return static_cast<int32_t>(hx::NowUnixSecondsCoarse()); }

int32_t ProgressPercent(uint64_t files, uint64_t filesTotal, uint64_t bytes, uint64_t bytesTotal,
                        bool byBytes) {
  const uint64_t count = byBytes ? bytes : files;
  const uint64_t total = byBytes ? bytesTotal : filesTotal;
  const uint64_t share = byBytes ? 60 : 50;
  // No total yet: only the share that the steps before the copy stand for.
  if (total == 0) return 25;
  // Exact in 128 bits (count * share may pass 64). A count past its total
  // shows past 85 or 75, as displays expect; one so far past that the value
  // would not fit stops at the largest, so a percent never falls as a count grows.
  const unsigned __int128 percent = static_cast<unsigned __int128>(count) * share / total + 25;
  return percent > INT32_MAX ? INT32_MAX : static_cast<int32_t>(percent);
}

void SignalStatusEvent() {
  // Every local user may wait on and set it (the authenticated users of the
  // original access list); only a privileged account can make the name.
  zb::os::Handle event;
  bool existed = false;
  if (zb::os::CreateEventObject(Laptop2JobStatus::kStatusEventName, true, false,
                                kMDObjectModeAllUsers, &event, &existed) != ERROR_SUCCESS) {
    LogRefusedNamedObject("Laptop2JobStatus::SignalStatusEvent",
                          Laptop2JobStatus::kStatusEventName);
    return;
  }
  (void)zb::os::SetEventObject(event);
}

}  // namespace laptop2jobstatus
