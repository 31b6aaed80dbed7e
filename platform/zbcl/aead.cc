// AES-256-GCM sealing of short secrets: one call seals or opens a whole
// message, so no context outlives the call.
#include <openssl/evp.h>

#include <memory>

#include "platform/zbcl/handle.h"
#include "platform/zbcl/zbcl.h"

namespace zbcl {
namespace {

// The entries take no lengths for key, nonce and tag, so a caller's buffers must hold at least 32,
// 12 and 16 bytes; nothing at run time can check that.
constexpr int kGcmKey = 32;
constexpr int kGcmNonce = 12;
constexpr int kGcmTag = 16;

struct EvpCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using EvpCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpCtxDeleter>;

// Buffers may be null only when their length is 0. With length 0 and a null `in` and `out` the
// call passes, and the tag then covers just the additional data.
bool ArgumentsBad(const void* key, const void* nonce, const void* aad, int aadLength,
                  const void* in, int length, const void* out, const void* tag) {
  return key == nullptr || nonce == nullptr || tag == nullptr || length < 0 || aadLength < 0 ||
         (length > 0 && (in == nullptr || out == nullptr)) || (aadLength > 0 && aad == nullptr);
}

}  // namespace
}  // namespace zbcl

using namespace zbcl;

// The nonce comes from the caller and is not checked for reuse. GCM needs a fresh one for each
// message under the same key, or it loses both secrecy and authenticity.
ZBCL_API int zbcl_aes_gcm_seal(const void* key, const void* nonce, const void* aad, int aadLength,
                               const void* in, int length, void* out, void* tag) {
  // There is no context handle to hold an error, so failures go to the calling thread's record.
  if (ArgumentsBad(key, nonce, aad, aadLength, in, length, out, tag))
    return FailThread(kInvalidArgument, "gcm seal: bad argument");
  EvpCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // The order matters: cipher first, then nonce length, then key and nonce, additional data before
  // the message, and the tag only after the final step. The || chain stops at the first failure. A
  // null output buffer is what marks an update as additional data.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, static_cast<const unsigned char*>(key),
                         static_cast<const unsigned char*>(nonce)) != 1 ||
      (aadLength > 0 &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &written, static_cast<const unsigned char*>(aad),
                         aadLength) != 1) ||
      (length > 0 && EVP_EncryptUpdate(ctx.get(), static_cast<unsigned char*>(out), &written,
                                       static_cast<const unsigned char*>(in), length) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), static_cast<unsigned char*>(out) + (length > 0 ? length : 0),
                          &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTag, tag) != 1) {
    return FailThread(kCryptoFailure, "gcm seal failed");
  }
  static_assert(kGcmKey == 32);
  return kOk;
}

// `tag` is only read here; it is not const because EVP_CIPHER_CTX_ctrl takes a plain void pointer.
ZBCL_API int zbcl_aes_gcm_open(const void* key, const void* nonce, const void* aad, int aadLength,
                               const void* in, int length, void* out, void* tag) {
  if (ArgumentsBad(key, nonce, aad, aadLength, in, length, out, tag))
    return FailThread(kInvalidArgument, "gcm open: bad argument");
  EvpCtx ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // GCM's final step yields no bytes, but this gives it a valid place to write even when `out` is
  // null for an empty message.
  unsigned char sink[16];
  // The expected tag must be set before the final step, which does the comparison. Plaintext is
  // therefore already in `out` before it is known to be genuine.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, static_cast<const unsigned char*>(key),
                         static_cast<const unsigned char*>(nonce)) != 1 ||
      (aadLength > 0 &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &written, static_cast<const unsigned char*>(aad),
                         aadLength) != 1) ||
      (length > 0 && EVP_DecryptUpdate(ctx.get(), static_cast<unsigned char*>(out), &written,
                                       static_cast<const unsigned char*>(in), length) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTag, tag) != 1) {
    return FailThread(kCryptoFailure, "gcm open failed");
  }
  // A tag that does not check: the key, the nonce or the data is not what
  // was sealed; nothing of the output may be used.
  if (EVP_DecryptFinal_ex(ctx.get(), sink, &written) != 1) {
    // Wipes the unverified plaintext in a way the compiler may not drop, as it could a plain
    // memset. If `out` is the same buffer as `in`, the ciphertext is gone as well.
    if (length > 0) OPENSSL_cleanse(out, static_cast<size_t>(length));
    return FailThread(kBadKey, "gcm tag does not check");
  }
  return kOk;
}
