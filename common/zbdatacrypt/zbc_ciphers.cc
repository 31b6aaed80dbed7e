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

// Owns a context until released: a failure after it was made frees it.
class PendingContext {
 public:
  explicit PendingContext(const ZbcCipherRow& row) : row_(row), context_(NewContext(row)) {}
  ~PendingContext() {
    if (context_ != nullptr) (*row_.destroy)(context_);
  }
  PendingContext(const PendingContext&) = delete;
  PendingContext& operator=(const PendingContext&) = delete;
  void* get() const { return context_; }
  void* release() {
    void* context = context_;
    context_ = nullptr;
    return context;
  }

 private:
  const ZbcCipherRow& row_;
  void* context_;
};

void SetKeyOn(const ZbcCipherRow& row, void* context, const void* key, int length) {
  if ((*row.setKey)(context, key, length) != 0) {
    Raise(row, Member(row, "setKey"),
          std::string("Failed to set ") + row.word + " key: " + Reason(context));
  }
}

// A context for a copy of a cipher holding `key` (empty: no key set).
void* CopyContext(const ZbcCipherRow& row, const ZbcBucket& key) {
  PendingContext pending(row);
  if (key.getSize() > 0) SetKeyOn(row, pending.get(), key.getData(), key.getSize());
  return pending.release();
}

}  // namespace

ZbcBoundCipher::ZbcBoundCipher(const ZbcCipherRow& row) : row_(&row), context_(nullptr) {
  setCipherType(row.type);
  PendingContext pending(row);
  setBlockSize(row.block);
  context_ = pending.release();
}

ZbcBoundCipher::ZbcBoundCipher(const ZbcBoundCipher& other)
    : ZbcBlockCipher(other),
      row_(other.row_),
      context_(CopyContext(*other.row_, other.key_)),
      key_(other.key_) {}

ZbcBoundCipher& ZbcBoundCipher::operator=(const ZbcBoundCipher& other) {
  if (this == &other) return *this;
  // The new context is made (and keyed) before anything of this one changes.
  void* context = CopyContext(*other.row_, other.key_);
  (*row_->destroy)(context_);
  ZbcBlockCipher::operator=(other);
  row_ = other.row_;
  context_ = context;
  key_ = other.key_;
  return *this;
}

ZbcBoundCipher::~ZbcBoundCipher() {
  if (context_ != nullptr) (*row_->destroy)(context_);
}

void ZbcBoundCipher::setKey(const void* key, int length) {
  SetKeyOn(*row_, context_, key, length);
  key_ = ZbcBucket(key, length);
  keyAccepted();
}

void ZbcBoundCipher::setKey(const ZbcBucket& key) { setKey(key.getData(), key.getSize()); }

void ZbcBoundCipher::encBlock(const void* in, void* out) {
  if ((*row_->ecbEncrypt)(context_, in, out) != 0) {
    Raise(*row_, Member(*row_, "encBlock"),
          std::string("Failed to encrypt one block using ") + row_->word + ": " + Reason(context_));
  }
}

void ZbcBoundCipher::decBlock(const void* in, void* out) {
  if ((*row_->ecbDecrypt)(context_, in, out) != 0) {
    Raise(*row_, Member(*row_, "decBlock"),
          std::string("Failed to decrypt one block using ") + row_->word + ": " + Reason(context_));
  }
}

void ZbcBoundCipher::encChain(const unsigned char* in, unsigned char* out, int length,
                              unsigned char* chain) {
  if ((*row_->cbcEncrypt)(context_, in, length, out, chain) != 0) {
    Raise(*row_, Member(*row_, "encCBC"),
          std::string("Failed to perform CBC encryption using ") + row_->word + ": " +
              Reason(context_));
  }
}

void ZbcBoundCipher::decChain(const unsigned char* in, unsigned char* out, int length,
                              unsigned char* chain) {
  if ((*row_->cbcDecrypt)(context_, in, length, out, chain) != 0) {
    Raise(*row_, Member(*row_, "decCBC"),
          std::string("Failed to perform CBC decryption using ") + row_->word + ": " +
              Reason(context_));
  }
}

ZbcAES::ZbcAES() : ZbcBoundCipher(kAesRow) {}
ZbcSerpent::ZbcSerpent() : ZbcBoundCipher(kSerpentRow) {}
ZbcTwofish::ZbcTwofish() : ZbcBoundCipher(kTwofishRow) {}
Zbc3DES::Zbc3DES() : ZbcBoundCipher(k3DesRow) {}
ZbcGOST::ZbcGOST() : ZbcBoundCipher(kGostRow) {}

ZbcDES::ZbcDES() : ZbcBoundCipher(kDesRow) {}

bool ZbcDES::isKeyWeak(const void* key, int length) const {
  return Zbcl::des_is_key_weak(context(), key, length) != 0;
}

bool ZbcDES::isKeyWeak(const ZbcBucket& key) const {
  return isKeyWeak(key.getData(), key.getSize());
}
