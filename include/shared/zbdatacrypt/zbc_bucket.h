// ZbcBucket: the byte buffer every key, IV, digest, cipher text and blob of
// the crypto layer travels in.
//
// Up to 128 bytes live inside the object (no heap for keys and digests);
// larger contents live in a block shared between copies until one of them
// writes (copy on write). Bytes are wiped whenever they are let go: the
// inline bytes when the bucket is destroyed, a block when its last holder
// lets it go or when it is outgrown. A bucket that has a block keeps it.
//
// Failures throw ZbException (error number -1): a negative size, an index
// out of bounds, a file that cannot be read whole, no memory. A bucket is
// unchanged when a check fails before any change.
//
// Thread-safety: none inside. The block's count is a plain integer, so
// buckets that share a block belong to one thread at a time; independent
// buckets may be used on different threads.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/zbdatacrypt/secure_string.h"

class ZbcBucket {
 public:
  // An empty bucket.
  ZbcBucket() : ZbcBucket(0) {}
  // `size` zero bytes. Sizes up to 128 stay inline; a negative size throws.
  explicit ZbcBucket(int size);
  // A copy of `size` bytes at `data`. A negative size, or a null pointer with
  // a size above 0, throws.
  ZbcBucket(const void* data, int size);
  ZbcBucket(const std::vector<unsigned char>& bytes);
  // Shares the other's block, or copies its inline bytes.
  ZbcBucket(const ZbcBucket& other);
  ZbcBucket& operator=(const ZbcBucket& other);
  ~ZbcBucket();

  // Same size and bytes (inline or shared does not matter).
  bool operator==(const ZbcBucket& other) const;
  bool operator!=(const ZbcBucket& other) const { return !(*this == other); }

  // The byte at `index` (0 .. size-1, else "Index is out of bounds."); the
  // writing form first makes the bucket the sole owner of its bytes.
  unsigned char& operator[](int index);
  const unsigned char& operator[](int index) const;

  // An ordinary copy of the bytes: not wiped. On paths that carry secrets
  // use toSecureVector, or the bucket itself.
  operator std::vector<unsigned char>() const;
  secure_byte_vector toSecureVector() const;

  // The bytes; the writing form first makes the bucket their sole owner.
  unsigned char* getData();
  const unsigned char* getData() const;
  int getSize() const;

  // New bytes (old size to new size) are zero; a shrink keeps the bytes
  // beyond the new size in place. A negative size throws.
  void resize(int size);
  // Adds `n` bytes behind the contents. The bytes may lie in this bucket
  // itself (a bucket appended to itself). A negative n, a null pointer with
  // n above 0, or a total above 2^31-1 throws.
  void append(const void* data, int n);
  void append(const ZbcBucket& other);

  // The file's bytes as they are. A file that cannot be opened, or that is
  // read short, throws; the bucket is then unchanged.
  void loadBin(const char* path);
  // The lower-case hex text of the bytes and a line feed.
  void loadHex(const char* path);
  void saveBin(const char* path) const;
  void saveHex(const char* path) const;

  // The block's capacity, or 0 while the bytes are inline. For tests.
  int blockCapacityForTesting() const;

 private:
  struct Storage;
  static constexpr int kInlineSize = 128;

  // Makes the bucket the sole owner of its bytes (copy on write).
  void detach();
  // Drops this bucket's hold on its block; the last holder wipes and frees it.
  void release();

  int size_;
  unsigned char inline_[kInlineSize];
  Storage* storage_;
};
