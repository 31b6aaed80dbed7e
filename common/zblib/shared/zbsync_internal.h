// Helpers shared by the zbsync_*.cc sources; not part of the interface.
#pragma once

#include <cstdint>

#include "shared/zblib/zbexception.h"

namespace zbsync {

// A number that names the calling thread while it lives and is never 0: the
// address of a thread-local byte. Cheaper than a system call, and right in a
// forked child, where the forking thread keeps its own. Only the library's own
// sources use it, so every owner check compares tokens of one copy.
inline uintptr_t CurrentThreadToken() {
  static thread_local char token;
  return reinterpret_cast<uintptr_t>(&token);
}

// Throws ZbException from `function` with the system's text for the Windows
// error `error` (cut at 1023 characters), carrying the error number.
[[noreturn]] void ThrowSystemError(const char* function, uint32_t error, const char* file,
                                   int line);

}  // namespace zbsync

// Throws a fixed message from `function`, with this source's name and line.
#define ZBSYNC_THROW(function, message) \
  throw ZbException((function), (message), zbSourceBaseName(__FILE__), __LINE__, -1)

#define ZBSYNC_THROW_SYSTEM(function, error) \
  ::zbsync::ThrowSystemError((function), (error), zbSourceBaseName(__FILE__), __LINE__)
