// The seven block ciphers over the primitive library zbcl.
//
//   class        Zbc::CIPHER  block  key lengths (the library decides)
//   ZbcBlowfish  2            8      4..56 bytes
//   ZbcAES       3            16     16, 24, 32
//   ZbcSerpent   4            16     16, 24, 32
//   ZbcTwofish   5            16     16, 24, 32
//   Zbc3DES      6            8      16 (K3 = K1), 24
//   ZbcDES       7            8      8
//   ZbcGOST      8            8      32 (S-boxes of the test parameter set)
//
// Each object makes one library context at construction; the modes come
// from ZbcBlockCipher (zbc_bcipher.h), block by block through the cipher's
// encBlock/decBlock. Blowfish alone runs whole-block CBC (and CBC61) in the
// library's CBC entries. Construction binds zbcl (Zbcl::init) and throws its
// ZbException when the library cannot be bound.
//
// A copy (or an assignment) drives the source's library context: a key set
// through either applies to both, while the IV and the key-set flag are each
// object's own. The context is counted and released when its last holder
// goes.
//
// Failures throw ZbException (error number -1, source zbc_<algorithm>):
// "Failed to instantiate AES cipher: ", "Failed to set AES key: ",
// "Failed to encrypt one block using AES: " ... followed by the library's
// reason. A refused key leaves isKeySet() as it was.
//
// Thread-safety: one object belongs to one thread at a time, and so does a
// family of copies (they share one context); objects made apart may run on
// different threads. Every object must be destroyed before Zbcl::destroy
// runs.
#pragma once

#include <memory>

#include "shared/zbdatacrypt/zbc_bcipher.h"
#include "shared/zbdatacrypt/zbc_bucket.h"

struct ZbcCipherRow;

// A block cipher bound to one algorithm of zbcl (one row of the cipher
// table). The named classes below are its only kinds.
class ZbcBoundCipher : public ZbcBlockCipher {
 public:
  ~ZbcBoundCipher() override;

  void setKey(const void* key, int length) override;
  void setKey(const ZbcBucket& key) override;
  void encBlock(const void* in, void* out) override;
  void decBlock(const void* in, void* out) override;

 protected:
  explicit ZbcBoundCipher(const ZbcCipherRow& row);
  ZbcBoundCipher(const ZbcBoundCipher& other) = default;
  ZbcBoundCipher& operator=(const ZbcBoundCipher& other) = default;

  const ZbcCipherRow& row() const { return *row_; }
  void* context() const { return context_.get(); }

 private:
  const ZbcCipherRow* row_;
  // Shared by the copies; the last holder destroys it.
  std::shared_ptr<void> context_;
};

class ZbcBlowfish : public ZbcBoundCipher {
 public:
  ZbcBlowfish();

  // Blowfish CBC over the message zero-padded to whole 8-byte blocks; the
  // padding is not marked (the reader knows the length). Both directions
  // continue the IV's chain. Encryption returns the length rounded up to 8;
  // decryption takes whole blocks and keeps the padding in its output.
  int encCBC61(const void* in, void* out, int length);
  int decCBC61(const void* in, void* out, int length);
  ZbcBucket encCBC61(const ZbcBucket& in);
  ZbcBucket decCBC61(const ZbcBucket& in);

 protected:
  // Whole-block CBC in one call of the library's Blowfish CBC entries.
  void encChain(const unsigned char* in, unsigned char* out, int length,
                unsigned char* chain) override;
  void decChain(const unsigned char* in, unsigned char* out, int length,
                unsigned char* chain) override;
};

class ZbcAES : public ZbcBoundCipher {
 public:
  ZbcAES();
};

class ZbcSerpent : public ZbcBoundCipher {
 public:
  ZbcSerpent();

 protected:
  using ZbcBoundCipher::decBlock;
  using ZbcBoundCipher::encBlock;
};

class ZbcTwofish : public ZbcBoundCipher {
 public:
  ZbcTwofish();

 protected:
  using ZbcBoundCipher::decBlock;
  using ZbcBoundCipher::encBlock;
};

class Zbc3DES : public ZbcBoundCipher {
 public:
  Zbc3DES();
};

class ZbcDES : public ZbcBoundCipher {
 public:
  ZbcDES();

  // Whether the key is one of DES's published weak or semi-weak keys. Needs
  // no key set and changes nothing; setKey does not ask it.
  bool isKeyWeak(const void* key, int length) const;
  bool isKeyWeak(const ZbcBucket& key) const;
};

class ZbcGOST : public ZbcBoundCipher {
 public:
  ZbcGOST();
};
