// Envelopes keyed by a text (network password, RSA key pass phrase) and the
// data-key envelope under RSA.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/zbdatacrypt/zbc_envelope_internal.h"
#include "platform/os/machine_keys.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_envelope.h"
#include "shared/zbdatacrypt/zbc_rsa.h"

using zbc_envelope::Crc;
using zbc_envelope::GetCrc;
using zbc_envelope::PutCrc;

namespace {

constexpr const char* kSourceFile = "zbc";
// The most encryptDataWithCRC32 adds: an 8-byte CRC block and the 8-byte sealed IV. The buffers
// below are sized with it, so it must not fall below the kOverhead of zbc_envelope.cc.
constexpr int kOverhead = 16;

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

// A Blowfish keyed by the MD5 of the text's bytes (no terminator).
void KeyByDigest(ZbcBlowfish& cipher, const char* function, const char* text, size_t length) {
  // The digest takes an int length; without this check the cast below could turn a huge size
  // negative or cut it.
  if (length > static_cast<size_t>(INT32_MAX))
    Raise(function, "Cannot key the cipher: text too long.");
  cipher.setKey(Zbc::md5(text, static_cast<int>(length)));
}

// The machine's default pass phrase, in a wiping bucket.
ZbcBucket DefaultPassPhrase(const char* function) {
  const zb::os::MachineKeySpec& spec =
      zb::os::MachineKeyInfo(zb::os::MachineKey::kRsaKeyPassPhrase);
  ZbcBucket phrase(static_cast<int>(spec.size));
  std::string why;
  if (zb::os::ReadMachineKey(spec.id, phrase.getData(), spec.size, &why) != 0) {
    Raise(function, "Cannot read the default pass phrase: " + why);
  }
  return phrase;
}

// A Blowfish keyed by the pass phrase, or by the default one when it is
// null or empty.
void KeyByPassPhrase(ZbcBlowfish& cipher, const char* function, const char* passPhrase) {
  // Null and empty mean the same here, so an empty pass phrase selects the machine's default and
  // is not an error.
  if (passPhrase != nullptr && passPhrase[0] != '\0') {
    KeyByDigest(cipher, function, passPhrase, std::strlen(passPhrase));
    return;
  }
  const ZbcBucket phrase = DefaultPassPhrase(function);
  // The default phrase is hashed over its full size, zero bytes included, whereas a caller's
  // phrase ends at its terminator.
  cipher.setKey(Zbc::md5(phrase));
}

}  // namespace

ZbcBucket Zbc::netEncrypt(const ZbcBucket& data, const char* password) {
  constexpr const char* kFunction = "Zbc::netEncrypt";
  // Empty data returns before the password is looked at, so a missing password raises no error in
  // that case.
  if (data.getSize() == 0) return ZbcBucket();
  if (password == nullptr || password[0] == '\0') {
    Raise(kFunction, "Cannot encrypt data for network transit: NULL or empty password.");
  }
  // Keeps the size plus kOverhead below from overflowing an int.
  if (data.getSize() > INT32_MAX - kOverhead) Raise(kFunction, "Cannot encrypt data: too long.");
  ZbcBlowfish cipher;
  KeyByDigest(cipher, kFunction, password, std::strlen(password));
  ZbcBucket sealed(data.getSize() + kOverhead);
  // The buffer is allocated for the worst case and then cut to what was written. For 10 bytes of
  // data it holds 26, and the envelope takes 24: two 8-byte blocks and the sealed IV.
  sealed.resize(encryptDataWithCRC32(data.getData(), sealed.getData(), data.getSize(), cipher));
  return sealed;
}

ZbcBucket Zbc::netDecrypt(const ZbcBucket& data, const char* password) {
  constexpr const char* kFunction = "Zbc::netDecrypt";
  if (data.getSize() == 0) return ZbcBucket();
  if (password == nullptr || password[0] == '\0') {
    Raise(kFunction, "Cannot decrypt network data: NULL or empty network password.");
  }
  ZbcBlowfish cipher;
  KeyByDigest(cipher, kFunction, password, std::strlen(password));
  // The sealed size is room enough, since decryption writes 8 bytes less than that. The resize
  // then drops padding and CRC: 24 sealed bytes may give back 10. A wrong password leaves as
  // WrongKey.
  ZbcBucket plain(data.getSize());
  plain.resize(decryptDataWithCRC32(data.getData(), plain.getData(), data.getSize(), cipher));
  return plain;
}

ZbcBucket Zbc::encryptRSAPriKey(const ZbcBucket& key, const char* passPhrase) {
  constexpr const char* kFunction = "Zbc::encryptRSAPriKey";
  if (key.getSize() == 0) return ZbcBucket();
  if (key.getSize() > INT32_MAX - kOverhead) Raise(kFunction, "Cannot encrypt data: too long.");
  ZbcBlowfish cipher;
  // Whoever opens the result must pass the same phrase, or again none; a key sealed under the
  // default needs a machine with the same default.
  KeyByPassPhrase(cipher, kFunction, passPhrase);
  ZbcBucket sealed(key.getSize() + kOverhead);
  sealed.resize(encryptDataWithCRC32(key.getData(), sealed.getData(), key.getSize(), cipher));
  return sealed;
}

ZbcBucket Zbc::decryptRSAPriKey(const ZbcBucket& sealed, const char* passPhrase) {
  if (sealed.getSize() == 0) return ZbcBucket();
  ZbcBlowfish cipher;
  KeyByPassPhrase(cipher, "Zbc::decryptRSAPriKey", passPhrase);
  ZbcBucket key(sealed.getSize());
  key.resize(decryptDataWithCRC32(sealed.getData(), key.getData(), sealed.getSize(), cipher));
  return key;
}

bool Zbc::validatePassPhrase(const ZbcBucket& sealed, const char* passPhrase) {
  // Nothing sealed opens under every pass phrase: that proves none of them.
  if (sealed.getSize() == 0) return false;
  // Only WrongKey means "no". Other faults, such as a sealed length that is not a multiple of 8 or
  // an unreadable default phrase, pass through to the caller as exceptions.
  try {
    decryptRSAPriKey(sealed, passPhrase);  // the key is wiped as the bucket goes
  } catch (const WrongKey&) {
    return false;
  }
  return true;
}

ZbcBucket Zbc::encryptDataKey(const ZbcBucket& dataKey, const ZbcBucket& publicKey, bool der) {
  if (dataKey.getSize() > INT32_MAX - 4)
    Raise("Zbc::encryptDataKey", "Cannot encrypt data key: too long.");
  ZbcBucket plain(dataKey);
  unsigned char crc[4];
  PutCrc(Crc(dataKey.getData(), dataKey.getSize()), crc);
  // The CRC goes last, most significant byte first, where decryptDataKey looks for it: a 16-byte
  // data key becomes 20 bytes under RSA.
  plain.append(crc, 4);
  ZbcRSA rsa;
  rsa.enablePadding(true);
  rsa.setPubKey(publicKey, der);
  return rsa.encrypt(plain);
}

ZbcBucket Zbc::decryptDataKey(const ZbcBucket& sealed, const ZbcBucket& privateKey, bool der) {
  ZbcRSA rsa;
  // Must match the padding setting in encryptDataKey.
  rsa.enablePadding(true);
  rsa.setPriKey(privateKey, der);
  ZbcBucket plain = rsa.decrypt(sealed);
  // Fewer than 4 decrypted bytes make this negative; that is tested first, so the CRC is never
  // read from before the buffer, and the result counts as a wrong key.
  const int keyLength = plain.getSize() - 4;
  if (keyLength < 0 || Crc(plain.getData(), keyLength) != GetCrc(plain.getData() + keyLength)) {
    throw WrongKey("Zbc::decryptDataKey", "Failed to decrypt data key: wrong RSA key.", nullptr,
                   -1);
  }
  plain.resize(keyLength);
  return plain;
}
