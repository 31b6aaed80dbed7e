// Pieces shared by the instance and static reports of Laptop2JobStatus.
#pragma once

#include <cstdint>
#include <optional>

#include "zbpi_jobinfo_internal.h"

namespace laptop2jobstatus {

// Seconds since 1970 (UTC) in 32 bits, as the records keep times.
int32_t Now32();

// The progress percent (see laptop2jobstatus.h); 25 while the total is 0.
int32_t ProgressPercent(uint64_t files, uint64_t filesTotal, uint64_t bytes, uint64_t bytesTotal,
                        bool byBytes);

// Opens, sets and closes the status event; failures are the displays' loss.
void SignalStatusEvent();

// The records' lock, which also guards the phase count, for one call.
using PhaseLock = jobinfo::RecordLock;

}  // namespace laptop2jobstatus
