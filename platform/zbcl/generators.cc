// The two generators: the seedable Mersenne Twister (our own MT19937) and
// the FIPS generator, an AES-256 CTR-DRBG of OpenSSL seeded by the system.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

#include "platform/zbcl/handle.h"
#include "platform/zbcl/mt19937.h"
#include "platform/zbcl/zbcl.h"

namespace zbcl {
namespace {

// The generator's output is one byte stream: each 32-bit output in
// little-endian order, a partly used output continuing in the next call.
class Twister : public Handle {
 public:
  static constexpr Family kFamily = Family::kTwister;
  Twister() : Handle(kFamily) {}

  // The seed bytes, as little-endian 32-bit words (the last one padded with
  // zeros), are the key of init_by_array.
  int Seed(const void* data, int length) {
    if (length <= 0 || data == nullptr) return Fail(kInvalidArgument, "empty seed");
    std::vector<uint32_t> key((static_cast<size_t>(length) + 3) / 4, 0);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int i = 0; i < length; ++i) key[i / 4] |= uint32_t{bytes[i]} << (8 * (i % 4));
    mt_.InitByArray(key.data(), key.size());
    left_ = 0;
    return kOk;
  }
  int Get(void* out, int length) {
    if (length < 0 || (out == nullptr && length > 0)) return Fail(kInvalidArgument, "bad output");
    auto* bytes = static_cast<uint8_t*>(out);
    for (int i = 0; i < length; ++i) {
      if (left_ == 0) {
        word_ = mt_.Next();
        left_ = 4;
      }
      bytes[i] = static_cast<uint8_t>(word_ >> (8 * (4 - left_)));
      --left_;
    }
    return kOk;
  }

 private:
  Mt19937 mt_;
  uint32_t word_ = 0;
  int left_ = 0;
};

struct RandDeleter {
  void operator()(EVP_RAND_CTX* c) const { EVP_RAND_CTX_free(c); }
  void operator()(EVP_RAND* r) const { EVP_RAND_free(r); }
};

class Frand : public Handle {
 public:
  static constexpr Family kFamily = Family::kFrand;
  Frand() : Handle(kFamily) {
    std::unique_ptr<EVP_RAND, RandDeleter> rand(EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr));
    if (!rand) throw std::runtime_error("CTR-DRBG is not available");
    // No parent: the DRBG takes its seed from the operating system.
    ctx_.reset(EVP_RAND_CTX_new(rand.get(), nullptr));
    if (!ctx_) throw std::runtime_error("out of memory");
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER,
                                                            const_cast<char*>("AES-256-CTR"), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_RAND_instantiate(ctx_.get(), 256, 0, nullptr, 0, params) != 1) {
      throw std::runtime_error("the DRBG could not be seeded");
    }
  }

  // The bytes are additional input to a reseed from the system.
  int Reseed(const void* data, int length) {
    if (length < 0 || (data == nullptr && length > 0)) return Fail(kInvalidArgument, "bad seed");
    if (EVP_RAND_reseed(ctx_.get(), 0, nullptr, 0, static_cast<const unsigned char*>(data),
                        static_cast<size_t>(length)) != 1) {
      return Fail(kCryptoFailure, "DRBG reseed failed");
    }
    return kOk;
  }
  int Get(void* out, int length) {
    if (length < 0 || (out == nullptr && length > 0)) return Fail(kInvalidArgument, "bad output");
    auto* bytes = static_cast<unsigned char*>(out);
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
      const size_t n = left < maxRequest_ ? left : maxRequest_;
      if (EVP_RAND_generate(ctx_.get(), bytes, n, 256, 0, nullptr, 0) != 1) {
        return Fail(kCryptoFailure, "DRBG generate failed");
      }
      bytes += n;
      left -= n;
    }
    return kOk;
  }

 private:
  std::unique_ptr<EVP_RAND_CTX, RandDeleter> ctx_;
  // Within the largest request a CTR-DRBG serves at once.
  static constexpr size_t maxRequest_ = 4096;
};

}  // namespace
}  // namespace zbcl

using zbcl::Frand;
using zbcl::Twister;

ZBCL_API void* zbcl_twister_init(void*, char* error, int errorSize) {
  return zbcl::Create<Twister>(error, errorSize);
}
ZBCL_API void zbcl_twister_destroy(void* h) { zbcl::Destroy<Twister>(h); }
ZBCL_API int zbcl_twister_seed(void* h, const void* data, int length) {
  return zbcl::Run<Twister>(h, [&](Twister& t) { return t.Seed(data, length); });
}
ZBCL_API int zbcl_twister_get(void* h, void* out, int length) {
  return zbcl::Run<Twister>(h, [&](Twister& t) { return t.Get(out, length); });
}

ZBCL_API void* zbcl_frand_init(void*, char* error, int errorSize) {
  return zbcl::Create<Frand>(error, errorSize);
}
ZBCL_API void zbcl_frand_destroy(void* h) { zbcl::Destroy<Frand>(h); }
ZBCL_API int zbcl_frand_reseed(void* h, const void* data, int length) {
  return zbcl::Run<Frand>(h, [&](Frand& f) { return f.Reseed(data, length); });
}
ZBCL_API int zbcl_frand_get(void* h, void* out, int length) {
  return zbcl::Run<Frand>(h, [&](Frand& f) { return f.Get(out, length); });
}
