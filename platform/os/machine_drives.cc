/*
 * Passes process 1's mount table to DrivesInMountTable and returns its result unchanged.
 */
#include "platform/os/machine_drives.h"

#include "platform/os/drives.h"

namespace zb::os {

bool MachineLogicalDrives(uint32_t* drives) {
  return DrivesInMountTable("/proc/1/mountinfo", drives);
}

}  // namespace zb::os
