// Blowfish, its CBC61 mode (plain CBC over the message zero-padded to whole
// blocks) and its whole-block CBC, each run by the library's CBC entries.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_cipher_table.h"
#include "common/zbdatacrypt/zbcl_context_internal.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc_blowfish";
constexpr int kBlock = 8;

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

std::string Reason(void* context) { return zbcrypt::LibraryReason(context); }

}  // namespace

ZbcBlowfish::ZbcBlowfish() : ZbcBoundCipher(kBlowfishRow) {}

// Unlike encCBC it steals no ciphertext: a tail is padded with zeros and the output grows to whole
// blocks. It returns the bytes written, 24 for an input of 20, and out must have room for them.
int ZbcBlowfish::encCBC61(const void* in, void* out, int length) {
  constexpr const char* kFunction = "ZbcBlowfish::encCBC61";
  if (!isKeySet()) Raise(kFunction, "Cannot encrypt data: They key must be preset.");
  if (getIV().getSize() == 0) Raise(kFunction, "Cannot encrypt data: They IV must be preset.");
  if (in == nullptr || length == 0) return 0;
  if (out == nullptr) Raise(kFunction, "Cannot encrypt data: NULL output buffer pointer.");
  // The largest length that still rounds up within an int is INT32_MAX - 7, itself a multiple of
  // 8.
  if (length < 0 || length > INT32_MAX - (kBlock - 1)) {
    Raise(kFunction, "Cannot encrypt data: Invalid data length " + std::to_string(length) + ".");
  }
  // Both library calls below get this same buffer. The padded tail continues the chain because the
  // first call leaves its last cipher block there.
  unsigned char* iv = chainingIV();
  const int whole = length & ~(kBlock - 1);
  const int tail = length - whole;
  const auto* p = static_cast<const unsigned char*>(in);
  auto* o = static_cast<unsigned char*>(out);
  unsigned char last[kBlock] = {};
  if (tail > 0) std::memcpy(last, p + whole, static_cast<size_t>(tail));  // before `o` overwrites
  int rc = whole > 0 ? Zbcl::blowfish_cbc_encrypt(context(), p, whole, o, iv) : 0;
  if (rc == 0 && tail > 0) rc = Zbcl::blowfish_cbc_encrypt(context(), last, kBlock, o + whole, iv);
  // Wiped before rc is looked at, since Raise throws and would leave the plain tail on the stack.
  zb::os::SecureZero(last, sizeof(last));
  if (rc != 0) {
    Raise(kFunction, "Failed to perform CBC encryption using Blowfish: " + Reason(context()));
  }
  // Rounds up to a multiple of 8: 20 gives (19 | 7) + 1 = 24, and 24 gives (23 | 7) + 1 = 24.
  // Length is above zero here, so the subtraction stays in range.
  return ((length - 1) | (kBlock - 1)) + 1;
}

// Returns the full length with any padding zeros still in place, because the true message size is
// not stored in the cipher text.
int ZbcBlowfish::decCBC61(const void* in, void* out, int length) {
  constexpr const char* kFunction = "ZbcBlowfish::decCBC61";
  if (!isKeySet()) Raise(kFunction, "Cannot decrypt data: They key must be preset.");
  if (getIV().getSize() == 0) Raise(kFunction, "Cannot decrypt data: They IV must be preset.");
  if (in == nullptr || length == 0) return 0;
  if (length < 0 || length % kBlock != 0) {
    Raise(kFunction, "Cannot decrypt data: Encrypted data must be provided in 8-byte blocks.");
  }
  if (out == nullptr) Raise(kFunction, "Cannot decrypt data: NULL output buffer pointer.");
  unsigned char* iv = chainingIV();
  if (Zbcl::blowfish_cbc_decrypt(context(), in, length, out, iv) != 0) {
    Raise(kFunction, "Failed to perform CBC decryption using Blowfish: " + Reason(context()));
  }
  return length;
}

ZbcBucket ZbcBlowfish::encCBC61(const ZbcBucket& in) {
  const int size = in.getSize();
  // Sizes the output as the raw form will: 13 gives 20 & ~7 = 16. A size too large to round is
  // passed unrounded, and the raw form refuses it before writing.
  ZbcBucket out(size > INT32_MAX - (kBlock - 1) ? size : (size + kBlock - 1) & ~(kBlock - 1));
  out.resize(encCBC61(in.getData(), out.getData(), size));
  return out;
}

ZbcBucket ZbcBlowfish::decCBC61(const ZbcBucket& in) {
  ZbcBucket out(in.getSize());
  out.resize(decCBC61(in.getData(), out.getData(), in.getSize()));
  return out;
}

// Takes the place of the base class's block-by-block loop. ZbcBlockCipher::encCBC still handles
// tails and stealing and calls this for whole blocks only, so errors carry the name encCBC, the
// method the caller used. The chain must be updated as the base loop does it.
void ZbcBlowfish::encChain(const unsigned char* in, unsigned char* out, int length,
                           unsigned char* chain) {
  if (Zbcl::blowfish_cbc_encrypt(context(), in, length, out, chain) != 0) {
    Raise("ZbcBlowfish::encCBC",
          "Failed to perform CBC encryption using Blowfish: " + Reason(context()));
  }
}

// The counterpart for ZbcBlockCipher::decCBC, which may pass either iv_ itself or a local copy as
// the chain.
void ZbcBlowfish::decChain(const unsigned char* in, unsigned char* out, int length,
                           unsigned char* chain) {
  if (Zbcl::blowfish_cbc_decrypt(context(), in, length, out, chain) != 0) {
    Raise("ZbcBlowfish::decCBC",
          "Failed to perform CBC decryption using Blowfish: " + Reason(context()));
  }
}
