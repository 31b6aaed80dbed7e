/*
 * Keeps the RAM disk driver's state as string values under one HKLM key, reached by path on each
 * call, so no key handle stays open between them.
 */
#include "support/ramdisk_state.h"

#include <gtest/gtest.h>

#include "platform/os/registry.h"

namespace zbtest {

void SetRamDiskValue(const char* name, const std::string& text) {
  bool at_create = false;
  EXPECT_EQ(0u, zb::os::RegSetPathValue(zb::os::RegHive::kLocalMachine, kRamDiskDriverKey,
                                        KEY_ALL_ACCESS, name, REG_SZ, text.c_str(),
                                        static_cast<uint32_t>(text.size() + 1), &at_create));
}

void InstallRamDiskDriver(const char* list, const char* drive) {
  SetRamDiskValue("DisplayName", "Solmira RAM disk");
  if (list != nullptr) SetRamDiskValue("zb_DriveClientList", list);
  if (drive != nullptr) SetRamDiskValue("zb_DriveLetter", drive);
}

std::string RamDiskValue(const char* name) {
  char buffer[4096] = {};
  // The byte held back in the zeroed buffer ends the text even when the stored data has no closing
  // null.
  uint32_t size = sizeof buffer - 1;
  bool key_missing = false;
  if (zb::os::RegQueryPathValue(zb::os::RegHive::kLocalMachine, kRamDiskDriverKey, KEY_READ, name,
                                nullptr, buffer, &size, &key_missing) != 0) {
    // Any failed read ends here, not only a missing key or value.
    return "<absent>";
  }
  return buffer;
}

}  // namespace zbtest
