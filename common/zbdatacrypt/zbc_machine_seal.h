// Sealing for this machine alone: AES-256-GCM under the machine secret of the
// machine key file (root-only, platform/os/machine_keys.h), the stand-in for
// machine-scope data protection. A sealed blob is a 12-byte random nonce,
// the ciphertext (as long as the data) and the 16-byte tag; a blob sealed on
// another machine, or altered, does not open.
//
// Thread-safety: no state of its own; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "shared/zbdatacrypt/zbc_bucket.h"

namespace zbc {

// 0 with the blob in `*sealed`, else ERROR_* of the key file (its reason in
// `*why`) or -1 when the primitive failed. Throws ZbException when the crypto
// library cannot load.
uint32_t SealForMachine(const ZbcBucket& data, ZbcBucket* sealed, std::string* why = nullptr);
// 0 with the data in `*data`; a blob that is too short or does not check is
// -1, a key file that cannot be read its error (the reason in `*why`).
uint32_t UnsealForMachine(const ZbcBucket& sealed, ZbcBucket* data, std::string* why = nullptr);

}  // namespace zbc
