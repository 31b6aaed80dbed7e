// Message digests: MD5, SHA-1, SHA-256 and SHA-512, each a plain hash or,
// once a key is set, the HMAC of that hash. The arithmetic runs in libzbcl
// (zbc_zbcl.h); a hasher owns one context of the library.
//
// One digest: construct, optionally setKey, addData any number of times,
// finish. Before the next digest on the same object call reset (or setKey,
// which resets). Whether a call hashes or computes the HMAC follows the key
// stored at that moment: empty means plain hashing.
//
//   ZbcSHA256 h;
//   h.setKey(key);              // HMAC-SHA256 from here on
//   h.addData(part1, n1);
//   h.addData(part2, n2);
//   ZbcBucket mac = h.finish();
//
// Failures throw ZbException (errno -1) naming the class and member, with the
// library's reason after the fixed words. A hasher belongs to one thread at a
// time; distinct hashers run on any threads at once. Hashers are not copyable:
// a copy would share, and free twice, the library's context.
#pragma once

#include "shared/zbdatacrypt/zbc_bucket.h"

class ZbcHash {
 public:
  virtual ~ZbcHash();
  ZbcHash(const ZbcHash&) = delete;
  ZbcHash& operator=(const ZbcHash&) = delete;

  // Stores a copy of the key (empty: plain hashing again), then reset().
  void setKey(const ZbcBucket& key);
  void setKey(const void* key, int length);

  // Starts a new digest: a new HMAC under the stored key, or a plain hash.
  virtual void reset() = 0;
  // Adds bytes to the running digest.
  virtual void addData(const void* data, int length) = 0;
  void addData(const ZbcBucket& data);
  // Writes exactly the digest length at `out`; a buffer shorter than the
  // digest throws and is left untouched, a longer one keeps its other bytes.
  // Nothing is reset afterwards.
  virtual void _finish(void* out, int outLength) = 0;

  // The digest in a bucket of the digest length.
  ZbcBucket finish();
  void finish(void* out, int outLength);

 protected:
  explicit ZbcHash(int digestLength);

  ZbcBucket key_;
  int digestLength_;
};

// The four algorithms: the same members over their own library entries.
// Digest lengths: 16, 20, 32 and 64 bytes.
#define ZBC_DECLARE_HASH(Name)                           \
  class Name : public ZbcHash {                          \
   public:                                               \
    Name();                                              \
    ~Name() override;                                    \
    using ZbcHash::addData;                              \
    void reset() override;                               \
    void addData(const void* data, int length) override; \
    void _finish(void* out, int outLength) override;     \
                                                         \
   private:                                              \
    void* context_;                                      \
  };
ZBC_DECLARE_HASH(ZbcMD5)
ZBC_DECLARE_HASH(ZbcSHA1)
ZBC_DECLARE_HASH(ZbcSHA256)
ZBC_DECLARE_HASH(ZbcSHA512)
#undef ZBC_DECLARE_HASH
