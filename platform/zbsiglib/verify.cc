// zbVerifySignature over OpenSSL: the issuer's public key from the PEM file
// of SOLMIRA_SIGNATURE_KEY, read at each call so that a replaced key counts
// at once.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/settings.h"
#include "platform/os/trusted_file.h"
#include "platform/zbsiglib/zbsiglib.h"
#include "shared/zbdatacrypt/zbc_bucket.h"

namespace {

constexpr int kDigestLength = 64;  // SHA-512
constexpr uint32_t kMaxKeyFile = 64 * 1024;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The key file's text; empty when it is missing, too large, not a regular
// file, or anyone but root or this user could have written it or a folder
// above it (a key others may replace would let them sign tokens). Opened
// without blocking, so a FIFO in its place fails at once.
std::string ReadKeyFile(const std::string& path) {
  zb::os::ScopedFd fd;
  if (zb::os::OpenTrustedFile(path.c_str(), &fd, nullptr) != 0) return {};
  zb::os::FileStatus status;
  if (zb::os::StatOpenFile(fd.get(), &status) != 0 || status.size > kMaxKeyFile) return {};
  std::string text(static_cast<size_t>(status.size), '\0');
  uint32_t filled = 0;
  while (filled < text.size()) {
    uint32_t done = 0;
    if (zb::os::ReadFile(fd.get(), text.data() + filled,
                         static_cast<uint32_t>(text.size()) - filled, &done) != 0 ||
        done == 0) {
      return {};
    }
    filled += done;
  }
  return text;
}

KeyPtr LoadPublicKey() {
  const std::string path(zb::os::SettingValue(zb::os::Setting::kSignatureKey));
  const std::string text = ReadKeyFile(path);
  if (text.empty()) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

ZBSIGLIB_API bool zbVerifySignature(const ZbcBucket& digest, const ZbcBucket& signature) {
  if (digest.getSize() != kDigestLength || signature.getSize() <= 0) return false;
  const KeyPtr key = LoadPublicKey();
  if (!key) return false;
  std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha512()) != 1) {
    return false;
  }
  return EVP_PKEY_verify(context.get(), signature.getData(),
                         static_cast<size_t>(signature.getSize()), digest.getData(),
                         static_cast<size_t>(digest.getSize())) == 1;
}
