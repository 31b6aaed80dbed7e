// ZbcScrambler: the library's scrambled blob, which keeps a byte string out
// of plain sight and proves it intact. No password: Blowfish under the
// built-in scrambler key (the machine key file), so every installation that
// shares the key file reads what another wrote.
//
// A blob of data of length len >= 1 (multi-byte fields big-endian):
//   0      1   method byte 0x00
//   1      7   IV bytes 0..6 (byte 7 = IV0 ^ IV2 ^ IV4 ^ IV6, not stored)
//   8      B   the data in Blowfish CBC61 under the IV, B = len rounded up to 8
//   8 + B  8   trailer, Blowfish ECB of: CRC-32 register of the data (4),
//              valid bytes in the last body block (1, 1..8), 3 random bytes
// Empty data gives an empty blob. The CRC register is Zbc::crc32 from
// 0xFFFFFFFF, stored without the final complement.
//
// A blob may be written and read in pieces on one object (final = false for
// all but the last); every piece but the last holds a multiple of 8 bytes of
// data. The Zbc::scrambleTo* / descrambleFrom* functions do a whole blob.
//
// Failures throw ZbException (source zbc_scramble, error number -1): null or
// short buffers, a blob too short, an unknown method, a valid-byte count
// outside 1..8, a CRC mismatch. A blob is read only within the given length.
// After a failure in the middle of a blob call reset() before the next one.
//
// Thread-safety: one object belongs to one thread at a time. A copy owns a
// Blowfish context of its own, so copies are independent.
#pragma once

#include <cstdint>

#include "shared/zbdatacrypt/zbc_bucket.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"

class ZbcScrambler {
 public:
  // Keys Blowfish with the built-in scrambler key; throws when the key file
  // or zbcl cannot be used.
  ZbcScrambler();

  // Abandons a blob in progress: the next call starts a new one.
  void reset() { first_ = true; }

  // Appends the next piece of a blob to dst (at least length + 24 bytes) and
  // returns the bytes written: the header on the first piece, the body, and
  // the trailer when final. A length of 0 writes nothing and returns 0.
  int scramble(const void* src, int length, void* dst, int dstLength, bool final);
  // Reads the next piece of a blob into dst (at least `length` bytes) and
  // returns the data bytes written. On a CRC mismatch dst already holds the
  // decrypted bytes.
  int descramble(const void* src, int length, void* dst, int dstLength, bool final);

  // A whole blob in one call (final = true).
  ZbcBucket scramble(const ZbcBucket& data);
  ZbcBucket descramble(const ZbcBucket& blob);

 private:
  bool first_ = true;
  uint32_t crc_ = 0xFFFFFFFFu;
  ZbcBucket iv_;
  ZbcBlowfish cipher_;
};
