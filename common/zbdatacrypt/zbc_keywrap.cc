// RFC 3394's six passes over half blocks, after a padding of p bytes of p.
#include "shared/zbdatacrypt/zbc_keywrap.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/os/secure_memory.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc_keywrap";
constexpr unsigned char kInitialValue = 0xA6;
constexpr int kPasses = 6;

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

// XORs the step counter t into A as an n-byte big-endian number.
void XorCounter(unsigned char* a, int n, uint64_t t) {
  for (int i = n - 1; i >= 0 && t != 0; --i, t >>= 8) a[i] ^= static_cast<unsigned char>(t);
}

// The half block of a keyed cipher; throws for a cipher that cannot take part.
int HalfBlock(const ZbcBlockCipher& cipher, const char* function) {
  if (!cipher.isKeySet()) {
    Raise(function, "Block cipher should have been preset with encryption key.");
  }
  const int n = cipher.getBlockSize() / 2;
  if (n < 1) Raise(function, "Block cipher has no block size.");
  return n;
}

}  // namespace

ZbcKeyWrap::ZbcKeyWrap(ZbcBlockCipher* cipher) : cipher_(cipher) {
  if (cipher == nullptr) Raise("ZbcKeyWrap", "NULL block cipher passed as input.");
}

ZbcBucket ZbcKeyWrap::wrap(const ZbcBucket& data) {
  constexpr const char* kFunction = "ZbcKeyWrap::wrap";
  const int n = HalfBlock(*cipher_, kFunction);
  const int length = data.getSize();
  if (length > INT32_MAX - 2 * n) Raise(kFunction, "Data too long to wrap.");
  const int padded = n * (length / n + 1);
  const int pad = padded - length;
  ZbcBucket out(padded + n);
  unsigned char* o = out.getData();
  if (length > 0) std::memcpy(o + n, data.getData(), static_cast<size_t>(length));
  std::memset(o + n + length, pad, static_cast<size_t>(pad));

  const int m = padded / n;
  ZbcBucket block(2 * n);
  unsigned char* b = block.getData();
  std::memset(b, kInitialValue, static_cast<size_t>(n));  // A lives in the block's front
  uint64_t t = 1;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int i = 1; i <= m; ++i, ++t) {
      unsigned char* r = o + static_cast<size_t>(i) * n;
      std::memcpy(b + n, r, static_cast<size_t>(n));
      cipher_->encBlock(b, b);
      XorCounter(b, n, t);
      std::memcpy(r, b + n, static_cast<size_t>(n));
    }
  }
  std::memcpy(o, b, static_cast<size_t>(n));
  return out;
}

ZbcBucket ZbcKeyWrap::unWrap(const ZbcBucket& wrapped) {
  constexpr const char* kFunction = "ZbcKeyWrap::unWrap";
  const int n = HalfBlock(*cipher_, kFunction);
  const int length = wrapped.getSize();
  if (length % n != 0) {
    Raise(kFunction, "Invalid wrapped data length: must be divisible by cipher's half-block size.");
  }
  // Nothing to read: no register can match.
  if (length == 0) Raise(kFunction, "Incorrect wrapping key");

  ZbcBucket work(wrapped);
  unsigned char* w = work.getData();  // its own copy: the caller's bucket stays as it was
  const int m = length / n - 1;
  ZbcBucket block(2 * n);
  unsigned char* b = block.getData();
  std::memcpy(b, w, static_cast<size_t>(n));
  uint64_t t = static_cast<uint64_t>(kPasses) * static_cast<uint64_t>(m);
  for (int pass = 0; pass < kPasses; ++pass) {
    for (int i = m; i >= 1; --i, --t) {
      unsigned char* r = w + static_cast<size_t>(i) * n;
      XorCounter(b, n, t);
      std::memcpy(b + n, r, static_cast<size_t>(n));
      cipher_->decBlock(b, b);
      std::memcpy(r, b + n, static_cast<size_t>(n));
    }
  }
  // The check value in constant time: a near miss looks like a far one.
  ZbcBucket expected(n);
  std::memset(expected.getData(), kInitialValue, static_cast<size_t>(n));
  if (!zb::os::SameSecret(b, expected.getData(), static_cast<size_t>(n))) {
    Raise(kFunction, "Incorrect wrapping key");
  }
  // m >= 1 here unless the register alone was given, whose last byte 0xA6
  // is no padding: p <= n keeps every read inside the blocks behind A.
  const int pad = w[length - 1];
  bool padOk = pad >= 1 && pad <= n && m >= 1;
  for (int i = 1; padOk && i <= pad; ++i) padOk = w[length - i] == pad;
  if (!padOk) Raise(kFunction, "Failed to unwrap key data: padding check failed.");
  return ZbcBucket(w + n, length - n - pad);
}
