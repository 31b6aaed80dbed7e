// libzbsiglib.so: the signature library that signed tokens are checked by.
// libtarrowby loads it at run time from the instance's home folder and binds
// one entry, zbVerifySignature, by name.
//
// zbVerifySignature(digest, signature) is true when `signature` is a valid
// signature of the issuer's key over `digest` (the 64-byte SHA-512 of the
// signed message). This build verifies over OpenSSL: the issuer's public key
// is the PEM file named by SOLMIRA_SIGNATURE_KEY; the signature is what
// EVP_PKEY_sign makes over the digest with SHA-512 named as its digest (RSA
// PKCS#1 v1.5, or DER-encoded ECDSA). Any failure (no key, a key file others
// may write, a damaged signature) is false. Safe on any thread.
#pragma once

class ZbcBucket;

#define ZBSIGLIB_API extern "C" __attribute__((visibility("default")))

// The shape of the entry, as the binding looks it up.
using ZbVerifySignatureFn = bool (*)(const ZbcBucket& digest, const ZbcBucket& signature);
inline constexpr const char* kZbVerifySignatureEntry = "zbVerifySignature";
