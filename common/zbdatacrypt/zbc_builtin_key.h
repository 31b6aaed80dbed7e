// The built-in keys of the scrambled and wrapped-key blobs, read from the
// machine key file (platform/os/machine_keys.h) each time they are needed:
// the file keeps them in memory, so a read costs a copy and a stat.
#pragma once

#include "platform/os/machine_keys.h"
#include "shared/zbdatacrypt/zbc_bucket.h"

// The key's bytes in a wiping bucket. Throws ZbException (error number -1)
// naming `function` and the file's fault, never the key, when the file
// cannot be used.
ZbcBucket ZbcBuiltinKey(zb::os::MachineKey key, const char* function, const char* sourceFile);
