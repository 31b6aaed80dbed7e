// CGuidFactory: 64-character identifiers from SHA-256 (zbc_hash.h).
//
// get_guid_nosalt gives the same identifier for the same text in every
// process and version: use it to name an object by its name. get_guid mixes
// a draw of the run-time's rand and 15 fresh bytes of the FIPS generator
// (Zbc::getRand) into the name, so two calls never give the same identifier;
// when the generator fails, so does the call (ZbException): an identifier
// without the salt could repeat.
//
// An identifier is 64 upper-case hex digits, each digest byte written low
// nibble first: the byte 0x1F gives "F1".
//
// Failures of the hasher throw ZbException (errno -1). A factory belongs to
// one thread at a time (its hasher and salt change with every call); separate
// factories run on any threads at once. A copy makes a hasher of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class ZbcSHA256;

class CGuidFactory {
 public:
  static constexpr int kSaltLength = 15;
  // Characters of every identifier the factory makes.
  static constexpr int kGuidLength = 64;

  // Makes and resets the hasher; its failure is the constructor's.
  CGuidFactory();
  ~CGuidFactory();
  // Copies the salt; each factory keeps a hasher of its own.
  CGuidFactory(const CGuidFactory& other);
  CGuidFactory& operator=(const CGuidFactory& other);

  // A salted identifier over the name's bytes (or the number as 4
  // little-endian bytes), the id (4 bytes), the value (8 bytes), the random
  // draw (4 bytes), the salt and the suffix's bytes.
  std::string get_guid(const std::string& name, uint32_t id, uint64_t value,
                       const std::string& suffix);
  std::string get_guid(int32_t number, uint32_t id, uint64_t value, const std::string& suffix);

  // The stable identifier of the text's bytes.
  std::string get_guid_nosalt(const std::string& text);

 private:
  // New salt from the FIPS generator; its failure (ZbException, the salt
  // unchanged) is the caller's.
  void generate_salt();
  // The identifier text of `count` bytes; "" for null or count <= 0.
  static std::string hexstring(const unsigned char* bytes, int count);
  std::string salted(const void* head, size_t headLength, uint32_t id, uint64_t value,
                     const std::string& suffix);
  void feed(const void* data, size_t length);

  std::unique_ptr<ZbcSHA256> hasher_;
  unsigned char salt_[kSaltLength];
};
