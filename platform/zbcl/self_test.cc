// Known-answer self tests run by zbcl_init: AES-128 (FIPS-197 C.1) and
// SHA-256 of "abc" (FIPS 180-2), through the library's own entries.
#include <cstring>

#include "platform/zbcl/library.h"
#include "platform/zbcl/zbcl.h"

namespace zbcl {
namespace {

// A failure at any step, even in making the context, counts as a wrong answer; the error text is
// dropped.
bool AesKnownAnswer() {
  static const unsigned char kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                         0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  static const unsigned char kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  static const unsigned char kCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                            0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  char error[256];
  void* h = zbcl_aes_init(nullptr, error, sizeof(error));
  if (h == nullptr) return false;
  unsigned char out[16];
  // The 16-byte key selects AES-128. The chain stops at the first failure, so out is compared only
  // after it was filled.
  const bool ok = zbcl_aes_set_key(h, kKey, 16) == 0 && zbcl_aes_ecb_encrypt(h, kPlain, out) == 0 &&
                  memcmp(out, kCipher, 16) == 0;
  // Reached on success and failure alike, so the context does not leak.
  zbcl_aes_destroy(h);
  return ok;
}

bool Sha256KnownAnswer() {
  static const unsigned char kDigest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                            0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                            0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                            0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  char error[256];
  void* h = zbcl_sha256_init(nullptr, error, sizeof(error));
  if (h == nullptr) return false;
  unsigned char out[32];
  // Length 3 leaves out the literal's terminating zero, which would change the digest.
  const bool ok = zbcl_sha256_update(h, "abc", 3) == 0 && zbcl_sha256_final(h, out) == 0 &&
                  memcmp(out, kDigest, 32) == 0;
  zbcl_sha256_destroy(h);
  return ok;
}

}  // namespace

// The SHA-256 check is skipped when AES fails. zbcl_init calls this with the status at
// ZBCL_STATE_POST, so the init entries used here must make contexts in that state.
bool SelfTestsPass() { return AesKnownAnswer() && Sha256KnownAnswer(); }

}  // namespace zbcl
