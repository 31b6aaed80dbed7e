// How a pool ends when one of its own jobs destroys it, shared by ZbThreadPool
// and ZbThreadPool2; not part of the interface.
#pragma once

#include <string>

namespace zbthreadpool {

// A pool cannot wait for the worker it runs on, nor return into itself once
// freed: writes the reason to the log and stops the process. `kind` names the
// class ("Thread Pool", "Thread pool"), `where` the destructor.
[[noreturn]] void StopForPoolDestroyedFromOwnJob(const char* where, const char* kind,
                                                 const std::string& name);

}  // namespace zbthreadpool
