// One hash context type over a table of digests (OpenSSL EVP): a plain
// digest, or an HMAC once hmac_init gave it a key.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "platform/zbcl/handle.h"
#include "platform/zbcl/zbcl.h"

namespace zbcl {
namespace {

// One row per digest. Reset and the constructor use md, while HmacInit hands OpenSSL the name, so
// both fields must denote the same digest.
struct HashAlgorithm {
  const char* name;  // OpenSSL's digest name
  const EVP_MD* (*md)();
};
// These rows are constants at namespace scope because every Hash keeps a reference to its row.
const HashAlgorithm kMd5{"MD5", &EVP_md5};
const HashAlgorithm kSha1{"SHA1", &EVP_sha1};
const HashAlgorithm kSha256{"SHA256", &EVP_sha256};
const HashAlgorithm kSha512{"SHA512", &EVP_sha512};

struct MdDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
// Two overloads let one deleter serve both the context and the fetched EVP_MAC it is made from.
struct MacDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};

// Holds two independent computations: md_ exists from construction, mac_ from the first HmacInit.
// Work on one leaves the other as it was.
class Hash : public Handle {
 public:
  static constexpr Family kFamily = Family::kHash;

  // A constructor has no status to return, so failure throws. On success the digest is already
  // started and takes Update without a Reset.
  explicit Hash(const HashAlgorithm& algorithm)
      : Handle(kFamily), algorithm_(algorithm), md_(EVP_MD_CTX_new()) {
    if (!md_ || EVP_DigestInit_ex(md_.get(), algorithm_.md(), nullptr) != 1) {
      throw std::runtime_error(std::string("cannot start ") + algorithm_.name);
    }
  }

  // Restarts the plain digest in the same context, dropping what was hashed so far. It is also
  // needed after Final before new data.
  int Reset() {
    if (EVP_DigestInit_ex(md_.get(), algorithm_.md(), nullptr) != 1) {
      return Fail(kCryptoFailure, "digest restart failed");
    }
    return kOk;
  }
  int Update(const void* data, int length) {
    // The sign is checked before the cast: -1 as size_t would be a huge length. Null with length 0
    // passes as an empty piece.
    if (length < 0 || (data == nullptr && length > 0)) return Fail(kInvalidArgument, "bad data");
    if (EVP_DigestUpdate(md_.get(), data, static_cast<size_t>(length)) != 1) {
      return Fail(kCryptoFailure, "digest update failed");
    }
    return kOk;
  }
  // No buffer size is passed, so out must have room for the whole digest: 16 bytes for MD5, 64 for
  // SHA512.
  int Final(void* out) {
    if (out == nullptr) return Fail(kInvalidArgument, "null output");
    if (EVP_DigestFinal_ex(md_.get(), static_cast<unsigned char*>(out), nullptr) != 1) {
      return Fail(kCryptoFailure, "digest final failed");
    }
    return kOk;
  }

  // Sets the key and starts a message; calling it again starts the next one. Rejected arguments
  // leave an earlier key and its message in place.
  int HmacInit(const void* key, int length) {
    if (length < 0 || (key == nullptr && length > 0)) return Fail(kInvalidArgument, "bad key");
    if (!mac_) {
      std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
      if (!mac) return Fail(kCryptoFailure, "HMAC is not available");
      // The context takes its own reference to the algorithm, so mac may be released at the end of
      // this block.
      mac_.reset(EVP_MAC_CTX_new(mac.get()));
      if (!mac_) return Fail(kCryptoFailure, "out of memory");
    }
    // Size 0 makes OpenSSL measure the name with strlen. The cast only satisfies the signature.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                                            const_cast<char*>(algorithm_.name), 0),
                           OSSL_PARAM_construct_end()};
    // EVP_MAC_init reads a null key as "keep the present one". An empty key therefore needs a
    // non-null pointer with length 0; the byte itself is not used.
    static const unsigned char kNoKey = 0;
    const auto* k = length > 0 ? static_cast<const unsigned char*>(key) : &kNoKey;
    if (EVP_MAC_init(mac_.get(), k, static_cast<size_t>(length), params) != 1) {
      // After a failed init, HmacUpdate and HmacFinal are refused until an init succeeds, even if
      // an earlier key had worked.
      macReady_ = false;
      return Fail(kCryptoFailure, "HMAC init failed");
    }
    macReady_ = true;
    return kOk;
  }
  int HmacUpdate(const void* data, int length) {
    if (!macReady_) return Fail(kKeyNotSet, "HMAC has no key");
    if (length < 0 || (data == nullptr && length > 0)) return Fail(kInvalidArgument, "bad data");
    if (EVP_MAC_update(mac_.get(), static_cast<const unsigned char*>(data),
                       static_cast<size_t>(length)) != 1) {
      return Fail(kCryptoFailure, "HMAC update failed");
    }
    return kOk;
  }
  int HmacFinal(void* out) {
    if (!macReady_) return Fail(kKeyNotSet, "HMAC has no key");
    if (out == nullptr) return Fail(kInvalidArgument, "null output");
    size_t written = 0;
    // The digest size is given to OpenSSL as the room in out, so the caller must provide that
    // much.
    const size_t size = static_cast<size_t>(EVP_MD_get_size(algorithm_.md()));
    if (EVP_MAC_final(mac_.get(), static_cast<unsigned char*>(out), &written, size) != 1) {
      return Fail(kCryptoFailure, "HMAC final failed");
    }
    return kOk;
  }

 private:
  const HashAlgorithm& algorithm_;
  std::unique_ptr<EVP_MD_CTX, MdDeleter> md_;
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> mac_;
  // Kept apart from mac_, which can exist while no key is set.
  bool macReady_ = false;
};

}  // namespace
}  // namespace zbcl

using zbcl::Hash;

// Stamps out the eight C entries of one digest: s goes into the names, row into the constructor.
// With md5 and kMd5 it defines zbcl_md5_init through zbcl_md5_hmac_final. The first parameter of
// init is ignored.
#define ZBCL_HASH_IMPL(s, row)                                                 \
  ZBCL_API void* zbcl_##s##_init(void*, char* error, int errorSize) {          \
    return zbcl::Create<Hash>(error, errorSize, zbcl::row);                    \
  }                                                                            \
  ZBCL_API void zbcl_##s##_destroy(void* h) { zbcl::Destroy<Hash>(h); }        \
  ZBCL_API int zbcl_##s##_update(void* h, const void* data, int n) {           \
    return zbcl::Run<Hash>(h, [&](Hash& x) { return x.Update(data, n); });     \
  }                                                                            \
  ZBCL_API int zbcl_##s##_final(void* h, void* out) {                          \
    return zbcl::Run<Hash>(h, [&](Hash& x) { return x.Final(out); });          \
  }                                                                            \
  ZBCL_API int zbcl_##s##_reset(void* h) {                                     \
    return zbcl::Run<Hash>(h, [&](Hash& x) { return x.Reset(); });             \
  }                                                                            \
  ZBCL_API int zbcl_##s##_hmac_init(void* h, const void* key, int n) {         \
    return zbcl::Run<Hash>(h, [&](Hash& x) { return x.HmacInit(key, n); });    \
  }                                                                            \
  ZBCL_API int zbcl_##s##_hmac_update(void* h, const void* data, int n) {      \
    return zbcl::Run<Hash>(h, [&](Hash& x) { return x.HmacUpdate(data, n); }); \
  }                                                                            \
  ZBCL_API int zbcl_##s##_hmac_final(void* h, void* out) {                     \
    return zbcl::Run<Hash>(h, [&](Hash& x) { return x.HmacFinal(out); });      \
  }

ZBCL_HASH_IMPL(md5, kMd5)
ZBCL_HASH_IMPL(sha1, kSha1)
ZBCL_HASH_IMPL(sha256, kSha256)
ZBCL_HASH_IMPL(sha512, kSha512)
#undef ZBCL_HASH_IMPL
