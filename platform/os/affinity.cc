/*
 * Translates between the kernel's cpu_set_t and a 32-bit processor mask. The read asks about the
 * calling thread alone and pairs its set with the online processors from sysfs; the write walks
 * /proc/self/task and applies one set to each thread found there. Processors numbered 32 and up
 * have no bit, so neither direction can express them.
 */
#include "platform/os/affinity.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os/error.h"
#include "platform/os/winerror.h"

namespace zb::os {

namespace {

constexpr int kMaskBits = 32;

// /sys/devices/system/cpu/online: "0-3,6,8-9".
uint32_t OnlineProcessors() {
  uint32_t mask = 0;
  FILE* file = std::fopen("/sys/devices/system/cpu/online", "re");
  char text[256] = {};
  if (file != nullptr) {
    if (std::fgets(text, sizeof text, file) == nullptr) text[0] = '\0';
    std::fclose(file);
  }
  // Each turn takes one number or range: "0-3,6" sets bits 0 to 3, then bit 6, giving 0x4F. Text
  // that does not start with a number ends the walk.
  for (char* p = text; *p != '\0' && *p != '\n';) {
    char* end = nullptr;
    const long first = std::strtol(p, &end, 10);
    if (end == p) break;
    long last = first;
    p = end;
    if (*p == '-') {
      last = std::strtol(p + 1, &end, 10);
      p = end;
    }
    for (long n = first; n <= last && n < kMaskBits; ++n) mask |= 1u << n;
    if (*p == ',') ++p;
  }
  // The fallback count takes processors as numbered from 0 without gaps.
  if (mask == 0) {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (long n = 0; n < count && n < kMaskBits; ++n) mask |= 1u << n;
  }
  return mask;
}

}  // namespace

uint32_t GetProcessAffinityMask(uint32_t* process, uint32_t* system) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const Errno error{errno};
    return SetLastErrorFromErrno(error);
  }
  uint32_t mask = 0;
  for (int n = 0; n < kMaskBits; ++n) {
    if (CPU_ISSET(n, &set)) mask |= 1u << n;
  }
  *process = mask;
  *system = OnlineProcessors();
  return 0;
}

uint32_t SetProcessAffinityMask(uint32_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int n = 0; n < kMaskBits; ++n) {
    if ((mask & (1u << n)) != 0) CPU_SET(n, &set);
  }
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    const Errno error{errno};
    return SetLastErrorFromErrno(error);
  }
  uint32_t result = 0;
  // A failure does not stop the walk, so the remaining threads still get the set; the last failure
  // is returned.
  while (dirent* entry = readdir(tasks)) {
    const long tid = std::strtol(entry->d_name, nullptr, 10);
    if (tid <= 0) continue;
    // A thread that ended meanwhile is no failure.
    if (sched_setaffinity(static_cast<pid_t>(tid), sizeof set, &set) != 0 && errno != ESRCH) {
      const Errno error{errno};
      result = SetLastErrorFromErrno(error);
    }
  }
  closedir(tasks);
  return result;
}

}  // namespace zb::os
