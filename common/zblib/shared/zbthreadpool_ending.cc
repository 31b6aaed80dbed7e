/*
 * Logs a pool's destruction by its own job and carries a per-thread mark from the destructor back
 * to the worker loop.
 */
#include "zbthreadpool_ending.h"

#include "shared/zblib/evdebug.h"

namespace zbthreadpool {
namespace {

// Kept outside the pool, because it is read once the pool is gone.
thread_local bool t_poolLeft = false;

}  // namespace

void ReportDestroyedFromOwnJob(const char* where, const char* kind, const std::string& name) {
  EvDebug().Error(where,
                  "%s [%s] destroyed from one of its own jobs: it refuses hand-ins, ends its other "
                  "workers and drops its queue; the job's worker ends after the job.",
                  kind, name.c_str());
}

void MarkPoolLeft() { t_poolLeft = true; }

bool PoolLeft() {
  if (!t_poolLeft) return false;
  // Reading uses the mark up: a second call returns false.
  t_poolLeft = false;
  return true;
}

}  // namespace zbthreadpool
