// Reads a pool's limits from the store and logs their changes; shared by
// both pools so they read the same values under the same names.

#include "zbthreadpool_limits.h"

#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"

namespace zbthreadpool {

StoredLimits ReadStoredLimits(const std::string& name) {
  ZBPlatformInfo store(0, 0);
  StoredLimits stored;
  stored.hasMin = store.getNumber("Zbd", (name + "_MinThreads").c_str(), &stored.min) == 1;
  stored.hasMax = store.getNumber("Zbd", (name + "_MaxThreads").c_str(), &stored.max) == 1;
  stored.hasTimeout = store.getNumber("Zbd", (name + "_Timeout").c_str(), &stored.timeout) == 1;
  return stored;
}

void LogLimitChanges(const std::vector<std::string>& lines) {
  for (const std::string& text : lines) EvDebug().debug("%s", text.c_str());
}

}  // namespace zbthreadpool
