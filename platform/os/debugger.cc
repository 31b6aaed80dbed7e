/*
 * Reads the kernel's status text for this process to find a tracer, and raises a trap signal on
 * request.
 */
#include "platform/os/debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zb::os {

bool IsDebuggerPresent() {
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // Parsing starts after the 10-character label; strtol skips the tab before the number.
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(status);
  return traced;
}

void DebugBreak() { std::raise(SIGTRAP); }

}  // namespace zb::os
