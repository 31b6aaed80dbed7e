// Volumes and disks of the machine, as a browse starts from them.
//
// A volume is a mount point of the caller's mount table (/proc/self/mountinfo)
// that holds files a person keeps: kernel pseudo file systems and scratch
// memory (tmpfs, other than the memory drives of drives.h) are left out. A
// disk is a whole block device of the kernel backed by hardware or a virtual
// controller (/sys/block/<name> with a device behind it), CD-ROMs, loop,
// device-mapper and RAM devices aside; its name is the kernel's ("sda",
// "nvme0n1") and is opened as /dev/<name> only after it was found among the
// disks. Disks are only ever opened read-only.
//
// The three roots (mount table, sysfs, device folder) can be replaced for
// tests. Every call is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/scoped_handle.h"

namespace zb::os {

enum class VolumeKind : uint8_t { kFixed, kRemovable, kCdRom, kRemote, kRamDisk };

struct Volume {
  std::string point;   // the mount point
  std::string device;  // "major:minor" of the mounted file system
  VolumeKind kind = VolumeKind::kFixed;
};

// The volumes in the order of the mount table; a point mounted over is
// listed once, with what is mounted on top. False when the table cannot be
// read.
[[nodiscard]] bool ListVolumes(std::vector<Volume>* volumes);

// The vendor and product texts the disk behind `volume` reports (sysfs's
// device/vendor and device/model, line end dropped, blanks kept). False when
// the volume has no disk or the disk reports no vendor.
[[nodiscard]] bool VolumeDiskIdentity(const Volume& volume, std::string* vendor,
                                      std::string* product);

// The disks by kernel name, in the order of their device numbers. False when
// the block-device folder cannot be read.
[[nodiscard]] bool ListDisks(std::vector<std::string>* names);

// Opens disk `name` read-only. ERROR_INVALID_NAME when `name` is not one of
// ListDisks' names (nothing is opened then); else 0 or the Windows number of
// the open's failure (ERROR_ACCESS_DENIED for a caller who may not read it).
[[nodiscard]] uint32_t OpenDisk(const std::string& name, ScopedFd* disk);

// The size of the open disk `name` in logical sectors, and the sector size,
// as the kernel gives them. ERROR_INVALID_HANDLE when `disk` is a device
// other than that disk; ERROR_NOT_SUPPORTED when the kernel gives no size.
[[nodiscard]] uint32_t DiskGeometry(const std::string& name, int disk, uint64_t* sectors,
                                    uint32_t* bytes_per_sector);

// Roots for tests: a mount table file, a sysfs tree and a device folder in
// place of /proc/self/mountinfo, /sys and /dev. Null restores those.
struct DeviceRoots {
  std::string mount_table;
  std::string sysfs;
  std::string devices;
};
void SetDeviceRootsForTesting(const DeviceRoots* roots);

}  // namespace zb::os
