// The binding of libzbsiglib (platform/zbsiglib/zbsiglib.h) for signed
// tokens: found in the instance's base home folder ("Base"/"dBASEHOME"), or
// beside libtarrowby.so when no home folder is set, and bound once per
// process. A library that is missing, not loadable, lacks the entry, or lies
// where others may write it is not bound, and the next call tries again.
// Once bound it stays loaded for the life of the process.
//
// Thread-safety: binding runs once under a lock; the entry is published only
// after the library is loaded, and calls of it take no lock.
#pragma once

#include "platform/zbsiglib/zbsiglib.h"

namespace zbpwd {

// The bound entry, binding it first when needed; null when it cannot be bound.
ZbVerifySignatureFn SignatureEntry();

// Forgets the binding and unloads the library, so that a test can bind
// another one. Only while no thread verifies.
void ResetSignatureLibraryForTesting();

}  // namespace zbpwd
