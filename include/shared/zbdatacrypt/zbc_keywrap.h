// ZbcKeyWrap: wraps a short secret (a key, a password) under a keyed block
// cipher so that a wrong key or damaged data shows when it is unwrapped.
//
// It is the RFC 3394 key wrap over the half block n of any block cipher (8
// bytes for 16-byte ciphers, 4 for 8-byte ones), after a padding of p bytes
// of value p (1 <= p <= n; data already a multiple of n still gets n bytes):
// the wrap of D equals RFC 3394's wrap of D and its padding. Output: the
// integrity register A (n bytes), then the wrapped blocks; n * (len / n + 2)
// bytes in all.
//
// The wrapper does not own the cipher: the caller keeps it alive and keyed
// for the wrapper's whole use. Only the cipher's single-block operations run.
//
// Failures throw ZbException (source zbc_keywrap, error number -1): a null
// cipher, a cipher without a key, a length that is not whole half blocks,
// "Incorrect wrapping key" (the integrity register, also for damaged data),
// a padding that does not check. Every intermediate buffer is wiped.
//
// Thread-safety: a wrapper and its cipher belong to one thread at a time.
#pragma once

#include "shared/zbdatacrypt/zbc_bcipher.h"
#include "shared/zbdatacrypt/zbc_bucket.h"

class ZbcKeyWrap {
 public:
  explicit ZbcKeyWrap(ZbcBlockCipher* cipher);

  ZbcBucket wrap(const ZbcBucket& data);
  ZbcBucket unWrap(const ZbcBucket& wrapped);

 private:
  ZbcBlockCipher* cipher_;
};
