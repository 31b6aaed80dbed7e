// What the machine runs: kernel (uname), distribution (/etc/os-release) and
// processor (/proc/cpuinfo). Read afresh on every call; thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

struct KernelInfo {
  std::string name;     // "Linux"
  std::string release;  // "6.1.0-18-amd64"
  std::string machine;  // "x86_64"
};

// ERROR_SUCCESS, or the Windows number of uname's failure.
[[nodiscard]] uint32_t GetKernelInfo(KernelInfo* info);

// A field of /etc/os-release (else /usr/lib/os-release), unquoted: "NAME",
// "PRETTY_NAME", "VERSION_ID", "VARIANT" ... False when the file or the field
// is missing or empty.
bool GetOsReleaseField(const char* field, std::string* value);

// The processor's address width in bits (64 with long mode, else 32); false
// when neither /proc/cpuinfo nor the machine name tells.
bool GetProcessorAddressWidth(uint32_t* bits);

}  // namespace zb::os
