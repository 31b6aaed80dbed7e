// The CRC-32 envelope under a caller's Blowfish: the layouts of zbc_envelope.h.
#include "shared/zbdatacrypt/zbc_envelope.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/zbdatacrypt/zbc_envelope_internal.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"

using zbc_envelope::Crc;
using zbc_envelope::GetCrc;
using zbc_envelope::PutCrc;

namespace {

constexpr const char* kSourceFile = "zbc";
constexpr int kBlock = 8;
// Added by an envelope at most: the CRC block and the sealed IV.
constexpr int kOverhead = 16;

[[noreturn]] void Raise(const char* function, const char* message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

}  // namespace

Zbc::WrongKey::~WrongKey() = default;

int Zbc::encryptTagData(const void* in, void* out, int length, ZbcBlowfish& cipher) {
  return encryptDataWithCRC32(in, out, length, cipher);
}

int Zbc::decryptTagData(const void* in, void* out, int length, ZbcBlowfish& cipher) {
  return decryptDataWithCRC32(in, out, length, cipher);
}

int Zbc::encryptDataWithCRC32(const void* in, void* out, int length, ZbcBlowfish& cipher) {
  constexpr const char* kFunction = "Zbc::encryptDataWithCRC32";
  if (in == nullptr || length == 0) return 0;
  if (out == nullptr) Raise(kFunction, "Cannot encrypt data: Output buffer is a NULL pointer.");
  if (length < 0 || length > INT32_MAX - kOverhead) {
    Raise(kFunction, "Cannot encrypt data: invalid data length.");
  }
  const auto* plain = static_cast<const unsigned char*>(in);
  auto* sealed = static_cast<unsigned char*>(out);
  unsigned char crc[4];
  PutCrc(Crc(plain, length), crc);
  const int r = length % kBlock;
  const int pad = (kBlock - r) % kBlock;
  const int k = std::min(pad, 4);
  ZbcBucket iv = getRand(kBlock);

  if (r == 0 && length >= 2 * kBlock) {
    iv[7] = static_cast<unsigned char>(iv[7] & ~7);
    cipher.setIV(iv);
    ZbcBucket block(kBlock);
    std::memcpy(block.getData(), crc, 4);
    std::memcpy(block.getData() + 4, iv.getData(), 4);
    cipher.encCBC61(plain, sealed, length);
    cipher.encCBC61(block.getData(), sealed + length, kBlock);
    cipher.encECB(iv.getData(), sealed + length + kBlock, kBlock);
    return length + kOverhead;
  }

  // The last partial block, taken before `out` (which may be `in`) is written:
  // the tail of the data, the CRC bytes that fit, zero filler.
  const int whole = length - r;
  ZbcBucket last(kBlock);
  if (r > 0) {
    std::memcpy(last.getData(), plain + whole, static_cast<size_t>(r));
    std::memcpy(last.getData() + r, crc, static_cast<size_t>(k));
  }
  // The CRC bytes that do not fit ride in the IV.
  std::memcpy(iv.getData(), crc + k, static_cast<size_t>(4 - k));
  iv[7] = static_cast<unsigned char>((iv[7] & ~7) | r);
  cipher.setIV(iv);
  int written = whole > 0 ? cipher.encCBC61(plain, sealed, whole) : 0;
  if (r > 0) written += cipher.encCBC61(last.getData(), sealed + written, kBlock);
  cipher.encECB(iv.getData(), sealed + written, kBlock);
  return written + kBlock;
}

int Zbc::decryptDataWithCRC32(const void* in, void* out, int length, ZbcBlowfish& cipher) {
  constexpr const char* kFunction = "Zbc::decryptDataWithCRC32";
  if (in == nullptr || length == 0) return 0;
  if (out == nullptr) Raise(kFunction, "Cannot decrypt data: Output buffer is a NULL pointer.");
  if (length % kBlock != 0) Raise(kFunction, "Cannot decrypt data: length is not a multiple of 8.");
  if (length < 2 * kBlock) {
    Raise(kFunction, "Cannot decrypt data: too short (must be at least 16 bytes long).");
  }
  const auto* sealed = static_cast<const unsigned char*>(in);
  auto* plain = static_cast<unsigned char*>(out);
  const int body = length - kBlock;
  ZbcBucket iv(kBlock);
  cipher.decECB(sealed + body, iv.getData(), kBlock);  // before `out` (maybe `in`) is written
  // Three bits of the sealed IV give the padding: 0..7, so n >= body - 7 >= 1
  // and the CRC bytes below (n + k <= body) stay within what was decrypted.
  const int pad = (kBlock - (iv[7] & 7)) % kBlock;
  const int k = std::min(pad, 4);
  cipher.setIV(iv);
  cipher.decCBC61(sealed, plain, body);
  const int n = body - pad;

  int dataLength;
  unsigned char crc[4];
  if (pad == 0 && n >= 3 * kBlock) {
    dataLength = n - kBlock;
    std::memcpy(crc, plain + dataLength, 4);
  } else {
    dataLength = n;
    std::memcpy(crc, plain + n, static_cast<size_t>(k));
    std::memcpy(crc + k, iv.getData(), static_cast<size_t>(4 - k));
  }
  if (Crc(plain, dataLength) != GetCrc(crc)) {
    zb::os::SecureZero(plain, static_cast<size_t>(body));
    throw WrongKey(kFunction, "Failed to decrypt data: wrong decryption key.", nullptr, -1);
  }
  return dataLength;
}
