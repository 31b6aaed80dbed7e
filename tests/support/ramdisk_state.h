// The RAM drive's stored state in the test's store, for the RAM drive tests.
#pragma once

#include <string>

namespace zbtest {

inline constexpr char kRamDiskDriverKey[] = "SYSTEM\\CurrentControlSet\\services\\zbimdisk";

// Writes `text` as the string value `name` of the driver key (made when missing).
void SetRamDiskValue(const char* name, const std::string& text);
// The driver installed ("DisplayName" written), with the state values given
// (null: left absent).
void InstallRamDiskDriver(const char* list = nullptr, const char* drive = nullptr);
// A value of the driver key, "<absent>" when it cannot be read.
std::string RamDiskValue(const char* name);

}  // namespace zbtest
