// Zbc: the static functions of the crypto layer. This header holds the
// codecs used on buckets: lower-case hex in both directions, the CRC-32
// register update, the rsync rolling checksum, and the small byte copier of
// the envelope formats. None of them calls the primitive library.
//
// Failures throw ZbException (error number -1). All functions are safe from
// any thread on data the caller does not share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/zbdatacrypt/secure_string.h"
#include "shared/zbdatacrypt/zbc_bucket.h"

class ZbcBlockCipher;
class ZbcBlowfish;

class Zbc {
 public:
  Zbc() = delete;

  // Two lower-case hex digits per byte; null, 0 or a negative length gives "".
  static std::string bin2hex(const void* data, int length);
  static std::string bin2hex(const ZbcBucket& bucket);
  // The same text in a wiping string, built there with no other copy: for keys.
  static secure_basic_string<char> bin2hex_s(const void* data, int length);
  static secure_basic_string<char> bin2hex_s(const ZbcBucket& bucket);

  // The bytes of a hex text (either case). Trailing white space is ignored;
  // an odd count of digits or any other character throws. Null, empty or
  // white space only gives an empty bucket.
  static ZbcBucket hex2bin(const char* text);

  // One CRC-32 update (reflected polynomial 0xEDB88320) of `*reg` in place,
  // with no preset and no final complement: the standard CRC-32 starts at
  // 0xFFFFFFFF and complements the result. A length of 0 or less changes
  // nothing.
  static void crc32(const void* data, int length, uint32_t* reg);

  // The rsync weak checksum: a (low 16 bits) and b (high 16 bits).
  static uint32_t rsync(const void* data, int length);
  static uint32_t rsyncUpdate(uint32_t sum, const void* data, int length);
  // Slides a window of `windowLength` bytes by one: `out` leaves, `in` enters.
  static uint32_t rsyncRoll(uint32_t sum, int windowLength, unsigned char out, unsigned char in);

  // --- Digests, random bytes and RSA pairs: these do call libzbcl ---
  // The plain digest of the bytes, on a hasher of its own (zbc_hash.h).
  static ZbcBucket md5(const void* data, int length);
  static ZbcBucket md5(const ZbcBucket& data);
  static ZbcBucket sha1(const void* data, int length);
  static ZbcBucket sha1(const ZbcBucket& data);
  static ZbcBucket sha256(const void* data, int length);
  static ZbcBucket sha256(const ZbcBucket& data);
  static ZbcBucket sha512(const void* data, int length);
  static ZbcBucket sha512(const ZbcBucket& data);
  // `length` bytes of the process's FIPS generator (a DRBG seeded by the
  // system), made at the first call. Any thread; calls are serialised.
  static void getRand(void* out, int length);
  static ZbcBucket getRand(int length);
  // Mixes the bytes into the FIPS generator.
  static void seedRand(const void* data, int length);
  // A new RSA key pair of `bits`, exported raw or in DER (ZbcRSA::genKeyPair).
  static void generateRSAPair(int bits, ZbcBucket& pubKey, ZbcBucket& priKey, bool der);

  // --- Ciphers (zbc_ciphers.h) -------------------------------------------
  // The cipher numbers stored with encrypted data.
  enum CIPHER {
    CIPHER_OLD_BLOWFISH = 1,  // made as Blowfish; the number tells old data apart
    CIPHER_BLOWFISH = 2,
    CIPHER_AES = 3,
    CIPHER_SERPENT = 4,
    CIPHER_TWOFISH = 5,
    CIPHER_3DES = 6,
    CIPHER_DES = 7,  // not made by createCipher: build ZbcDES directly
    CIPHER_GOST = 8,
  };
  // A new cipher of that number (its getCipherType() the number), owned by
  // the caller; null for DES and for unknown numbers. Throws what the
  // cipher's constructor throws (zbcl cannot be bound).
  static ZbcBlockCipher* createCipher(CIPHER cipher);
  // "Old Blowfish", "Blowfish", "AES", "Serpent", "Twofish", "3DES", "GOST";
  // "UNKNOWN" for DES and every other number.
  static std::string getCipherName(CIPHER cipher);

  // --- Scrambled blobs and wrapped keys (zbc_scramble.h, zbc_keywrap.h) ---
  // A whole scrambled blob of the bytes, on a scrambler of its own; empty
  // data gives an empty blob. The hex forms are lower case.
  static ZbcBucket scrambleToBin(const void* data, int length);
  static ZbcBucket scrambleToBin(const ZbcBucket& data);
  static std::string scrambleToHex(const void* data, int length);
  static std::string scrambleToHex(const ZbcBucket& data);
  // The data of a whole blob; an empty blob gives empty data. The hex form
  // takes either letter case.
  static ZbcBucket descrambleFromBin(const void* blob, int length);
  static ZbcBucket descrambleFromBin(const ZbcBucket& blob);
  static ZbcBucket descrambleFromHex(const char* hex);
  // The wrapped-key blob: scrambled (method 0x00, the scrambled blob
  // itself) or the method byte 0x01 and the ZbcKeyWrap of the key and 8
  // random bytes under AES-128 with the built-in wrap key.
  static ZbcBucket wrapKey(const ZbcBucket& key, bool scrambled);
  static std::string wrapKeyToHex(const ZbcBucket& key, bool scrambled);
  // The key of a wrapped-key blob (hex in either case for the text forms);
  // an empty blob gives an empty key.
  static ZbcBucket unWrapKey(const ZbcBucket& blob);
  static ZbcBucket unWrapKey(const std::string& hex);
  static ZbcBucket unWrapKey(const char* hex);

  // --- Envelopes (zbc_envelope.h): a short secret sealed with its CRC-32, so
  // that a wrong key is reported as WrongKey instead of returning garbage ---
  class WrongKey;
  // The CRC-32 envelope under the caller's keyed Blowfish (its IV changes).
  // Encryption writes at most length + 16 bytes and returns the count; 0 for
  // no data. Decryption writes at most `length` bytes and returns the data's
  // length.
  static int encryptTagData(const void* in, void* out, int length, ZbcBlowfish& cipher);
  static int decryptTagData(const void* in, void* out, int length, ZbcBlowfish& cipher);
  // The CRC-32 envelope keyed by the MD5 of a password (not empty).
  static ZbcBucket netEncrypt(const ZbcBucket& data, const char* password);
  static ZbcBucket netDecrypt(const ZbcBucket& data, const char* password);
  // The CRC-32 envelope keyed by the MD5 of a pass phrase; null or empty
  // takes the machine's default pass phrase (the machine key file).
  static ZbcBucket encryptRSAPriKey(const ZbcBucket& key, const char* passPhrase);
  static ZbcBucket decryptRSAPriKey(const ZbcBucket& sealed, const char* passPhrase);
  // False when the pass phrase does not open the envelope, and for an
  // empty one (nothing there to prove a pass phrase).
  static bool validatePassPhrase(const ZbcBucket& sealed, const char* passPhrase);
  // A data key and its CRC-32 under RSA (PKCS#1 v1.5); keys raw or DER.
  static ZbcBucket encryptDataKey(const ZbcBucket& dataKey, const ZbcBucket& publicKey, bool der);
  static ZbcBucket decryptDataKey(const ZbcBucket& sealed, const ZbcBucket& privateKey, bool der);
  // Length-preserving encryption under any keyed block cipher (its IV
  // changes): `length` bytes out, the sealed CRC (4 bytes) and the IV (8
  // bytes) handed back separately.
  static void encryptTagData(const void* in, void* out, int length, void* crcOut, void* ivOut,
                             ZbcBlockCipher* cipher);
  static void decryptTagData(const void* in, void* out, int length, const void* crcIn,
                             const void* ivIn, ZbcBlockCipher* cipher);

  // --- Pass-phrase records and RSA key files (zbc_passphrase.cc,
  // zbc_rsa_keyfile.cc). Both hold scrambled blobs; readers also take any
  // wrapped-key blob (unWrapKey). A damaged file throws, never half-reads ---
  // The record: 0x00, the id (4 bytes, big-endian), the scrambled inner
  // record. A pass phrase of 1 to 1023 bytes sits at a random offset in 1027
  // bytes of random fill (the record is always 1053 bytes); a longer one is
  // stored after three zero bytes. Null or empty throws.
  static ZbcBucket exportPassPhrase(int id, const char* passPhrase);
  // Writes the record to an open stream; a write short of the whole record throws.
  static void exportPassPhrase(FILE* file, int id, const char* passPhrase);
  // Writes the record as a file of its own at `path`: mode 0600, built whole
  // beside it and moved into place, a link at `path` replaced, never followed.
  static void exportPassPhrase(const char* path, int id, const char* passPhrase);
  // Parses a record; either output may be null. A record shorter than its
  // header, of another version, or whose inner record is short or would run
  // past its end throws; outputs are set only on success.
  static void importPassPhrase(const ZbcBucket& record, int* id, std::string* passPhrase);
  // Reads the rest of an open stream as one record.
  static void importPassPhrase(FILE* file, int* id, std::string* passPhrase);
  // Looks in `folder` (made, one level, when missing) for the regular file
  // holding the record of `id`; links and files that do not parse are
  // skipped. Found: the pass phrase and the file's full path; else the
  // outputs are left alone.
  static void importPassPhrase(const char* folder, int id, std::string* passPhrase,
                               std::string* path);
  // The key file: 0x00, then for each key its scrambled blob's length (2
  // bytes, big-endian) and the blob. An empty key, or a blob over 65535
  // bytes, throws before anything is written; so does a short write.
  static void saveRSAKeys(FILE* file, const ZbcBucket& first, const ZbcBucket& second);
  // The key file at `path`, private and whole as exportPassPhrase's.
  static void saveRSAKeys(const char* path, const ZbcBucket& first, const ZbcBucket& second);
  // Reads a key file; outputs are set only when both keys were read. Bytes
  // after the second blob are ignored. An empty blob is refused as corrupt.
  static void loadRSAKeys(FILE* file, ZbcBucket& first, ZbcBucket& second);
  static void loadRSAKeys(const char* path, ZbcBucket& first, ZbcBucket& second);

 private:
  static int encryptDataWithCRC32(const void* in, void* out, int length, ZbcBlowfish& cipher);
  static int decryptDataWithCRC32(const void* in, void* out, int length, ZbcBlowfish& cipher);
};

// Copies exactly `count` bytes when count is 1 to 8; any other count copies
// nothing.
void copySmallBytes(void* destination, const void* source, int count);
