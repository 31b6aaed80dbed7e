// ZbcBlockCipher: the abstract block cipher and the modes run on top of it.
//
// A derived class supplies the key set-up and the transformation of one
// block; this class keeps the block size, the IV (which is also the CBC
// chaining value) and an OFB context, and runs:
//  - ECB: whole blocks; a last partial block is zero-padded to a whole one.
//  - CBC: whole blocks chain through the IV, which ends as the last cipher
//    block so that the next call continues the chain. A last partial block
//    uses ciphertext stealing (the last two blocks swapped, as in Kerberos'
//    AES-CTS): the output is as long as the input. A message shorter than
//    one block becomes one whole block (zero-padded); the reader, who knows
//    the length, keeps the front. Stealing and short messages leave the IV
//    alone.
//  - OFB: a key stream E(IV), E(E(IV)), ... XORed over the data in place;
//    encryption and decryption are the same, and a message may go in pieces
//    of any length through one OFBCtx.
//
// The raw forms take (input, output, length) and return the bytes written;
// a null input or a length of 0 returns 0 before the output is looked at.
// Input and output may be the same buffer. The output must hold the input
// rounded up to whole blocks for encECB, and at least one block for encCBC.
// The bucket forms return the written bytes in a new bucket.
//
// Failures throw ZbException (source zbc_bcipher, error number -1), checked
// before any output is written: key not set, block size unknown, IV missing
// (CBC), null output, a length that the mode cannot take.
//
// Thread-safety: none; the IV and OFB context are chaining state, so one
// object belongs to one thread at a time. Distinct objects are independent.
#pragma once

#include "shared/zbdatacrypt/zbc_bucket.h"

class ZbcBlockCipher {
 public:
  // A key stream that a caller may keep between calls: the current
  // key-stream block and how many bytes at its end are still unused
  // (0..block size; 0 in a fresh context, whose feedback is the IV).
  struct OFBCtx {
    ZbcBucket feedback;
    int left = 0;
  };

  virtual ~ZbcBlockCipher();

  virtual void setKey(const void* key, int length) = 0;
  virtual void setKey(const ZbcBucket& key) = 0;
  // Exactly one block; `in` and `out` may be the same.
  virtual void encBlock(const void* in, void* out) = 0;
  virtual void decBlock(const void* in, void* out) = 0;

  // Copies the bytes, cut or zero-extended to the block size, and restarts
  // the own OFB context from them. Throws before the block size is known.
  void setIV(const ZbcBucket& iv);
  void setIV(const void* iv, int length);
  const ZbcBucket& getIV() const { return iv_; }

  bool isKeySet() const { return keySet_; }
  int getCipherType() const { return cipherType_; }
  void overrideCipherType(int type) { cipherType_ = type; }
  int getBlockSize() const { return blockSize_; }

  int encECB(const void* in, void* out, int length);
  int decECB(const void* in, void* out, int length);
  int encCBC(const void* in, void* out, int length);
  int decCBC(const void* in, void* out, int length);
  ZbcBucket encECB(const ZbcBucket& in);
  ZbcBucket decECB(const ZbcBucket& in);
  ZbcBucket encCBC(const ZbcBucket& in);
  ZbcBucket decCBC(const ZbcBucket& in);

  // In place, continuing the caller's context, or the object's own.
  void encOFB(void* data, int length, OFBCtx* context);
  void encOFB(void* data, int length);

 protected:
  ZbcBlockCipher();
  // Copies share the buckets (copy on write). Protected: assigning through a
  // base reference would mix two algorithms' state.
  ZbcBlockCipher(const ZbcBlockCipher&) = default;
  ZbcBlockCipher& operator=(const ZbcBlockCipher&) = default;

  // A power of two from 1 to 256; a shorter non-empty IV is zero-extended.
  void setBlockSize(int size);
  void setCipherType(int type) { cipherType_ = type; }
  // Called by a derived setKey once its library accepted the key.
  void keyAccepted() { keySet_ = true; }
  // The IV's bytes, made this object's own, for a mode that advances the
  // chain in place.
  unsigned char* chainingIV() { return iv_.getData(); }

  // CBC over `length` bytes (whole blocks, > 0) from the chaining block
  // `chain`, which ends as the last cipher block. The default goes block by
  // block; a cipher with a whole-run primitive overrides them.
  virtual void encChain(const unsigned char* in, unsigned char* out, int length,
                        unsigned char* chain);
  virtual void decChain(const unsigned char* in, unsigned char* out, int length,
                        unsigned char* chain);

 private:
  int blockSize_ = 0;
  int blockShift_ = 0;
  int cipherType_ = 0;
  bool keySet_ = false;
  ZbcBucket iv_;
  OFBCtx ofb_;
};
