// Drive letters and memory drives.
//
// A drive letter names a mount point: drive X: is the folder
// $SOLMIRA_DRIVES/X (upper case; default /run/solmira/drives/X), and the drive
// is present while a file system is mounted on that very folder (as
// /proc/self/mountinfo of the caller's mount namespace lists it). A memory
// drive is a size-limited tmpfs mounted there.
//
// Every call returns a Windows error number (0 = success) unless said
// otherwise; letters outside A-Z (either case) are ERROR_INVALID_PARAMETER.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// The folder of drive `letter`; empty for a character that is no letter.
std::string DriveMountPoint(char letter);

// The drives present, as Windows' GetLogicalDrives: bit 0 is A:, bit 25 Z:.
uint32_t LogicalDrives();

// The drives present in the mount table `table` (a mountinfo file; the
// caller's own is /proc/self/mountinfo), bits as LogicalDrives. False (and
// none) when the table cannot be read.
[[nodiscard]] bool DrivesInMountTable(const char* table, uint32_t* drives);

// Mounts a memory drive of `size_mb` megabytes (at least 1) on drive
// `letter`'s folder, made (mode 0755) when missing. The drives folder is
// walked as given under the trust rule of trusted_file.h before anything is
// made or mounted (OpenTrustedFolderAsGiven: a link on the way counts only
// in a folder that passes), and the drive is mounted on the opened letter
// folder itself. The drive belongs to the effective user
// (mode 0755, no set-id programs, no devices).
// ERROR_ALREADY_EXISTS when the drive is present; ERROR_ACCESS_DENIED when the
// folder is a link, not a folder, writable by others or owned by someone
// other than the caller or root, or when the caller may not mount.
[[nodiscard]] uint32_t MountMemoryDrive(char letter, uint32_t size_mb);

// Unmounts drive `letter` and removes its empty folder. A drive still in use
// is detached when `force` (it goes when its last user lets go), else
// ERROR_BUSY. ERROR_FILE_NOT_FOUND when the drive is not present;
// ERROR_ACCESS_DENIED when what is mounted on the folder is not a memory
// drive of this layer (a bind mount, say), or the drives folder may not be
// trusted.
[[nodiscard]] uint32_t UnmountMemoryDrive(char letter, bool force);

}  // namespace zb::os
