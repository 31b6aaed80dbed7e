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

// The step of LimitProcessCpu that failed.
enum class CpuLimitStep : uint8_t {
  kNone,
  kCreate,    // finding the controller, making the group
  kSetLimit,  // writing the group's cap
  kAssign,    // moving this process into the group
};

// Puts the calling process into group `group`, created when missing, whose
// cap becomes `percent` (1..99) of the processors this process may run on
// (its affinity): 20 on a machine of 8 is 1.6 processors. ERROR_INVALID_NAME
// for an unsafe name, ERROR_INVALID_PARAMETER for a percent out of range,
// ERROR_NOT_SUPPORTED when no writable cpu controller is mounted. `failed`
// (may be null) gets the step that failed, kNone on success.
[[nodiscard]] uint32_t LimitProcessCpu(const std::string& group, int32_t percent,
                                       CpuLimitStep* failed = nullptr);

// How many processors this process may run on (at least 1).
int32_t AllowedProcessorCount();

// The folder of `group` ("" when there is no cpu controller); for tests.
std::string CpuGroupFolder(const std::string& group);

}  // namespace zb::os
