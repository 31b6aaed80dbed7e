// The keys of password forms '5' and '8', and the switch of form '8'.
//
// The instance key (form '5') is kept by the instance as value
// "sZbPwdV5EncKey" of its section "Zbd": a stored password whose plain text
// is the hex of a wrapped key blob. It is read on every use; a value that
// does not decrypt or unwrap, or is itself in form '5', is refused
// (0x14000008): it never turns into an empty key.
//
// The machine key (form '8') is 32 random bytes, sealed for this machine
// (common/zbdatacrypt/zbc_machine_seal.h) and kept as hex in
// "GlobalMiscProp" under the product-family key, copied into each instance's
// section "Zbd". The first process that must encrypt and finds none makes it
// while holding the named mutex "V8_KEK_MUTEX", looking again once it holds
// it: processes starting at once end with one key. It is held for the life
// of the process once it has opened, on a page left out of core dumps.
//
// Form '8' is written while "CryptUseV8Encryption" (instance root, else the
// product-family key) is not 0 and the instance's "Session"/"nChatterFlag"
// is not 1; a process without an instance writes form '3'.
//
// Results are 0 or an error code of the password table. Thread-safety: any
// thread; the caches are filled under their locks and published after.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zbdatacrypt/zbc_bucket.h"

namespace zbpwd {

// The password code for a failed read of the machine key file (`code` an
// error of zb::os::ReadMachineKey, `why` its reason), with a log line that
// gives the reason: a file or folder that may not be trusted is "key file
// refused" (0x140000AA), a damaged file 0x14000008, a key the file lacks or
// predates "key missing" (0x140000AC).
uint32_t MachineKeyFailure(uint32_t code, const std::string& why);

uint32_t GetV5Key(ZbcBucket* key);
uint32_t GetV8Key(ZbcBucket* key, bool create);
bool V8EncryptionEnabled();

// Forgets the cached machine key, switch and chatter check (each test has
// its own store).
void ResetKeyCachesForTesting();
// Where the opened machine key is held (kept out of core dumps).
const void* HeldMachineKeyForTesting();

}  // namespace zbpwd
