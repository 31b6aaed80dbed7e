// The hashers: one rule per operation over a row of library entries per
// algorithm, and the one-shot digests of Zbc.
#include "shared/zbdatacrypt/zbc_hash.h"

#include <string>

#include "common/zbdatacrypt/zbcl_context_internal.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"

namespace {

// An algorithm: its words in messages and its entries. The entries are the
// addresses of Zbcl's members, read when used (after Zbcl::init).
struct HashRow {
  const char* className;  // also the constructor's function name
  const char* word;       // "SHA256" in "Failed to reset SHA256 hasher: "
  const char* unit;       // source unit of its exceptions
  // Digest size in bytes: the size of the bucket finish() returns and the smallest buffer Finish
  // accepts.
  int length;
  ZbclCtxInitFn* init;
  ZbclCtxDestroyFn* destroy;
  ZbclHandleFn* reset;
  ZbclBytesFn* update;
  ZbclDigestFn* final;
  ZbclBytesFn* hmacInit;
  ZbclBytesFn* hmacUpdate;
  ZbclDigestFn* hmacFinal;
};
// The s argument is pasted into the names of the binding's members, so md5 yields Zbcl::md5_init
// and so on; a new algorithm needs all eight entries under one prefix.
#define ZBC_HASH_ROW(Class, word, unit, length, s)                                         \
  HashRow {                                                                                \
#Class, word, unit, length, &Zbcl::s##_init, &Zbcl::s##_destroy, &Zbcl::s##_reset,     \
        &Zbcl::s##_update, &Zbcl::s##_final, &Zbcl::s##_hmac_init, &Zbcl::s##_hmac_update, \
        &Zbcl::s##_hmac_final                                                              \
  }
const HashRow kMd5 = ZBC_HASH_ROW(ZbcMD5, "MD5", "zbc_md5", 16, md5);
const HashRow kSha1 = ZBC_HASH_ROW(ZbcSHA1, "SHA1", "zbc_sha1", 20, sha1);
const HashRow kSha256 = ZBC_HASH_ROW(ZbcSHA256, "SHA256", "zbc_sha256", 32, sha256);
const HashRow kSha512 = ZBC_HASH_ROW(ZbcSHA512, "SHA512", "zbc_sha512", 64, sha512);
#undef ZBC_HASH_ROW

// A null member stands for the constructor, whose failures are reported under the class name
// alone.
[[noreturn]] void Raise(const HashRow& row, const char* member, const std::string& message) {
  const std::string function =
      member == nullptr ? std::string(row.className) : std::string(row.className) + "::" + member;
  throw ZbException(function.c_str(), message, row.unit, __LINE__, -1);
}

using zbcrypt::LibraryReason;

// Runs in the constructor's initializer list: a throw here means the object never existed and its
// destructor does not run, and there is no context to release.
void* Create(const HashRow& row) {
  std::string reason;
  void* context = zbcrypt::NewLibraryContext(row.init, &reason);
  if (context == nullptr) {
    Raise(row, nullptr, std::string("Failed to instantiate ") + row.word + " hasher: " + reason);
  }
  return context;
}

// The key's size selects the mode, HMAC when it holds bytes and the plain hash when empty. Add and
// Finish repeat this test, so the key must not change between a reset and the finish, or one
// mode's entries would work on a state begun in the other.
void Reset(const HashRow& row, void* context, const ZbcBucket& key) {
  if (key.getSize() > 0) {
    if ((*row.hmacInit)(context, key.getData(), key.getSize()) != 0) {
      Raise(row, "reset",
            std::string("Failed to init HMAC-") + row.word + " hasher: " + LibraryReason(context));
    }
  } else if ((*row.reset)(context) != 0) {
    Raise(row, "reset",
          std::string("Failed to reset ") + row.word + " hasher: " + LibraryReason(context));
  }
}

void Add(const HashRow& row, void* context, const ZbcBucket& key, const void* data, int length) {
  // Looked up on each call, so the pointer is read from the binding only when data is really
  // added.
  ZbclBytesFn update = key.getSize() > 0 ? *row.hmacUpdate : *row.update;
  if (update(context, data, length) != 0) {
    Raise(row, "addData",
          std::string("Failed to feed more data to ") + row.word +
              " hasher: " + LibraryReason(context));
  }
}

void Finish(const HashRow& row, void* context, const ZbcBucket& key, void* out, int outLength) {
  // The library's final entry gets no buffer length, so this check is what keeps a digest from
  // overrunning a short buffer: SHA1 with 16 bytes is refused, with 20 or more it goes ahead.
  if (outLength < row.length) {
    Raise(row, "finish",
          std::string("Buffer for ") + row.word + " digest must be at least " +
              std::to_string(row.length) + "-byte long.");
  }
  if (key.getSize() > 0) {
    if ((*row.hmacFinal)(context, out) != 0) {
      Raise(row, "finish",
            std::string("Failed to produce HMAC-") + row.word + ": " + LibraryReason(context));
    }
  } else if ((*row.final)(context, out) != 0) {
    Raise(row, "finish",
          std::string("Failed to produce ") + row.word + " hash: " + LibraryReason(context));
  }
}

// A one-shot plain digest on a hasher of its own.
template <class Hasher>
ZbcBucket Digest(const void* data, int length) {
  // A new hasher has no key set, so these digests are plain ones, never HMACs. Its context is used
  // straight after creation, without a reset.
  Hasher hasher;
  hasher.addData(data, length);
  return hasher.finish();
}

}  // namespace

// --- ZbcHash --------------------------------------------------------------------

ZbcHash::ZbcHash(int digestLength) : digestLength_(digestLength) {}

ZbcHash::~ZbcHash() = default;

// The key is stored before the reset, because reset() reads key_ to begin the HMAC; the other way
// round it would start under the old key. Data added earlier is dropped. An empty key returns the
// hasher to plain hashing.
void ZbcHash::setKey(const ZbcBucket& key) {
  key_ = key;
  reset();
}

void ZbcHash::setKey(const void* key, int length) { setKey(ZbcBucket(key, length)); }

void ZbcHash::addData(const ZbcBucket& data) { addData(data.getData(), data.getSize()); }

// The bucket is exactly digestLength_ bytes, which meets the check in Finish. Nothing here resets
// the hasher afterwards; call reset() before hashing another message, as CGuidFactory does.
ZbcBucket ZbcHash::finish() {
  ZbcBucket digest(digestLength_);
  _finish(digest.getData(), digest.getSize());
  return digest;
}

// The caller states the buffer's size, and one shorter than the digest raises an exception before
// anything is written.
void ZbcHash::finish(void* out, int outLength) { _finish(out, outLength); }

// --- The four algorithms --------------------------------------------------------

#define ZBC_DEFINE_HASH(Name, row)                                                             \
  Name::Name() : ZbcHash(row.length), context_(Create(row)) {}                                 \
  Name::~Name() { (*row.destroy)(context_); }                                                  \
  void Name::reset() { Reset(row, context_, key_); }                                           \
  void Name::addData(const void* data, int length) { Add(row, context_, key_, data, length); } \
  void Name::_finish(void* out, int outLength) { Finish(row, context_, key_, out, outLength); }
// Each expansion ties a class to its row: the shared functions above do the work, and the class
// adds the context and the key. The object owns context_, a raw handle its destructor releases, so
// two objects must never hold the same one.
ZBC_DEFINE_HASH(ZbcMD5, kMd5)
ZBC_DEFINE_HASH(ZbcSHA1, kSha1)
ZBC_DEFINE_HASH(ZbcSHA256, kSha256)
ZBC_DEFINE_HASH(ZbcSHA512, kSha512)
#undef ZBC_DEFINE_HASH

// --- One-shot digests -----------------------------------------------------------

ZbcBucket Zbc::md5(const void* data, int length) { return Digest<ZbcMD5>(data, length); }
// Passes the bucket's bytes and size on, so a bucket and the same bytes given raw have the same
// digest.
ZbcBucket Zbc::md5(const ZbcBucket& data) { return md5(data.getData(), data.getSize()); }
ZbcBucket Zbc::sha1(const void* data, int length) { return Digest<ZbcSHA1>(data, length); }
ZbcBucket Zbc::sha1(const ZbcBucket& data) { return sha1(data.getData(), data.getSize()); }
ZbcBucket Zbc::sha256(const void* data, int length) { return Digest<ZbcSHA256>(data, length); }
ZbcBucket Zbc::sha256(const ZbcBucket& data) { return sha256(data.getData(), data.getSize()); }
// The longest of the four: the returned bucket holds 64 bytes, against 16 from md5, 20 from sha1
// and 32 from sha256.
ZbcBucket Zbc::sha512(const void* data, int length) { return Digest<ZbcSHA512>(data, length); }
ZbcBucket Zbc::sha512(const ZbcBucket& data) { return sha512(data.getData(), data.getSize()); }
