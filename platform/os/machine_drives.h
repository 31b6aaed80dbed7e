// Drive letters as the whole machine sees them.
//
// A process in a mount namespace of its own (a service with private mounts)
// sees its own copy of the mount table: a drive mounted for everyone may be
// missing there, and a drive it mounts itself may be seen by nobody else.
// The machine's table is the one of process 1's mount namespace, which every
// process may read (/proc/1/mountinfo); in a container that is the
// container's. A drive is present for the machine while a file system is
// mounted on its folder there (drives.h names the folders).
#pragma once

#include <cstdint>

namespace zb::os {

// The drives present in the machine's mount table, bit 0 A: to bit 25 Z:, as
// LogicalDrives gives the caller's own. False when that table cannot be read
// (a /proc that hides other processes, or none): then nothing is known.
[[nodiscard]] bool MachineLogicalDrives(uint32_t* drives);

}  // namespace zb::os
