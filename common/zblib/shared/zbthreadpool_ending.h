// How a pool ends when one of its own jobs (or callbacks) destroys it, shared
// by ZbThreadPool and ZbThreadPool2; not part of the interface.
//
// The pool cannot wait for the worker it runs on, nor may that worker return
// into the freed pool. So the destructor detaches: it writes an error line,
// refuses hand-ins, ends and joins its other workers and drops its queue as
// any destructor does, and marks the calling thread. The worker looks at the
// mark when the job (or callback) returns and, marked, ends at once without
// touching the pool, its record or its slot.
#pragma once

#include <string>

namespace zbthreadpool {

// The error line of a pool destroyed from its own worker. `kind` names the
// class ("Thread Pool", "Thread pool"), `where` the destructor.
void ReportDestroyedFromOwnJob(const char* where, const char* kind, const std::string& name);

// Marks the calling worker: its pool is gone.
void MarkPoolLeft();

// Whether the calling worker's pool was destroyed by that worker (the mark
// is cleared): the worker then ends touching nothing of the pool.
bool PoolLeft();

}  // namespace zbthreadpool
