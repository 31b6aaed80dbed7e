// Zbc's whole-blob functions: scrambled blobs and the wrapped-key blob.
#include <string>

#include "common/zbdatacrypt/zbc_builtin_key.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_ciphers.h"
#include "shared/zbdatacrypt/zbc_keywrap.h"
#include "shared/zbdatacrypt/zbc_scramble.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc";
// The first byte of a blob tells unWrapKey which way to go. For this method wrapKey adds no byte
// itself, so it has to be the first byte of the scrambler's own output.
constexpr unsigned char kMethodScrambled = 0x00;
constexpr unsigned char kMethodAesWrap = 0x01;
// Fresh bytes behind the key, so that wrapping one key twice differs.
constexpr int kSaltLength = 8;
// Room offered to the scrambler beyond the data; the blob is then cut to the size the scrambler
// returns.
constexpr int kScrambleOverhead = 24;

// AES-128 under the built-in wrap key.
void KeyWrapCipher(ZbcAES* cipher, const char* function) {
  cipher->setKey(ZbcBuiltinKey(zb::os::MachineKey::kAesWrapKey, function, kSourceFile));
}

}  // namespace

ZbcBucket Zbc::scrambleToBin(const void* data, int length) {
  ZbcScrambler scrambler;
  // A length the scrambler refuses still reaches it, which says why.
  ZbcBucket blob(length > 0 && length <= INT32_MAX - kScrambleOverhead ? length + kScrambleOverhead
                                                                       : 0);
  blob.resize(scrambler.scramble(data, length, blob.getData(), blob.getSize(), true));
  return blob;
}

ZbcBucket Zbc::scrambleToBin(const ZbcBucket& data) {
  return scrambleToBin(data.getData(), data.getSize());
}

std::string Zbc::scrambleToHex(const void* data, int length) {
  return bin2hex(scrambleToBin(data, length));
}

std::string Zbc::scrambleToHex(const ZbcBucket& data) { return bin2hex(scrambleToBin(data)); }

ZbcBucket Zbc::descrambleFromBin(const void* blob, int length) {
  ZbcScrambler scrambler;
  // A negative length becomes an empty buffer, so that the scrambler judges the length and not the
  // bucket's constructor.
  ZbcBucket data(length > 0 ? length : 0);
  data.resize(scrambler.descramble(blob, length, data.getData(), data.getSize(), true));
  return data;
}

ZbcBucket Zbc::descrambleFromBin(const ZbcBucket& blob) {
  return descrambleFromBin(blob.getData(), blob.getSize());
}

ZbcBucket Zbc::descrambleFromHex(const char* hex) { return descrambleFromBin(hex2bin(hex)); }

// Scrambles the key, or wraps it with AES behind a method byte. In the second form a 16-byte key
// becomes 24 bytes with the random salt at the end, and unWrapKey must cut the same kSaltLength
// off again.
ZbcBucket Zbc::wrapKey(const ZbcBucket& key, bool scrambled) {
  if (scrambled) return scrambleToBin(key);
  ZbcAES cipher;
  KeyWrapCipher(&cipher, "Zbc::wrapKey");
  // The copy may share the caller's bytes, but append detaches it first, so the caller's key does
  // not grow.
  ZbcBucket plain(key);
  plain.append(getRand(kSaltLength));
  // The method byte stays outside the wrapped data, since it must be readable before any key is
  // set up.
  ZbcBucket blob(&kMethodAesWrap, 1);
  blob.append(ZbcKeyWrap(&cipher).wrap(plain));
  return blob;
}

std::string Zbc::wrapKeyToHex(const ZbcBucket& key, bool scrambled) {
  return bin2hex(wrapKey(key, scrambled));
}

// An empty blob gives an empty key without an error, while an unknown first byte throws.
ZbcBucket Zbc::unWrapKey(const ZbcBucket& blob) {
  if (blob.getSize() == 0) return ZbcBucket();
  switch (blob[0]) {
    case kMethodScrambled:
      // The whole blob is passed on, first byte included, because the scrambler wrote that byte;
      // the AES case below skips it.
      return descrambleFromBin(blob);
    case kMethodAesWrap: {
      ZbcAES cipher;
      KeyWrapCipher(&cipher, "Zbc::unWrapKey");
      ZbcBucket key = ZbcKeyWrap(&cipher).unWrap(ZbcBucket(blob.getData() + 1, blob.getSize() - 1));
      // Shorter than the salt: the bucket refuses the negative size.
      key.resize(key.getSize() - kSaltLength);
      return key;
    }
    default:
      throw ZbException("Zbc::unWrapKey", "Key unwrapping failed: unknown method.", kSourceFile,
                        __LINE__, -1);
  }
}

// Goes through c_str, so the text ends at the first zero character even if the string is longer.
ZbcBucket Zbc::unWrapKey(const std::string& hex) { return unWrapKey(hex2bin(hex.c_str())); }

ZbcBucket Zbc::unWrapKey(const char* hex) { return unWrapKey(hex2bin(hex)); }
