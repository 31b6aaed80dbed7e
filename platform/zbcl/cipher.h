// One cipher context type over a table of algorithms.
//
// A BlockEngine does the arithmetic of one algorithm (OpenSSL or Crypto++
// underneath); Cipher is the context the entries hand out. Every algorithm's
// seven entries are the same functions over its row of the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "platform/zbcl/handle.h"

namespace zbcl {

// A key the algorithm refuses (length or value).
struct BadKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class BlockEngine {
 public:
  virtual ~BlockEngine() = default;
  // Throws BadKey for a key the algorithm refuses.
  virtual void SetKey(const uint8_t* key, size_t length) = 0;
  // `blocks` whole blocks; `in` and `out` may be the same buffer.
  virtual void Encrypt(const uint8_t* in, uint8_t* out, size_t blocks) = 0;
  virtual void Decrypt(const uint8_t* in, uint8_t* out, size_t blocks) = 0;
  // CBC over `length` bytes (whole blocks) from `iv`, which ends as the last
  // cipher block.
  virtual void CbcEncrypt(const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv) = 0;
  virtual void CbcDecrypt(const uint8_t* in, uint8_t* out, size_t length, uint8_t* iv) = 0;
};

struct CipherAlgorithm {
  const char* name;  // in error texts
  int block;         // bytes
  std::unique_ptr<BlockEngine> (*make)();
};

// The rows: engines of OpenSSL (AES, triple DES) and Crypto++ (the others).
extern const CipherAlgorithm kBlowfish, kTwofish, kSerpent, kAes, kDes, kDes3, kGost;

class Cipher : public Handle {
 public:
  static constexpr Family kFamily = Family::kCipher;
  explicit Cipher(const CipherAlgorithm& algorithm)
      : Handle(kFamily), algorithm_(algorithm), engine_(algorithm.make()) {}

  // Whether the context was made for `algorithm` (an entry of another
  // algorithm refuses it).
  bool Is(const CipherAlgorithm& algorithm) const { return &algorithm_ == &algorithm; }

  int SetKey(const void* key, int length);
  int EcbEncrypt(const void* in, void* out);
  int EcbDecrypt(const void* in, void* out);
  int CbcEncrypt(const void* in, int length, void* out, void* iv);
  int CbcDecrypt(const void* in, int length, void* out, void* iv);

 private:
  int Check(const void* in, const void* out);
  int CheckRun(const void* in, int length, const void* out, const void* iv);

  const CipherAlgorithm& algorithm_;
  std::unique_ptr<BlockEngine> engine_;
  bool keyed_ = false;
};

// DES weak and semi-weak keys (parity bits ignored).
bool IsWeakDesKey(const uint8_t* key, size_t length);

}  // namespace zbcl
