/*
 * Wraps one RSA context of the crypto library per object, created in the constructor and destroyed
 * with the object. Keys are generated or set into that context, and the modulus size read back
 * from it drives the block arithmetic: encryption cuts the data into pieces that leave room for
 * padding, decryption takes whole blocks of modulus length. Both sides must therefore use the same
 * padding mode. A failed library call becomes a ZbException with the library's reason, except that
 * verification answers false and an export whose buffer was short tries again.
 */
#include "shared/zbdatacrypt/zbc_rsa.h"

#include <algorithm>
#include <new>
#include <string>

#include "common/zbdatacrypt/zbcl_context_internal.h"
#include "platform/os/cancel_guard.h"
#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"

namespace {

constexpr const char* kSourceFile = "zbc_rsa";
// Bytes of each block that PKCS#1 v1.5 padding takes.
constexpr int kPaddingBytes = 11;
// The first export buffer of a public key; the library names the size it
// needs when short.
constexpr int kFirstExportSize = 1024;

// The first export buffer of a private key. The key holds the modulus, the
// private exponent and five numbers of half the modulus (4.5 moduli in all),
// a small public exponent and the headers of its DER forms: sized at once,
// the key is encoded once, and no second copy of it is made.
int FirstPrivateExportSize(int bits) {
  // A size outside 1 to 65536 bits takes the default, which also keeps the product below far from
  // overflow.
  if (bits <= 0 || bits > (1 << 16)) return kFirstExportSize;
  const int modulus = (bits + 7) / 8;
  // For 4096 bits the modulus is 512 bytes and the result 512 * 9 / 2 + 128 = 2432; for 1024 bits
  // the sum is only 704, so the floor of 1024 applies.
  return std::max(kFirstExportSize, modulus * 9 / 2 + 128);
}

[[noreturn]] void Raise(const char* function, const std::string& message) {
  throw ZbException(function, message, kSourceFile, __LINE__, -1);
}

using zbcrypt::LibraryReason;

void* Create() {
  std::string reason;
  // On failure there is no context to ask for its error, so the text comes back through `reason`.
  void* context = zbcrypt::NewLibraryContext(&Zbcl::rsa_init, &reason);
  if (context == nullptr) Raise("ZbcRSA", "Failed to instantiate RSA cipher: " + reason);
  return context;
}

}  // namespace

// When Create throws, the destructor does not run, so it never sees a context that was not made.
ZbcRSA::ZbcRSA() : padding_(true), context_(Create()) {}

ZbcRSA::~ZbcRSA() { Zbcl::rsa_destroy(context_); }

void ZbcRSA::enablePadding(bool on) {
  if (Zbcl::rsa_enable_padding(context_, on ? 1 : 0) != 0) {
    Raise("ZbcRSA::enablePadding",
          "Failed to toggle padding in RSA cipher: " + LibraryReason(context_));
  }
  // Recorded only once the library has accepted the switch, so that capacity() keeps counting by
  // the mode the context is in.
  padding_ = on;
}

int ZbcRSA::getModSize() {
  int bits = 0;
  if (Zbcl::rsa_get_mod_size(context_, &bits) != 0) {
    Raise("ZbcRSA::getModSize",
          "Failed to retrieve modulus size from RSA cipher: " + LibraryReason(context_));
  }
  // Rounds up to whole bytes: 2048 bits give 256, 1025 bits give 129.
  return (bits + 7) / 8;
}

// Plain bytes per block. A modulus too small for the padding holds none: the
// block arithmetic would divide by zero or never advance.
int ZbcRSA::capacity(const char* function) {
  const int modulus = getModSize();
  // A 2048-bit key holds 256 - 11 = 245 plain bytes per block with padding and 256 without.
  const int capacity = padding_ ? modulus - kPaddingBytes : modulus;
  if (capacity <= 0) {
    Raise(function,
          "Failed to encrypt one data block with RSA: the key's modulus leaves no room for data.");
  }
  return capacity;
}

int ZbcRSA::getEncBufSize(int plainLength) {
  const int modulus = getModSize();
  // Rounds up to whole blocks. With a padded 2048-bit key, 245 bytes need one block (256), 246
  // need two (512), and an empty input still gets one, since -1 / 245 is 0.
  return modulus * ((plainLength - 1) / capacity("ZbcRSA::getEncBufSize") + 1);
}

int ZbcRSA::encrypt(const void* in, void* out, int length) {
  const zb::os::EntryGuard noTerminate;  // OpenSSL's generator, under its locks
  // The result is dropped on purpose: a context that cannot report its modulus throws here even
  // for empty input, which would otherwise return 0 on the next line.
  getModSize();
  if (length <= 0) return 0;
  const int block = capacity("ZbcRSA::encrypt");
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  int total = 0;
  for (int left = length; left > 0;) {
    // Only the last piece may be short: 600 bytes at 245 per block go as 245, 245 and 110. The
    // output must have room for getEncBufSize(length) bytes, as no bound is passed to the library.
    const int n = left < block ? left : block;
    int written = 0;
    if (Zbcl::rsa_encrypt(context_, from, n, to, &written) != 0) {
      Raise("ZbcRSA::encrypt",
            "Failed to encrypt one data block with RSA: " + LibraryReason(context_));
    }
    from += n;
    left -= n;
    to += written;
    total += written;
  }
  return total;
}

ZbcBucket ZbcRSA::encrypt(const ZbcBucket& plain) {
  ZbcBucket cipher(getEncBufSize(plain.getSize()));
  // Trims to what was written, so empty input gives an empty bucket although one block was
  // reserved.
  cipher.resize(encrypt(plain.getData(), cipher.getData(), plain.getSize()));
  return cipher;
}

int ZbcRSA::decrypt(const void* in, void* out, int length) {
  const zb::os::EntryGuard noTerminate;  // OpenSSL's generator, under its locks
  const int modulus = getModSize();
  // The modulus is tested first because the remainder would divide by zero. A length of 0 passes
  // and returns 0 below.
  if (modulus <= 0 || length % modulus != 0) {
    Raise("ZbcRSA::decrypt",
          "Cannot decrypt RSA ciphertext: data length is not multiple of the modulus.");
  }
  if (length <= 0) return 0;
  const auto* from = static_cast<const unsigned char*>(in);
  auto* to = static_cast<unsigned char*>(out);
  int total = 0;
  // Input advances by a full modulus but output only by the bytes recovered, which packs the
  // pieces together without gaps.
  for (int left = length; left > 0; left -= modulus, from += modulus) {
    int written = 0;
    if (Zbcl::rsa_decrypt(context_, from, modulus, to, &written) != 0) {
      Raise("ZbcRSA::decrypt",
            "Failed to decrypt one data block with RSA: " + LibraryReason(context_));
    }
    to += written;
    total += written;
  }
  return total;
}

ZbcBucket ZbcRSA::decrypt(const ZbcBucket& cipher) {
  // A block's plain text is no longer than its modulus, so the cipher's length is room enough; the
  // surplus is cut off afterwards.
  ZbcBucket plain(cipher.getSize());
  plain.resize(decrypt(cipher.getData(), plain.getData(), cipher.getSize()));
  return plain;
}

void ZbcRSA::genKeyPair(int bits) {
  const zb::os::EntryGuard noTerminate;  // OpenSSL's generator, under its locks
  if (Zbcl::rsa_gen_key_pair(context_, bits) != 0) {
    Raise("ZbcRSA::genKeyPair", "Failed to generate RSA key pair: " + LibraryReason(context_));
  }
}

void ZbcRSA::genKeyPair(int bits, ZbcBucket& pubKey, ZbcBucket& priKey, bool der) {
  // A temporary object holds the new pair, so no existing object's key changes. The public key is
  // assigned first and stays assigned if exporting the private one throws.
  ZbcRSA rsa;
  rsa.genKeyPair(bits);
  pubKey = rsa.getPubKey(der);
  priKey = rsa.getPriKey(der);
}

void Zbc::generateRSAPair(int bits, ZbcBucket& pubKey, ZbcBucket& priKey, bool der) {
  ZbcRSA::genKeyPair(bits, pubKey, priKey, der);
}

// Starts with 1024 bytes (a private key: its own size) and grows to the
// size the library names; the work buffer wipes itself, since it may hold a
// private key.
ZbcBucket ZbcRSA::exportKey(bool priv, bool der) {
  const char* function = priv ? "ZbcRSA::getPriKey" : "ZbcRSA::getPubKey";
  ZbclExportFn entry = priv ? (der ? Zbcl::rsa_get_pri_key_der : Zbcl::rsa_get_pri_key)
                            : (der ? Zbcl::rsa_get_pub_key_der : Zbcl::rsa_get_pub_key);
  const std::string failure = priv ? "Failed to retrieve RSA private key from RSA cipher: "
                                   : "Failed to retrieve RSA public key from RSA cipher: ";
  int size = kFirstExportSize;
  int bits = 0;
  // If the size cannot be read, the default stands and the export call below reports the trouble.
  if (priv && Zbcl::rsa_get_mod_size(context_, &bits) == 0) size = FirstPrivateExportSize(bits);
  for (;;) {
    // Declared inside the loop so that a buffer found too short is gone before a larger one is
    // made.
    secure_byte_vector buffer;
    try {
      buffer.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
      Raise(function, priv ? "Failed to allocate memory for private key."
                           : "Failed to allocate memory for public key.");
    }
    // Kept apart because the call overwrites `size`, with the length written on success or the
    // length needed when the buffer is short.
    const int offered = size;
    if (entry(context_, buffer.data(), &size) == 0) {
      if (size < 0 || size > offered)
        Raise(function, failure + "the library wrote past its buffer");
      return ZbcBucket(buffer.data(), size);
    }
    // Only a larger size can help; anything else would ask forever.
    if (Zbcl::get_last_errno(context_) != ZBCL_ERR_BUFFER_TOO_SMALL || size <= offered) {
      Raise(function, failure + LibraryReason(context_));
    }
  }
}

ZbcBucket ZbcRSA::getPubKey(bool der) { return exportKey(false, der); }

ZbcBucket ZbcRSA::getPriKey(bool der) { return exportKey(true, der); }

void ZbcRSA::setPubKey(const void* key, int length, bool der) {
  if ((der ? Zbcl::rsa_set_pub_key_der : Zbcl::rsa_set_pub_key)(context_, key, length) != 0) {
    Raise("ZbcRSA::setPubKey", "Failed to set RSA public key: " + LibraryReason(context_));
  }
}

void ZbcRSA::setPubKey(const ZbcBucket& key, bool der) {
  setPubKey(key.getData(), key.getSize(), der);
}

void ZbcRSA::setPriKey(const void* key, int length, bool der) {
  if ((der ? Zbcl::rsa_set_pri_key_der : Zbcl::rsa_set_pri_key)(context_, key, length) != 0) {
    Raise("ZbcRSA::setPriKey", "Failed to set RSA private key: " + LibraryReason(context_));
  }
}

void ZbcRSA::setPriKey(const ZbcBucket& key, bool der) {
  setPriKey(key.getData(), key.getSize(), der);
}

void ZbcRSA::setPubKeyPEM(const char* pem) {
  if (Zbcl::rsa_set_pub_key_pem(context_, pem) != 0) {
    Raise("ZbcRSA::setPubKeyPEM", "Failed to set RSA public key: " + LibraryReason(context_));
  }
}

void ZbcRSA::setPriKeyPEM(const char* pem, const char* passPhrase) {
  if (Zbcl::rsa_set_pri_key_pem(context_, pem, passPhrase) != 0) {
    Raise("ZbcRSA::setPriKeyPEM", "Failed to set RSA private key: " + LibraryReason(context_));
  }
}

void ZbcRSA::sign(const void* in, int length, void* signature, int signatureLength) {
  if (Zbcl::rsa_sign(context_, in, length, signature, signatureLength) != 0) {
    Raise("ZbcRSA::sign", LibraryReason(context_));
  }
}

ZbcBucket ZbcRSA::sign(const void* in, int length) {
  // An RSA signature is as long as the modulus, so the buffer is filled exactly and needs no
  // trimming.
  ZbcBucket signature(getModSize());
  sign(in, length, signature.getData(), signature.getSize());
  return signature;
}

ZbcBucket ZbcRSA::sign(const ZbcBucket& data) { return sign(data.getData(), data.getSize()); }

bool ZbcRSA::verify(const void* in, int length, const void* signature, int signatureLength) {
  // Any nonzero result is false, so a caller cannot tell a wrong signature from a library error
  // such as an unusable key.
  return Zbcl::rsa_verify(context_, in, length, signature, signatureLength) == 0;
}

bool ZbcRSA::verify(const ZbcBucket& data, const ZbcBucket& signature) {
  return verify(data.getData(), data.getSize(), signature.getData(), signature.getSize());
}
