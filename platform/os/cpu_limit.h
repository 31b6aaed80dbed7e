// Capping the processor use of processes that share a group name: a cgroup
// "solmira/<group>" under the cpu controller (v2 cpu.max, else v1
// cpu.cfs_quota_us), shared by every process that names the same group.
#pragma once

#include <cstdint>
#include <string>

namespace zb::os {

// Whether `group` can name a group: one path component of at most 255 bytes,
// not "." or "..", without "/" or control characters.
bool IsSafeGroupName(const std::string& group);

// Puts the calling process into group `group`, created when missing, whose
// cap becomes `percent` (1..99) of one processor. ERROR_INVALID_NAME for an
// unsafe name, ERROR_INVALID_PARAMETER for a percent out of range,
// ERROR_NOT_SUPPORTED when no writable cpu controller is mounted.
[[nodiscard]] uint32_t LimitProcessCpu(const std::string& group, int32_t percent);

// The folder of `group` ("" when there is no cpu controller); for tests.
std::string CpuGroupFolder(const std::string& group);

}  // namespace zb::os
