// The RSA context: one key (a pair, a private or a public key) in OpenSSL.
//
// Key forms: the "raw" form is PKCS#1 (RSAPrivateKey, RSAPublicKey), "der"
// is PKCS#8 PrivateKeyInfo and X.509 SubjectPublicKeyInfo, PEM import takes
// either (a private key possibly under a pass phrase). Encryption is
// PKCS#1 v1.5 (11 bytes of each block) while padding is on, raw RSA on
// blocks left-filled with zeros to the modulus when it is off. Signatures
// are PKCS#1 v1.5 over the SHA-256 digest of the data.
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/zbcl/handle.h"
#include "platform/zbcl/zbcl.h"

namespace zbcl {
namespace {

// One deleter with an overload per OpenSSL type, so Owned works for each of them.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL's reason for the last failure, and its queue emptied.
std::string OpensslReason(const char* what) {
  std::string text = what;
  // ERR_get_error takes the earliest queued entry. When the queue is empty, the text stays just
  // what the caller passed.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  // An entry left behind would be reported as the reason of a later, unrelated failure.
  ERR_clear_error();
  return text;
}

// Holds at most one key, which Load and Generate replace only on success. The padding switch
// governs Encrypt and Decrypt; Sign and Verify ignore it.
class Rsa : public Handle {
 public:
  static constexpr Family kFamily = Family::kRsa;
  Rsa() : Handle(kFamily) {}

  // Shared by the six import entries, which differ in format, structure and selection. A null
  // structure leaves the decoder free to accept any it knows for the format.
  int Load(const void* data, int length, const char* format, const char* structure, int selection,
           const char* passPhrase) {
    if (data == nullptr || length <= 0) return Fail(kInvalidArgument, "empty key");
    // The decoder context stores the address of this variable and fills it in during
    // OSSL_DECODER_from_data.
    EVP_PKEY* key = nullptr;
    Owned<OSSL_DECODER_CTX> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, format, structure, "RSA", selection, nullptr, nullptr));
    if (!dctx) return Fail(kCryptoFailure, OpensslReason("no decoder for the key"));
    // Always a pass phrase, so that an encrypted key never prompts.
    const char* pass = passPhrase != nullptr ? passPhrase : "";
    OSSL_DECODER_CTX_set_passphrase(dctx.get(), reinterpret_cast<const unsigned char*>(pass),
                                    strlen(pass));
    // The decoder advances the pointer and lowers the count, so it gets local copies.
    const auto* in = static_cast<const unsigned char*>(data);
    size_t left = static_cast<size_t>(length);
    if (OSSL_DECODER_from_data(dctx.get(), &in, &left) != 1 || key == nullptr) {
      return Fail(kBadKey, OpensslReason("the key cannot be read"));
    }
    // The earlier key is freed only here, so a failed import leaves the context usable with the
    // old one.
    key_.reset(key);
    return kOk;
  }

  // size is both input and output: the room in buffer on entry, the length of the encoding on
  // return. It is written on success and when the buffer is too small, not on other failures.
  int Export(void* buffer, int* size, const char* structure, int selection) {
    if (size == nullptr) return Fail(kInvalidArgument, "null size");
    if (!key_) return Fail(kKeyNotSet, "no key");
    // kPrivate contains the private-key bit and kPublic does not, so a public export works from a
    // pair as well as from a public key alone.
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !HasPrivate()) {
      return Fail(kKeyNotSet, "no private key");
    }
    Owned<OSSL_ENCODER_CTX> ectx(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), selection, "DER", structure, nullptr));
    // Starting from null makes OSSL_ENCODER_to_data allocate the output, which then has to be
    // freed here.
    unsigned char* data = nullptr;
    size_t length = 0;
    if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &data, &length) != 1) {
      return Fail(kCryptoFailure, OpensslReason("the key cannot be written"));
    }
    // The encoding may be a private key: wiped before it is freed.
    struct ClearFree {
      // OPENSSL_clear_free needs the length, but a deleter receives only the pointer, so the
      // length travels in the deleter.
      size_t length;
      void operator()(unsigned char* p) const { OPENSSL_clear_free(p, length); }
    };
    std::unique_ptr<unsigned char, ClearFree> owned(data, ClearFree{length});
    const int needed = static_cast<int>(length);
    // A null buffer is the way to ask for the size. With an encoding of 270 bytes and *size 100,
    // nothing is copied, *size becomes 270 and the caller can retry with that much room.
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      return Fail(kBufferTooSmall, "buffer too small for the key");
    }
    memcpy(buffer, data, length);
    *size = needed;
    return kOk;
  }

  int Generate(int bits) {
    // A negative count becomes 0, which OpenSSL refuses as too small; cast directly, -1 would turn
    // into 4294967295 bits.
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits < 0 ? 0 : bits));
    if (key == nullptr) return Fail(kCryptoFailure, OpensslReason("key generation failed"));
    key_.reset(key);
    return kOk;
  }

  // The result is in bits, while Encrypt, Decrypt and Sign count in bytes: a 2048-bit key gives
  // 2048 here and blocks of 256 there.
  int ModulusBits(int* bits) {
    if (bits == nullptr) return Fail(kInvalidArgument, "null output");
    if (!key_) return Fail(kKeyNotSet, "no key");
    *bits = EVP_PKEY_get_bits(key_.get());
    return kOk;
  }

  // Any non-zero value turns padding on. No key is needed, and the setting outlasts a change of
  // key. Both sides of an exchange must use the same setting.
  int EnablePadding(int on) {
    padding_ = on != 0;
    return kOk;
  }

  // Encrypts one block with the public half, so any loaded key will do. out must have room for a
  // full modulus, as its size is not passed in; written is set only on success.
  int Encrypt(const void* in, int length, void* out, int* written) {
    if (in == nullptr || out == nullptr || written == nullptr || length < 0) {
      return Fail(kInvalidArgument, "bad arguments");
    }
    if (!key_) return Fail(kKeyNotSet, "no key");
    const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
    // For a 2048-bit key the modulus is 256 bytes, so a block carries up to 245 bytes with padding
    // and 256 without.
    const size_t capacity = padding_ ? modulus - 11 : modulus;
    if (static_cast<size_t>(length) > capacity) {
      return Fail(kInvalidArgument, "block longer than " + std::to_string(capacity));
    }
    std::vector<unsigned char> block;
    const auto* data = static_cast<const unsigned char*>(in);
    size_t dataLength = static_cast<size_t>(length);
    if (!padding_) {  // raw RSA takes exactly one modulus
      block.assign(modulus, 0);
      // The data goes to the end of the block: 3 bytes in a 256-byte block start at offset 253.
      // RSA reads the block as a big-endian number, so the leading zeros do not change its value.
      memcpy(block.data() + modulus - dataLength, data, dataLength);
      data = block.data();
      dataLength = modulus;
    }
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    // On entry the room in out, afterwards the number of bytes written.
    size_t outLength = modulus;
    // The order is fixed: padding can be set only once the context has been initialised for an
    // operation.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), Padding()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), static_cast<unsigned char*>(out), &outLength, data,
                         dataLength) != 1) {
      // In raw mode block is a copy of the plaintext, so it is wiped on failure and on success.
      // With padding on it is empty and this does nothing.
      OPENSSL_cleanse(block.data(), block.size());
      return Fail(kCryptoFailure, OpensslReason("encryption failed"));
    }
    OPENSSL_cleanse(block.data(), block.size());
    *written = static_cast<int>(outLength);
    return kOk;
  }

  // Takes exactly one block. out needs room for a full modulus even when padding makes the
  // plaintext shorter, because that is the capacity reported to OpenSSL. In raw mode the filling
  // zeros come back too: 3 bytes encrypted under a 2048-bit key return as 256, the first 253 zero.
  int Decrypt(const void* in, int length, void* out, int* written) {
    if (in == nullptr || out == nullptr || written == nullptr || length < 0) {
      return Fail(kInvalidArgument, "bad arguments");
    }
    // HasPrivate is also false when no key is loaded, so key_ can be used below without a check of
    // its own.
    if (!HasPrivate()) return Fail(kKeyNotSet, "no private key");
    const size_t modulus = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
    if (static_cast<size_t>(length) != modulus) {
      return Fail(kInvalidArgument, "a block must be " + std::to_string(modulus) + " bytes");
    }
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    size_t outLength = modulus;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), Padding()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), static_cast<unsigned char*>(out), &outLength,
                         static_cast<const unsigned char*>(in), modulus) != 1) {
      return Fail(kCryptoFailure, OpensslReason("decryption failed"));
    }
    *written = static_cast<int>(outLength);
    return kOk;
  }

  // The signature is as long as the modulus, and that length is not reported back; ModulusBits
  // lets a caller work it out.
  int Sign(const void* data, int length, void* signature, int signatureSize) {
    if ((data == nullptr && length > 0) || length < 0 || signature == nullptr) {
      return Fail(kInvalidArgument, "bad arguments");
    }
    if (!HasPrivate()) return Fail(kKeyNotSet, "no private key");
    // First the size required of the caller, then the capacity given to EVP_DigestSign.
    size_t size = static_cast<size_t>(EVP_PKEY_get_size(key_.get()));
    if (signatureSize < static_cast<int>(size)) {
      return Fail(kBufferTooSmall, "signature buffer smaller than the modulus");
    }
    Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), static_cast<unsigned char*>(signature), &size,
                       static_cast<const unsigned char*>(data), static_cast<size_t>(length)) != 1) {
      return Fail(kCryptoFailure, OpensslReason("signing failed"));
    }
    return kOk;
  }

  // Needs only the public half. kOk means a match; kCryptoFailure means the check could not start.
  int Verify(const void* data, int length, const void* signature, int signatureLength) {
    if ((data == nullptr && length > 0) || length < 0 || signature == nullptr ||
        signatureLength < 0) {
      return Fail(kInvalidArgument, "bad arguments");
    }
    if (!key_) return Fail(kKeyNotSet, "no key");
    Owned<EVP_MD_CTX> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) {
      return Fail(kCryptoFailure, OpensslReason("verification could not start"));
    }
    // A mismatch and an error during the check both end as kBadKey. A signature of the wrong
    // length is not tested beforehand and also ends here.
    if (EVP_DigestVerify(md.get(), static_cast<const unsigned char*>(signature),
                         static_cast<size_t>(signatureLength),
                         static_cast<const unsigned char*>(data),
                         static_cast<size_t>(length)) != 1) {
      return Fail(kBadKey, OpensslReason("the signature does not match"));
    }
    return kOk;
  }

 private:
  int Padding() const { return padding_ ? RSA_PKCS1_PADDING : RSA_NO_PADDING; }
  // Tells a private key from a public one by asking for the private exponent. OpenSSL returns a
  // copy of it, hence the clearing free, which accepts the null left by a failed lookup.
  bool HasPrivate() const {
    if (!key_) return false;
    BIGNUM* d = nullptr;
    const bool has = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1;
    BN_clear_free(d);
    // A public key makes the lookup fail and queue an error, which OpensslReason would otherwise
    // pick up later.
    ERR_clear_error();
    return has;
  }

  Owned<EVP_PKEY> key_;
  bool padding_ = true;  // a new context pads
};

// Selects both halves, so a private import or export carries the public key as well.
constexpr int kPrivate = OSSL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kPublic = OSSL_KEYMGMT_SELECT_PUBLIC_KEY;

}  // namespace
}  // namespace zbcl

using zbcl::kPrivate;
using zbcl::kPublic;
using zbcl::Rsa;

ZBCL_API void* zbcl_rsa_init(void*, char* error, int errorSize) {
  return zbcl::Create<Rsa>(error, errorSize);
}
ZBCL_API void zbcl_rsa_destroy(void* h) { zbcl::Destroy<Rsa>(h); }

// "type-specific" is the decoder's name for the PKCS#1 form; the _der entries name their structure
// explicitly.
ZBCL_API int zbcl_rsa_set_pri_key(void* h, const void* key, int n) {
  return zbcl::Run<Rsa>(
      h, [&](Rsa& r) { return r.Load(key, n, "DER", "type-specific", kPrivate, nullptr); });
}
ZBCL_API int zbcl_rsa_set_pri_key_pem(void* h, const char* pem, const char* passPhrase) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) {
    // A null pem becomes length 0, which Load rejects as an empty key. Otherwise the text must be
    // zero-terminated.
    const int n = pem == nullptr ? 0 : static_cast<int>(strlen(pem));
    return r.Load(pem, n, "PEM", nullptr, kPrivate, passPhrase);
  });
}
ZBCL_API int zbcl_rsa_set_pri_key_der(void* h, const void* key, int n) {
  return zbcl::Run<Rsa>(
      h, [&](Rsa& r) { return r.Load(key, n, "DER", "PrivateKeyInfo", kPrivate, nullptr); });
}
ZBCL_API int zbcl_rsa_set_pub_key(void* h, const void* key, int n) {
  return zbcl::Run<Rsa>(
      h, [&](Rsa& r) { return r.Load(key, n, "DER", "type-specific", kPublic, nullptr); });
}
ZBCL_API int zbcl_rsa_set_pub_key_pem(void* h, const char* pem) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) {
    const int n = pem == nullptr ? 0 : static_cast<int>(strlen(pem));
    return r.Load(pem, n, "PEM", nullptr, kPublic, nullptr);
  });
}
ZBCL_API int zbcl_rsa_set_pub_key_der(void* h, const void* key, int n) {
  return zbcl::Run<Rsa>(
      h, [&](Rsa& r) { return r.Load(key, n, "DER", "SubjectPublicKeyInfo", kPublic, nullptr); });
}
ZBCL_API int zbcl_rsa_gen_key_pair(void* h, int bits) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.Generate(bits); });
}
// Call with a null buffer first to learn the size; Export then answers kBufferTooSmall and sets
// *size.
ZBCL_API int zbcl_rsa_get_pri_key(void* h, void* buffer, int* size) {
  return zbcl::Run<Rsa>(h,
                        [&](Rsa& r) { return r.Export(buffer, size, "type-specific", kPrivate); });
}
ZBCL_API int zbcl_rsa_get_pri_key_der(void* h, void* buffer, int* size) {
  return zbcl::Run<Rsa>(h,
                        [&](Rsa& r) { return r.Export(buffer, size, "PrivateKeyInfo", kPrivate); });
}
ZBCL_API int zbcl_rsa_get_pub_key(void* h, void* buffer, int* size) {
  return zbcl::Run<Rsa>(h,
                        [&](Rsa& r) { return r.Export(buffer, size, "type-specific", kPublic); });
}
ZBCL_API int zbcl_rsa_get_pub_key_der(void* h, void* buffer, int* size) {
  return zbcl::Run<Rsa>(
      h, [&](Rsa& r) { return r.Export(buffer, size, "SubjectPublicKeyInfo", kPublic); });
}
ZBCL_API int zbcl_rsa_get_mod_size(void* h, int* bits) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.ModulusBits(bits); });
}
ZBCL_API int zbcl_rsa_enable_padding(void* h, int on) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.EnablePadding(on); });
}
ZBCL_API int zbcl_rsa_encrypt(void* h, const void* in, int n, void* out, int* written) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.Encrypt(in, n, out, written); });
}
ZBCL_API int zbcl_rsa_decrypt(void* h, const void* in, int n, void* out, int* written) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.Decrypt(in, n, out, written); });
}
ZBCL_API int zbcl_rsa_sign(void* h, const void* data, int n, void* signature, int size) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.Sign(data, n, signature, size); });
}
ZBCL_API int zbcl_rsa_verify(void* h, const void* data, int n, const void* signature, int size) {
  return zbcl::Run<Rsa>(h, [&](Rsa& r) { return r.Verify(data, n, signature, size); });
}
