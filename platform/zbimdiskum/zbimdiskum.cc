// libzbimdiskum.so: the RAM-disk driver's user-mode library. A RAM drive is a
// size-limited memory file system mounted on the drive letter's folder
// (platform/os/drives.h). Results are Windows error numbers: 0 is success.
#include <cstdint>

#include "platform/os/drives.h"
#include "platform/os/winerror.h"

namespace {

// "R:" and nothing else.
bool DriveLetter(const char* text, char* letter) {
  if (text == nullptr || text[0] == '\0' || text[1] != ':' || text[2] != '\0') return false;
  const char c = text[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  *letter = c;
  return true;
}

}  // namespace

extern "C" {

// Creates the drive `driveText` of `sizeMB` megabytes.
__attribute__((visibility("default"))) int ZBCICreateRamDisk(const char* driveText, int sizeMB) {
  char letter = 0;
  if (!DriveLetter(driveText, &letter) || sizeMB <= 0) return ERROR_INVALID_PARAMETER;
  return static_cast<int>(zb::os::MountMemoryDrive(letter, static_cast<uint32_t>(sizeMB)));
}

// Removes the drive `driveText`. With `force` a drive still in use is
// detached and goes when its last user lets go; `reserved` is not used.
__attribute__((visibility("default"))) int ZBCIDestroyRamDisk(const char* driveText, int force,
                                                              int reserved) {
  (void)reserved;
  char letter = 0;
  if (!DriveLetter(driveText, &letter)) return ERROR_INVALID_PARAMETER;
  return static_cast<int>(zb::os::UnmountMemoryDrive(letter, force != 0));
}

}  // extern "C"
