// The cipher context and the seven algorithms' entries.
#include "platform/zbcl/cipher.h"

#include <string>

#include "platform/zbcl/zbcl.h"

namespace zbcl {

// A refused key leaves `keyed_` as it was, and the engines check a key's length before they
// replace anything, so a context that already had a key goes on working with the old one.
int Cipher::SetKey(const void* key, int length) {
  if (key == nullptr || length <= 0) return Fail(kInvalidArgument, "empty key");
  // Only BadKey is turned into kBadKey here. Other exceptions, such as running out of memory, pass
  // up to Run, which reports them as kCryptoFailure.
  try {
    engine_->SetKey(static_cast<const uint8_t*>(key), static_cast<size_t>(length));
  } catch (const BadKey& e) {
    // With AES and a key of 20 bytes the text reads "AES key refused: length 20".
    return Fail(kBadKey, std::string(algorithm_.name) + " key refused: " + e.what());
  }
  keyed_ = true;
  return kOk;
}

// The key is checked before the buffers, so a call that lacks both reports kKeyNotSet.
int Cipher::Check(const void* in, const void* out) {
  if (!keyed_) return Fail(kKeyNotSet, "no key set");
  if (in == nullptr || out == nullptr) return Fail(kInvalidArgument, "null buffer");
  return kOk;
}

// A length of 20 with DES (block 8) leaves 4 and is refused. The test for negative lengths is
// needed on its own, since -8 % 8 is 0. Zero passes, but the pointers must be non-null even then.
int Cipher::CheckRun(const void* in, int length, const void* out, const void* iv) {
  // kOk is 0, so any nonzero result is a failure that Fail has already recorded and only has to be
  // handed on.
  if (int e = Check(in, out)) return e;
  if (iv == nullptr) return Fail(kInvalidArgument, "null chaining block");
  if (length < 0 || length % algorithm_.block != 0) {
    return Fail(kInvalidArgument, "length " + std::to_string(length) + " is not a multiple of " +
                                      std::to_string(algorithm_.block));
  }
  return kOk;
}

// Handles exactly one block and takes no length: both buffers must hold the algorithm's block
// size, 8 or 16 bytes.
int Cipher::EcbEncrypt(const void* in, void* out) {
  if (int e = Check(in, out)) return e;
  engine_->Encrypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), 1);
  return kOk;
}

int Cipher::EcbDecrypt(const void* in, void* out) {
  if (int e = Check(in, out)) return e;
  engine_->Decrypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out), 1);
  return kOk;
}

// `iv` is input and output. It ends as the last cipher block, so a caller can split a message:
// with AES, 32 bytes and then 16 with the same `iv` buffer give the same result as one run of 48.
int Cipher::CbcEncrypt(const void* in, int length, void* out, void* iv) {
  if (int e = CheckRun(in, length, out, iv)) return e;
  // Must return before the engine, which copies the last block from `length` minus one block and
  // would reach in front of the buffer. `iv` stays unchanged.
  if (length == 0) return kOk;
  engine_->CbcEncrypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out),
                      static_cast<size_t>(length), static_cast<uint8_t*>(iv));
  return kOk;
}

int Cipher::CbcDecrypt(const void* in, int length, void* out, void* iv) {
  if (int e = CheckRun(in, length, out, iv)) return e;
  if (length == 0) return kOk;
  engine_->CbcDecrypt(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(out),
                      static_cast<size_t>(length), static_cast<uint8_t*>(iv));
  return kOk;
}

// The published weak (4) and semi-weak (12) keys of DES, parity bits set.
bool IsWeakDesKey(const uint8_t* key, size_t length) {
  static constexpr uint8_t kWeak[16][8] = {
      {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
      {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
      {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
      {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
      {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
      {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
      {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
      {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
      {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
      {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
      {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
      {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
      {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
      {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
      {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
      {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
  };
  // Only single DES keys are judged. A null key or another length, such as the 24 bytes of triple
  // DES, counts as not weak.
  if (key == nullptr || length != 8) return false;
  for (const auto& weak : kWeak) {
    bool same = true;
    // The mask drops the lowest bit of each byte, which is DES parity: 0x1E against 0x1F differs
    // by 0x01 and still matches, while 0x1F against 0x01 leaves 0x1E and ends the row.
    for (size_t i = 0; i < 8 && same; ++i) same = ((key[i] ^ weak[i]) & 0xFE) == 0;
    if (same) return true;
  }
  return false;
}

}  // namespace zbcl

using zbcl::Cipher;

// Runs `call` on a context of this row's algorithm.
#define ZBCL_ON_CIPHER(h, row, call)                                                             \
  zbcl::Run<Cipher>(h, [&](Cipher& c) {                                                          \
    return c.Is(zbcl::row) ? c.call : c.Fail(zbcl::kInvalidHandle, "context of another cipher"); \
  })

// `s` is pasted into the entry names and `row` names the table row. A null handle or one of
// another family is recorded for the thread, but a cipher context of another algorithm gets the
// failure on itself. Commas inside `call` do no harm, because they stand within its own
// parentheses.
#define ZBCL_CIPHER_IMPL(s, row)                                                             \
  ZBCL_API void* zbcl_##s##_init(void*, char* error, int errorSize) {                        \
    return zbcl::Create<Cipher>(error, errorSize, zbcl::row);                                \
  }                                                                                          \
  ZBCL_API void zbcl_##s##_destroy(void* h) { zbcl::Destroy<Cipher>(h); }                    \
  ZBCL_API int zbcl_##s##_set_key(void* h, const void* key, int length) {                    \
    return ZBCL_ON_CIPHER(h, row, SetKey(key, length));                                      \
  }                                                                                          \
  ZBCL_API int zbcl_##s##_ecb_encrypt(void* h, const void* in, void* out) {                  \
    return ZBCL_ON_CIPHER(h, row, EcbEncrypt(in, out));                                      \
  }                                                                                          \
  ZBCL_API int zbcl_##s##_ecb_decrypt(void* h, const void* in, void* out) {                  \
    return ZBCL_ON_CIPHER(h, row, EcbDecrypt(in, out));                                      \
  }                                                                                          \
  ZBCL_API int zbcl_##s##_cbc_encrypt(void* h, const void* in, int n, void* out, void* iv) { \
    return ZBCL_ON_CIPHER(h, row, CbcEncrypt(in, n, out, iv));                               \
  }                                                                                          \
  ZBCL_API int zbcl_##s##_cbc_decrypt(void* h, const void* in, int n, void* out, void* iv) { \
    return ZBCL_ON_CIPHER(h, row, CbcDecrypt(in, n, out, iv));                               \
  }

// Each line defines seven entries. `3des` cannot be an identifier by itself, but it is a valid
// preprocessing token and becomes one once pasted behind `zbcl_`.
ZBCL_CIPHER_IMPL(blowfish, kBlowfish)
ZBCL_CIPHER_IMPL(twofish, kTwofish)
ZBCL_CIPHER_IMPL(serpent, kSerpent)
ZBCL_CIPHER_IMPL(aes, kAes)
ZBCL_CIPHER_IMPL(des, kDes)
ZBCL_CIPHER_IMPL(3des, kDes3)
ZBCL_CIPHER_IMPL(gost, kGost)
#undef ZBCL_CIPHER_IMPL
#undef ZBCL_ON_CIPHER

// Needs no key and changes nothing: callers ask before they set one.
ZBCL_API int zbcl_des_is_key_weak(void* h, const void* key, int length) {
  Cipher* c = zbcl::As<Cipher>(h);
  // These cases answer 0, the same as a key that is not weak. The length is tested before the cast
  // to size_t, which would turn a negative one into a huge value.
  if (c == nullptr || !c->Is(zbcl::kDes) || length < 0) return 0;
  return zbcl::IsWeakDesKey(static_cast<const uint8_t*>(key), static_cast<size_t>(length)) ? 1 : 0;
}
