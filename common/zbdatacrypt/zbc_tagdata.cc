// Tag data: length-preserving encryption of a short text under any block
// cipher, its sealed CRC-32 and IV handed back beside it. M = data + CRC
// (length + 4 bytes) of block size n:
//   shorter than n:  XOR with the ECB encryption of the IV (a key stream);
//   exactly n:       one CBC block;
//   longer:          CBC with ciphertext stealing, in two calls on one chain
//                    (the whole blocks but the last, then the last n+1..2n).
#include <cstdint>
#include <cstring>

#include "common/zbdatacrypt/zbc_envelope_internal.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc_bcipher.h"
#include "shared/zbdatacrypt/zbc_envelope.h"

using zbc_envelope::Crc;
using zbc_envelope::GetCrc;
using zbc_envelope::PutCrc;

namespace {

constexpr const char* kSourceFile = "zbc";
constexpr int kIvSize = 8;
constexpr int kCrcSize = 4;

[[noreturn]] void Raise(const char* function, const char* message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

struct Words {
  const char* function;
  const char* source;
  const char* destination;
  const char* crc;
  const char* iv;
  const char* cipher;
  const char* length;
};

constexpr Words kEncrypt = {"Zbc::encryptTagData",
                            "Can't encrypt data: source pointer is NULL",
                            "Can't encrypt data: destination pointer is NULL",
                            "Can't encrypt data: CRC32 pointer is NULL",
                            "Can't encrypt data: IV pointer is NULL",
                            "Can't encrypt data: cipher is NULL",
                            "Can't encrypt data: invalid data length"};
constexpr Words kDecrypt = {"Zbc::decryptTagData",
                            "Can't decrypt data: source pointer is NULL",
                            "Can't decrypt data: destination pointer is NULL",
                            "Can't decrypt data: CRC32 pointer is NULL",
                            "Can't decrypt data: IV pointer is NULL",
                            "Can't decrypt data: cipher is NULL",
                            "Can't decrypt data: invalid data length"};

void Check(const Words& w, const void* in, const void* out, int length, const void* crc,
           const void* iv, const ZbcBlockCipher* cipher) {
  if (in == nullptr) Raise(w.function, w.source);
  if (out == nullptr) Raise(w.function, w.destination);
  if (crc == nullptr) Raise(w.function, w.crc);
  if (iv == nullptr) Raise(w.function, w.iv);
  if (cipher == nullptr) Raise(w.function, w.cipher);
  if (length < 0 || length > INT32_MAX - kCrcSize) Raise(w.function, w.length);
}

// Runs one direction over M in place; the cipher's IV is already set.
void Transform(ZbcBlockCipher* cipher, unsigned char* m, int total, bool encrypt) {
  const int n = cipher->getBlockSize();
  if (total < n) {
    ZbcBucket stream(n);
    cipher->encECB(cipher->getIV().getData(), stream.getData(), n);
    for (int i = 0; i < total; ++i) m[i] ^= stream[i];
    return;
  }
  auto run = [&](unsigned char* p, int count) {
    if (encrypt) {
      cipher->encCBC(p, p, count);
    } else {
      cipher->decCBC(p, p, count);
    }
  };
  if (total == n) {
    run(m, n);
    return;
  }
  const int lead = n * ((total - 1) / n - 1);  // leaves n+1 .. 2n bytes
  if (lead > 0) run(m, lead);
  run(m + lead, total - lead);
}

}  // namespace

void Zbc::encryptTagData(const void* in, void* out, int length, void* crcOut, void* ivOut,
                         ZbcBlockCipher* cipher) {
  Check(kEncrypt, in, out, length, crcOut, ivOut, cipher);
  const ZbcBucket iv = getRand(kIvSize);
  cipher->setIV(iv);
  ZbcBucket m(in, length);
  unsigned char crc[kCrcSize];
  PutCrc(Crc(in, length), crc);
  m.append(crc, kCrcSize);
  Transform(cipher, m.getData(), m.getSize(), true);
  std::memcpy(out, m.getData(), static_cast<size_t>(length));
  std::memcpy(crcOut, m.getData() + length, kCrcSize);
  std::memcpy(ivOut, iv.getData(), kIvSize);
}

void Zbc::decryptTagData(const void* in, void* out, int length, const void* crcIn, const void* ivIn,
                         ZbcBlockCipher* cipher) {
  Check(kDecrypt, in, out, length, crcIn, ivIn, cipher);
  cipher->setIV(ivIn, kIvSize);
  ZbcBucket m(in, length);
  m.append(crcIn, kCrcSize);
  Transform(cipher, m.getData(), m.getSize(), false);
  if (Crc(m.getData(), length) != GetCrc(m.getData() + length)) {
    throw WrongKey("Zbc::decryptTagData", "Failed to decrypt data: wrong decryption key.", nullptr,
                   -1);
  }
  std::memcpy(out, m.getData(), static_cast<size_t>(length));
}
