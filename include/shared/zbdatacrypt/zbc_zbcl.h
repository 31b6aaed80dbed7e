// Zbcl: the run-time binding of the crypto-primitive library zbcl.
//
// Every cryptographic primitive (block ciphers, hashes and HMAC, RSA, the
// seedable Mersenne Twister and the FIPS generator) runs in libzbcl.so, which
// this class loads once per process, binds entry by entry into the static
// function pointers below, initialises and logs. Every crypto class calls
// Zbcl::init in its constructor; afterwards any code may call the pointers.
//
// Where the library is found: with an instance focus, the instance's base home
// folder ("Base"/"dBASEHOME") when libzbcl.so lies there; otherwise the folder
// of libtarrowby.so itself.
//
// Calling contract shared by the entries:
//  - A family's init entry (aes_init, sha256_init, rsa_init, twister_init,
//    frand_init, ...) takes (nullptr, error buffer, its size; always 1024) and
//    returns a context handle, or null with a NUL-terminated reason in the
//    buffer. The family's destroy entry releases a handle exactly once.
//  - Every other operation takes the handle first and returns 0 on success.
//    After a failure, get_last_error(handle) gives the reason and
//    get_last_errno(handle) its number; 4 (ZBCL_ERR_BUFFER_TOO_SMALL) means
//    an output buffer was too small and the size argument now holds the size
//    needed (rsa_get_*_key*).
//  - A handle belongs to one thread at a time; distinct handles may be used
//    on any threads at once.
//  - Block operations (ecb_*) transform exactly one block: 8 bytes for
//    blowfish, des, des3, gost; 16 for twofish, serpent, aes. cbc_* run CBC
//    over a whole number of blocks from the chaining block `iv` and leave the
//    last cipher block in it, so that consecutive calls continue one chain.
//  - Digests (final, hmac_final) write 16, 20, 32 or 64 bytes for md5, sha1,
//    sha256, sha512.
//
// Thread-safety: init may be called from any thread at any time (one lock
// serialises binding); the pointers are written once, before the binding
// counts as standing, and read without a lock afterwards. destroy is for
// process unload only: every context must be destroyed before it runs.
// Failures of init are ZbException (function "Zbcl::init", source zbc_zbcl,
// errno -1) carrying the loader's or the library's reason.
#pragma once

// The library's state after initialisation (get_status).
enum ZBCL_STATE : int {
  ZBCL_STATE_LOADED = 0,
  ZBCL_STATE_FIPS = 1,   // running in FIPS mode
  ZBCL_STATE_POST = 2,   // power-on self tests running
  ZBCL_STATE_ERROR = 3,  // a self test failed
};

// The error number an entry leaves when an output buffer was too small.
inline constexpr int ZBCL_ERR_BUFFER_TOO_SMALL = 4;

// Shapes of the entries. A handle is the opaque context of one family.
using ZbclLibInitFn = int (*)(const char* libraryPath, char* error, int errorSize);
using ZbclVoidFn = void (*)();
using ZbclErrorTextFn = const char* (*)(void* handle);
using ZbclErrnoFn = int (*)(void* handle);
using ZbclStatusFn = ZBCL_STATE (*)();
using ZbclVersionFn = const char* (*)(int* major, int* minor);
using ZbclFreeFn = void (*)(void* memory);
using ZbclCtxInitFn = void* (*)(void* reserved, char* error, int errorSize);
using ZbclCtxDestroyFn = void (*)(void* handle);
using ZbclBytesFn = int (*)(void* handle, const void* data, int length);
using ZbclBlockFn = int (*)(void* handle, const void* in, void* out);
using ZbclCbcFn = int (*)(void* handle, const void* in, int length, void* out, void* iv);
using ZbclHandleFn = int (*)(void* handle);
using ZbclDigestFn = int (*)(void* handle, void* out);
using ZbclPemPriFn = int (*)(void* handle, const char* pem, const char* passPhrase);
using ZbclPemPubFn = int (*)(void* handle, const char* pem);
using ZbclIntArgFn = int (*)(void* handle, int value);
using ZbclExportFn = int (*)(void* handle, void* buffer, int* size);
using ZbclIntOutFn = int (*)(void* handle, int* value);
using ZbclRsaCryptFn = int (*)(void* handle, const void* in, int length, void* out, int* written);
using ZbclSignFn = int (*)(void* handle, const void* data, int length, void* signature,
                           int signatureSize);
using ZbclVerifyFn = int (*)(void* handle, const void* data, int length, const void* signature,
                             int signatureLength);
using ZbclFillFn = int (*)(void* handle, void* out, int length);
using ZbclScrambleFn = int (*)(const void* in, int inLength, void* out, int outLength, int flags,
                               void** extra);
using ZbclFipsQueryFn = int (*)();
// AES-256-GCM over a whole message: key 32 bytes, nonce 12, tag 16; the
// output is as long as the input. Open fails (ZBCL errno 6) when the tag
// does not check, and then wipes the output.
using ZbclAeadFn = int (*)(const void* key, const void* nonce, const void* aad, int aadLength,
                           const void* in, int length, void* out, void* tag);

// The bound entries in binding order: X(member, library symbol, shape).
// A family's entries: init, destroy, then its operations.
#define ZBCL_CIPHER_ENTRIES(X, m, s)          \
  X(m##_init, zbcl_##s##_init, ZbclCtxInitFn) \
  X(m##_destroy, zbcl_##s##_destroy, ZbclCtxDestroyFn)
#define ZBCL_CIPHER_OPERATIONS(X, m, s)                   \
  X(m##_set_key, zbcl_##s##_set_key, ZbclBytesFn)         \
  X(m##_ecb_encrypt, zbcl_##s##_ecb_encrypt, ZbclBlockFn) \
  X(m##_ecb_decrypt, zbcl_##s##_ecb_decrypt, ZbclBlockFn) \
  X(m##_cbc_encrypt, zbcl_##s##_cbc_encrypt, ZbclCbcFn)   \
  X(m##_cbc_decrypt, zbcl_##s##_cbc_decrypt, ZbclCbcFn)
#define ZBCL_CIPHER(X, m, s) ZBCL_CIPHER_ENTRIES(X, m, s) ZBCL_CIPHER_OPERATIONS(X, m, s)
#define ZBCL_HASH(X, s)                                   \
  X(s##_init, zbcl_##s##_init, ZbclCtxInitFn)             \
  X(s##_destroy, zbcl_##s##_destroy, ZbclCtxDestroyFn)    \
  X(s##_update, zbcl_##s##_update, ZbclBytesFn)           \
  X(s##_final, zbcl_##s##_final, ZbclDigestFn)            \
  X(s##_reset, zbcl_##s##_reset, ZbclHandleFn)            \
  X(s##_hmac_init, zbcl_##s##_hmac_init, ZbclBytesFn)     \
  X(s##_hmac_update, zbcl_##s##_hmac_update, ZbclBytesFn) \
  X(s##_hmac_final, zbcl_##s##_hmac_final, ZbclDigestFn)

#define ZBCL_ENTRY_LIST(X)                                       \
  X(zbcl_init, zbcl_init, ZbclLibInitFn)                         \
  X(zbcl_destroy, zbcl_destroy, ZbclVoidFn)                      \
  X(get_last_error, zbcl_get_last_error, ZbclErrorTextFn)        \
  X(get_last_errno, zbcl_get_last_errno, ZbclErrnoFn)            \
  X(get_status, zbcl_get_status, ZbclStatusFn)                   \
  X(get_version, zbcl_get_version, ZbclVersionFn)                \
  X(free_mem, zbcl_free_mem, ZbclFreeFn)                         \
  X(cleanup_thread_ctx, zbcl_cleanup_thread_ctx, ZbclVoidFn)     \
  ZBCL_CIPHER(X, blowfish, blowfish)                             \
  ZBCL_CIPHER(X, twofish, twofish)                               \
  ZBCL_CIPHER(X, serpent, serpent)                               \
  ZBCL_CIPHER(X, aes, aes)                                       \
  ZBCL_CIPHER_ENTRIES(X, des, des)                               \
  X(des_is_key_weak, zbcl_des_is_key_weak, ZbclBytesFn)          \
  ZBCL_CIPHER_OPERATIONS(X, des, des)                            \
  ZBCL_CIPHER(X, des3, 3des)                                     \
  ZBCL_CIPHER(X, gost, gost)                                     \
  ZBCL_HASH(X, md5)                                              \
  ZBCL_HASH(X, sha1)                                             \
  ZBCL_HASH(X, sha256)                                           \
  ZBCL_HASH(X, sha512)                                           \
  X(rsa_init, zbcl_rsa_init, ZbclCtxInitFn)                      \
  X(rsa_destroy, zbcl_rsa_destroy, ZbclCtxDestroyFn)             \
  X(rsa_set_pri_key, zbcl_rsa_set_pri_key, ZbclBytesFn)          \
  X(rsa_set_pri_key_pem, zbcl_rsa_set_pri_key_pem, ZbclPemPriFn) \
  X(rsa_set_pri_key_der, zbcl_rsa_set_pri_key_der, ZbclBytesFn)  \
  X(rsa_set_pub_key, zbcl_rsa_set_pub_key, ZbclBytesFn)          \
  X(rsa_set_pub_key_pem, zbcl_rsa_set_pub_key_pem, ZbclPemPubFn) \
  X(rsa_set_pub_key_der, zbcl_rsa_set_pub_key_der, ZbclBytesFn)  \
  X(rsa_gen_key_pair, zbcl_rsa_gen_key_pair, ZbclIntArgFn)       \
  X(rsa_get_pri_key, zbcl_rsa_get_pri_key, ZbclExportFn)         \
  X(rsa_get_pri_key_der, zbcl_rsa_get_pri_key_der, ZbclExportFn) \
  X(rsa_get_pub_key, zbcl_rsa_get_pub_key, ZbclExportFn)         \
  X(rsa_get_pub_key_der, zbcl_rsa_get_pub_key_der, ZbclExportFn) \
  X(rsa_get_mod_size, zbcl_rsa_get_mod_size, ZbclIntOutFn)       \
  X(rsa_enable_padding, zbcl_rsa_enable_padding, ZbclIntArgFn)   \
  X(rsa_encrypt, zbcl_rsa_encrypt, ZbclRsaCryptFn)               \
  X(rsa_decrypt, zbcl_rsa_decrypt, ZbclRsaCryptFn)               \
  X(rsa_sign, zbcl_rsa_sign, ZbclSignFn)                         \
  X(rsa_verify, zbcl_rsa_verify, ZbclVerifyFn)                   \
  X(twister_init, zbcl_twister_init, ZbclCtxInitFn)              \
  X(twister_destroy, zbcl_twister_destroy, ZbclCtxDestroyFn)     \
  X(twister_seed, zbcl_twister_seed, ZbclBytesFn)                \
  X(twister_get, zbcl_twister_get, ZbclFillFn)                   \
  X(frand_init, zbcl_frand_init, ZbclCtxInitFn)                  \
  X(frand_destroy, zbcl_frand_destroy, ZbclCtxDestroyFn)         \
  X(frand_seed, zbcl_frand_reseed, ZbclBytesFn)                  \
  X(frand_get, zbcl_frand_get, ZbclFillFn)                       \
  X(scramble, zbcl_scramble, ZbclScrambleFn)                     \
  X(descramble, zbcl_descramble, ZbclScrambleFn)                 \
  X(aes_gcm_seal, zbcl_aes_gcm_seal, ZbclAeadFn)                 \
  X(aes_gcm_open, zbcl_aes_gcm_open, ZbclAeadFn)

// The optional FIPS-approval queries, looked up only for the status log:
// X(symbol, label).
#define ZBCL_FIPS_QUERY_LIST(X)                              \
  X(zbcl_3des_is_fips_approved, "3DES")                      \
  X(zbcl_aes_is_fips_approved, "AES")                        \
  X(zbcl_blowfish_is_fips_approved, "Blowfish")              \
  X(zbcl_des_is_fips_approved, "DES")                        \
  X(zbcl_gost_is_fips_approved, "GOST")                      \
  X(zbcl_rsa_sign_is_fips_approved, "RSA sign/verify")       \
  X(zbcl_rsa_encdec_is_fips_approved, "RSA encrypt/decrypt") \
  X(zbcl_serpent_is_fips_approved, "Serpent")                \
  X(zbcl_twofish_is_fips_approved, "Twofish")                \
  X(zbcl_sha1_is_fips_approved, "SHA1")                      \
  X(zbcl_sha256_is_fips_approved, "SHA256")                  \
  X(zbcl_sha512_is_fips_approved, "SHA512")                  \
  X(zbcl_md5_is_fips_approved, "MD5")

class Zbcl {
 public:
  Zbcl() = default;
  Zbcl(const Zbcl&) = default;
  // No state of its own: assignment does nothing.
  Zbcl& operator=(const Zbcl&) { return *this; }

  // Binds the library if it is not bound yet (see the top of this file).
  // Cheap when bound. Throws ZbException: "Failed to load <path>: <reason>",
  // "Failed to resolve <entry> in libzbcl.so", or "Failed to initialize ZBCL
  // library: <the library's reason>"; the library is then unloaded and the
  // next call tries again.
  static void init();
  // Releases the FIPS generator of Zbc::getRand (if made), then the library's
  // global state, and unloads it; nothing when unbound.
  static void destroy();
  // Releases what the library keeps for the calling thread; nothing when
  // unbound. Registered by init with ZbThread's exit callbacks.
  static void cleanupThreadCtx(void* ignored);
  // Whether the binding stands (for status displays and tests).
  static bool isBound();

#define ZBCL_DECLARE_ENTRY(member, symbol, Shape) static Shape member;
  ZBCL_ENTRY_LIST(ZBCL_DECLARE_ENTRY)
#undef ZBCL_DECLARE_ENTRY
};
