// ZbcRSA: one RSA key (public, private, or a generated pair) in a context of
// libzbcl, with encryption of data of any length in modulus-sized blocks,
// signatures, key generation and key import/export.
//
// libzbcl's forms: encryption is PKCS#1 v1.5 while padding is on (11 bytes
// of each block; the default), raw RSA when off; signatures are PKCS#1 v1.5
// over the SHA-256 of the data. Keys: "raw" is PKCS#1 (RSAPrivateKey,
// RSAPublicKey), der = true is PKCS#8 PrivateKeyInfo and X.509
// SubjectPublicKeyInfo, both DER; PEM import takes either, a private key
// possibly under a pass phrase.
//
// Failures throw ZbException (errno -1, source zbc_rsa) naming the member,
// with the library's reason after the fixed words. An object belongs to one
// thread at a time. Not copyable: a copy would share, and free twice, the
// library's context.
#pragma once

#include "shared/zbdatacrypt/zbc_bucket.h"

class ZbcRSA {
 public:
  ZbcRSA();
  ~ZbcRSA();
  ZbcRSA(const ZbcRSA&) = delete;
  ZbcRSA& operator=(const ZbcRSA&) = delete;

  // Padding on (the default) or off for encrypt and decrypt.
  void enablePadding(bool on);
  // The modulus in bytes.
  int getModSize();
  // The output size encrypt needs for `plainLength` bytes: one modulus per
  // block of (modulus - 11) bytes with padding, (modulus) without; 0 bytes
  // take one block.
  int getEncBufSize(int plainLength);

  // Encrypts `length` bytes block by block into `out` (getEncBufSize bytes);
  // returns the bytes written. A failing block leaves the earlier ones written.
  int encrypt(const void* in, void* out, int length);
  ZbcBucket encrypt(const ZbcBucket& plain);
  // Decrypts `length` bytes, a multiple of the modulus, into `out` (`length`
  // bytes suffice); returns the bytes written.
  int decrypt(const void* in, void* out, int length);
  ZbcBucket decrypt(const ZbcBucket& cipher);

  // A new key pair of `bits` in this object.
  void genKeyPair(int bits);
  // A new pair exported into pubKey and priKey (raw, or DER when der).
  static void genKeyPair(int bits, ZbcBucket& pubKey, ZbcBucket& priKey, bool der);

  ZbcBucket getPubKey(bool der);
  ZbcBucket getPriKey(bool der);
  void setPubKey(const void* key, int length, bool der);
  void setPubKey(const ZbcBucket& key, bool der);
  void setPriKey(const void* key, int length, bool der);
  void setPriKey(const ZbcBucket& key, bool der);
  void setPubKeyPEM(const char* pem);
  void setPriKeyPEM(const char* pem, const char* passPhrase);

  // Signs into `signature`, which holds at least the modulus.
  void sign(const void* in, int length, void* signature, int signatureLength);
  // The signature in a bucket of the modulus size.
  ZbcBucket sign(const void* in, int length);
  ZbcBucket sign(const ZbcBucket& data);
  // True exactly when the signature is valid; never throws for a bad one.
  bool verify(const void* in, int length, const void* signature, int signatureLength);
  bool verify(const ZbcBucket& data, const ZbcBucket& signature);

 private:
  int capacity(const char* function);
  ZbcBucket exportKey(bool priv, bool der);

  bool padding_;
  void* context_;
};
