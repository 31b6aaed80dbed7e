// The seven ciphers: one bound-cipher type over the rows of the cipher table.
#include "shared/zbdatacrypt/zbc_ciphers.h"

#include <string>

#include "common/zbdatacrypt/zbc_cipher_table.h"
#include "common/zbdatacrypt/zbcl_context_internal.h"
#include "shared/zbdatacrypt/zbc_zbcl.h"
#include "shared/zblib/zbexception.h"

namespace {

std::string Member(const ZbcCipherRow& row, const char* member) {
  return std::string(row.className) + "::" + member;
}

// __LINE__ expands here, so every failure reports this same line; the function name and the
// message are what tell them apart.
[[noreturn]] void Raise(const ZbcCipherRow& row, const std::string& function,
                        const std::string& message) {
  throw ZbException(function.c_str(), message, row.sourceFile, __LINE__, -1);
}

// The library's reason for the last failure on `context`.
std::string Reason(void* context) { return zbcrypt::LibraryReason(context); }

// A new context of the row's algorithm; throws with the library's reason.
void* NewContext(const ZbcCipherRow& row) {
  std::string reason;
  void* context = zbcrypt::NewLibraryContext(row.init, &reason);
  if (context == nullptr) {
    Raise(row, row.className,
          std::string("Failed to instantiate ") + row.word + " cipher: " + reason);
  }
  return context;
}

void SetKeyOn(const ZbcCipherRow& row, void* context, const void* key, int length) {
  // The reason is read from the same context that refused the key, before anything else can use
  // it.
  if ((*row.setKey)(context, key, length) != 0) {
    Raise(row, Member(row, "setKey"),
          std::string("Failed to set ") + row.word + " key: " + Reason(context));
  }
}

}  // namespace

// Only the row's address is kept, so the row must outlive the cipher. The constructors below pass
// table rows, which have static storage.
ZbcBoundCipher::ZbcBoundCipher(const ZbcCipherRow& row) : row_(&row) {
  setCipherType(row.type);
  // The holder owns the context from here: a failure below releases it.
  const ZbcCipherRow* owner = &row;
  // The deleter captures the row's address and not `this`, so it can run while a half-built object
  // is being unwound.
  context_ = std::shared_ptr<void>(NewContext(row), [owner](void* c) { (*owner->destroy)(c); });
  setBlockSize(row.block);
}

ZbcBoundCipher::~ZbcBoundCipher() = default;

void ZbcBoundCipher::setKey(const void* key, int length) {
  SetKeyOn(*row_, context(), key, length);
  // Reached only when the library took the key: a refused key throws above, and this step is
  // skipped.
  keyAccepted();
}

void ZbcBoundCipher::setKey(const ZbcBucket& key) { setKey(key.getData(), key.getSize()); }

// No length is passed, so `in` and `out` must each span a full block of the row's algorithm: 8
// bytes for Blowfish, 16 for AES.
void ZbcBoundCipher::encBlock(const void* in, void* out) {
  if ((*row_->ecbEncrypt)(context(), in, out) != 0) {
    Raise(
        *row_, Member(*row_, "encBlock"),
        std::string("Failed to encrypt one block using ") + row_->word + ": " + Reason(context()));
  }
}

void ZbcBoundCipher::decBlock(const void* in, void* out) {
  if ((*row_->ecbDecrypt)(context(), in, out) != 0) {
    Raise(
        *row_, Member(*row_, "decBlock"),
        std::string("Failed to decrypt one block using ") + row_->word + ": " + Reason(context()));
  }
}

// The row passed to the base is the whole difference between these classes; the base constructor
// creates the context and sets type and block size.
ZbcAES::ZbcAES() : ZbcBoundCipher(kAesRow) {}
ZbcSerpent::ZbcSerpent() : ZbcBoundCipher(kSerpentRow) {}
ZbcTwofish::ZbcTwofish() : ZbcBoundCipher(kTwofishRow) {}
Zbc3DES::Zbc3DES() : ZbcBoundCipher(k3DesRow) {}
ZbcGOST::ZbcGOST() : ZbcBoundCipher(kGostRow) {}

ZbcDES::ZbcDES() : ZbcBoundCipher(kDesRow) {}

// Judges the bytes passed in, not a key set earlier, and neither setKey nor keyAccepted is called
// here. Any nonzero answer counts as weak.
bool ZbcDES::isKeyWeak(const void* key, int length) const {
  return Zbcl::des_is_key_weak(context(), key, length) != 0;
}

bool ZbcDES::isKeyWeak(const ZbcBucket& key) const {
  return isKeyWeak(key.getData(), key.getSize());
}
