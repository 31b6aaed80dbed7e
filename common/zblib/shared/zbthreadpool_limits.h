// The pool limits kept in the store under a pool's name, shared by
// ZbThreadPool and ZbThreadPool2; not part of the interface. Reading takes
// no pool lock; applying runs under the caller's lock and only collects the
// log lines, so the caller writes them once the lock is released.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zbthreadpool {

// What the store holds for one pool; a value counts only where its flag is set.
struct StoredLimits {
  bool hasMin = false;
  bool hasMax = false;
  bool hasTimeout = false;
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t timeout = 0;
};

// Reads "<name>_MinThreads", "<name>_MaxThreads" and "<name>_Timeout" under
// the "Zbd" settings.
StoredLimits ReadStoredLimits(const std::string& name);

// Takes the stored limits that keep minimum <= maximum and appends a line for
// each change to `lines`. `Count` is uint32_t or std::atomic<uint32_t>: the
// pools keep their limits either way, and a limit is written only when taken.
template <typename Count>
void ApplyStoredLimits(const std::string& name, const StoredLimits& stored, Count& minimum,
                       Count& maximum, Count& timeout, std::vector<std::string>& lines) {
  char line[512];
  if (stored.hasMin) {
    const uint32_t m = stored.hasMax ? stored.max : static_cast<uint32_t>(maximum);
    if (m >= stored.min && stored.min != minimum) {
      minimum = stored.min;
      std::snprintf(line, sizeof line, "Threadpool [%s]. Default min count changed to [%d]",
                    name.c_str(), static_cast<int>(stored.min));
      lines.push_back(line);
    }
  }
  if (stored.hasMax && stored.max >= minimum && stored.max != maximum) {
    maximum = stored.max;
    std::snprintf(line, sizeof line, "Threadpool [%s]. Default max count changed to [%d]",
                  name.c_str(), static_cast<int>(stored.max));
    lines.push_back(line);
  }
  if (stored.hasTimeout) {
    timeout = stored.timeout;
    std::snprintf(line, sizeof line, "Threadpool [%s]. Default timeout changed to [%lu]",
                  name.c_str(), static_cast<unsigned long>(stored.timeout));
    lines.push_back(line);
  }
}

// Writes the lines ApplyStoredLimits collected to the debug log.
void LogLimitChanges(const std::vector<std::string>& lines);

}  // namespace zbthreadpool
