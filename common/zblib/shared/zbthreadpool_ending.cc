#include "zbthreadpool_ending.h"

#include <cstdio>

#include "platform/zbfocus/zbpi_focus.h"
#include "shared/zblib/evdebug.h"

namespace zbthreadpool {

void StopForPoolDestroyedFromOwnJob(const char* where, const char* kind, const std::string& name) {
  char reason[256];
  std::snprintf(reason, sizeof reason,
                "%s [%s] destroyed from one of its own jobs: a pool cannot wait for the worker it "
                "runs on.",
                kind, name.c_str());
  EvDebug().Error(where, "%s", reason);
  ZBPI_Focus::doCrashThisProcess(false, reason);
}

}  // namespace zbthreadpool
