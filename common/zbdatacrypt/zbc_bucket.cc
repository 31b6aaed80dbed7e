/*
 * Holds a resizable run of bytes whose memory is wiped before it is given up. Small contents sit
 * inside the object; larger ones live in a counted heap block that copies share, and size_ has
 * meaning only while storage_ is null. Mutable access and resizing call detach first, so a shared
 * block is copied before one holder changes it. The count is a plain int, so buckets that share a
 * block must not be used from several threads at once. Loading from a file fills a separate bucket
 * and assigns it at the end, while saving goes through the key-file writer.
 */
#include "shared/zbdatacrypt/zbc_bucket.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "common/zbdatacrypt/zbc_key_file.h"
#include "platform/os/file.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/secure_memory.h"
#include "shared/zbdatacrypt/zbc.h"
#include "shared/zblib/zbbytestream.h"
#include "shared/zblib/zbexception.h"
#include "shared/zblib/zbsp.h"

namespace {

constexpr const char* kModule = "zbc_bucket";
constexpr int kBlockStep = 64;

// The line is a parameter so that the exception carries the place of the failed check and not of
// this helper.
[[noreturn]] void Raise(const char* function, const std::string& message, int line) {
  throw ZbException(function, message, kModule, line, -1);
}

// The size rounded up to the next multiple of 64; "no memory" past 2^31-1.
int CapacityFor(int size) {
  // Size 64 gives 63 / 64 * 64 + 64 = 64, and 65 gives 128. Size 0 still gives 64, as -1 / 64 is
  // 0. The sum is made in 64 bits because rounding up near INT_MAX would overflow an int.
  const int64_t capacity = (static_cast<int64_t>(size) - 1) / kBlockStep * kBlockStep + kBlockStep;
  if (capacity > INT_MAX) Raise("ZbcBucket::Storage::resize", "Not enough memory", __LINE__);
  return static_cast<int>(capacity);
}

unsigned char* NewBytes(int capacity) {
  auto* bytes = new (std::nothrow) unsigned char[static_cast<size_t>(capacity)];
  if (bytes == nullptr) Raise("ZbcBucket::Storage::resize", "Not enough memory", __LINE__);
  return bytes;
}

}  // namespace

struct ZbcBucket::Storage {
  unsigned char* data = nullptr;
  int size = 0;
  int capacity = 0;
  // Starts at one for the bucket that made the block. Copies add one, release takes one away, and
  // the last release frees the block.
  int refs = 1;

  // A block of `size` zero bytes.
  static Storage* Make(int size) {
    const int capacity = CapacityFor(size);
    auto* block = new (std::nothrow) Storage();
    if (block == nullptr) Raise("ZbcBucket::Storage::resize", "Not enough memory", __LINE__);
    block->data = new (std::nothrow) unsigned char[static_cast<size_t>(capacity)];
    if (block->data == nullptr) {
      // No bucket holds the block yet, so it has to be freed here before the throw.
      delete block;
      Raise("ZbcBucket::Storage::resize", "Not enough memory", __LINE__);
    }
    std::memset(block->data, 0, static_cast<size_t>(capacity));
    block->size = size;
    block->capacity = capacity;
    return block;
  }

  // Changes the block for everyone who holds it, so the caller must detach first. Capacity never
  // shrinks.
  void resize(int newSize) {
    if (newSize > capacity) {
      const int newCapacity = CapacityFor(newSize);
      unsigned char* bytes = NewBytes(newCapacity);
      std::memcpy(bytes, data, static_cast<size_t>(size));
      // The old bytes are wiped by hand, since delete[] would return them to the heap as they are.
      zb::os::SecureZero(data, static_cast<size_t>(capacity));
      delete[] data;
      data = bytes;
      capacity = newCapacity;
    }
    if (newSize > size) {
      // Needed even without new memory, because shrinking only lowers size. Going from 100 to 70
      // and back to 100 would otherwise bring the old bytes 70 to 99 back.
      std::memset(data + size, 0, static_cast<size_t>(newSize - size));
    }
    size = newSize;
  }

  // Deletes the object itself, so it must come from Make and must not be touched afterwards.
  void wipeAndFree() {
    zb::os::SecureZero(data, static_cast<size_t>(capacity));
    delete[] data;
    data = nullptr;
    size = 0;
    capacity = 0;
    delete this;
  }
};

ZbcBucket::ZbcBucket(int size) : size_(0), storage_(nullptr) {
  if (size < 0) Raise("ZbcBucket", "Negative size passed as input.", __LINE__);
  std::memset(inline_, 0, sizeof(inline_));
  if (size <= kInlineSize) {
    size_ = size;
  } else {
    storage_ = Storage::Make(size);
  }
}

ZbcBucket::ZbcBucket(const void* data, int size) : ZbcBucket(size) {
  if (size > 0 && data == nullptr) {
    // The delegated constructor has finished, so the throw below runs the destructor too. That is
    // harmless, as release clears storage_ and a second release then does nothing.
    release();
    Raise("ZbcBucket", "NULL data passed as input.", __LINE__);
  }
  if (size > 0) std::memcpy(getData(), data, static_cast<size_t>(size));
}

// A vector too long for an int is passed as size -1, which the sized constructor refuses, instead
// of being cut to a wrong length.
ZbcBucket::ZbcBucket(const std::vector<unsigned char>& bytes)
    : ZbcBucket(bytes.data(),
                bytes.size() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(bytes.size())) {
}

ZbcBucket::ZbcBucket(const ZbcBucket& other) : size_(0), storage_(other.storage_) {
  if (storage_ != nullptr) {
    ++storage_->refs;
    std::memset(inline_, 0, sizeof(inline_));
  } else {
    size_ = other.size_;
    std::memcpy(inline_, other.inline_, sizeof(inline_));
  }
}

ZbcBucket& ZbcBucket::operator=(const ZbcBucket& other) {
  if (this == &other) return *this;
  // Take the other's hold first: `other` may share this bucket's block.
  Storage* shared = other.storage_;
  if (shared != nullptr) ++shared->refs;
  // Drops the old block, which is wiped if this was its last holder. The new hold was counted
  // first, so a block common to both buckets survives.
  release();
  storage_ = shared;
  if (shared == nullptr) {
    size_ = other.size_;
    std::memcpy(inline_, other.inline_, static_cast<size_t>(other.size_));
  }
  return *this;
}

ZbcBucket::~ZbcBucket() {
  zb::os::SecureZero(inline_, sizeof(inline_));
  release();
}

// Gives up this bucket's hold without setting size_. Callers must assign new contents, throw or be
// ending the object's life.
void ZbcBucket::release() {
  if (storage_ == nullptr) return;
  Storage* block = storage_;
  storage_ = nullptr;
  if (--block->refs == 0) block->wipeAndFree();
}

// Gives this bucket a block of its own if others share the present one. The old block needs no
// freeing, because a count above one means another holder remains. The copy is made before the
// count drops, so a failed allocation changes nothing.
void ZbcBucket::detach() {
  if (storage_ == nullptr || storage_->refs <= 1) return;
  Storage* copy = Storage::Make(storage_->size);
  std::memcpy(copy->data, storage_->data, static_cast<size_t>(storage_->size));
  --storage_->refs;
  storage_ = copy;
}

bool ZbcBucket::operator==(const ZbcBucket& other) const {
  const int size = getSize();
  if (size != other.getSize()) return false;
  return size == 0 || std::memcmp(getData(), other.getData(), static_cast<size_t>(size)) == 0;
}

// Goes through the mutable getData, so even a read on a non-const bucket copies a shared block.
unsigned char& ZbcBucket::operator[](int index) {
  if (index < 0 || index >= getSize()) {
    Raise("ZbcBucket::operator[]", "Index is out of bounds.", __LINE__);
  }
  return getData()[index];
}

const unsigned char& ZbcBucket::operator[](int index) const {
  if (index < 0 || index >= getSize()) {
    Raise("ZbcBucket::operator[]", "Index is out of bounds.", __LINE__);
  }
  return getData()[index];
}

ZbcBucket::operator std::vector<unsigned char>() const {
  const unsigned char* bytes = getData();
  return std::vector<unsigned char>(bytes, bytes + getSize());
}

secure_byte_vector ZbcBucket::toSecureVector() const {
  const unsigned char* bytes = getData();
  return secure_byte_vector(bytes, bytes + getSize());
}

// The pointer lasts until the bucket grows, is assigned or ends. It should be fetched again after
// the bucket has been copied: a write through an older pointer would reach the block both now
// share.
unsigned char* ZbcBucket::getData() {
  detach();
  return storage_ != nullptr ? storage_->data : inline_;
}

const unsigned char* ZbcBucket::getData() const {
  return storage_ != nullptr ? storage_->data : inline_;
}

int ZbcBucket::getSize() const { return storage_ != nullptr ? storage_->size : size_; }

int ZbcBucket::blockCapacityForTesting() const {
  return storage_ != nullptr ? storage_->capacity : 0;
}

// New bytes are zero. Contents that have moved to a heap block stay there, even when the size
// falls back to one that would fit inline.
void ZbcBucket::resize(int size) {
  if (size < 0) Raise("ZbcBucket::resize", "Negative size passed as input.", __LINE__);
  detach();
  if (storage_ != nullptr) {
    storage_->resize(size);
  } else if (size <= kInlineSize) {
    if (size > size_) std::memset(inline_ + size_, 0, static_cast<size_t>(size - size_));
    size_ = size;
  } else {
    Storage* block = Storage::Make(size);
    std::memcpy(block->data, inline_, static_cast<size_t>(size_));
    storage_ = block;
  }
}

void ZbcBucket::append(const void* data, int n) {
  if (n < 0) Raise("ZbcBucket::append", "Negative size passed as input.", __LINE__);
  if (n == 0) return;
  if (data == nullptr) Raise("ZbcBucket::append", "NULL data passed as input.", __LINE__);
  const int size = getSize();
  // Written as a subtraction because size + n could itself overflow.
  if (n > INT_MAX - size) Raise("ZbcBucket::append", "Not enough memory", __LINE__);
  // Bytes that lie in this bucket's own store would be freed or moved by the
  // growth below: copy them out first.
  const auto* source = static_cast<const unsigned char*>(data);
  // The mutable getData detaches here, so own and room describe the block that the growth below
  // will really change.
  const unsigned char* own = getData();
  const int room = storage_ != nullptr ? storage_->capacity : kInlineSize;
  // True if the two ranges overlap. The whole capacity is tested, not just the bytes in use, so a
  // source in the unused part is caught as well.
  if (source < own + room && own < source + n) {
    const ZbcBucket copy(source, n);
    // The copy has its own memory, so this second call cannot overlap and goes straight to the
    // growth.
    append(copy.getData(), n);
    return;
  }
  resize(size + n);
  std::memcpy(getData() + size, source, static_cast<size_t>(n));
}

void ZbcBucket::append(const ZbcBucket& other) { append(other.getData(), other.getSize()); }

// Bucket files may hold keys: written as key files are, into a new private
// file that then takes the name, so nothing standing there is written into.
void ZbcBucket::saveBin(const char* path) const {
  zbc_key_file::WritePrivate("ZbcBucket::saveBin", path, *this);
}

void ZbcBucket::loadBin(const char* path) {
  // Only a regular file is read: a FIFO put at the path would hold the open
  // for ever, a device would give no size or no end.
  int raw = -1;
  const int error = zb::os::OpenRegularFile(path != nullptr ? path : "", true, &raw);
  if (error != 0) {
    Raise("ZbcBucket::loadBin",
          std::string("Couldn't open ") + (path != nullptr ? path : "") + ": " +
              std::generic_category().message(error),
          __LINE__);
  }
  const zb::os::ScopedFd fd(raw);
  SPBase holder(new ZbStdioByteStream(fd.get()));
  auto* stream = static_cast<ZbByteStream*>(holder.get());
  // Seeking to the end and asking for the position gives the file's size; the stream is then set
  // back to the start for reading.
  stream->seek(0, 2);
  const int64_t length = stream->tell();
  if (length > INT_MAX) Raise("ZbcBucket::loadBin", "File too large to load.", __LINE__);
  stream->seek(0, 0);
  // Reading into a separate bucket leaves this one as it was if the read fails or comes up short.
  ZbcBucket loaded(static_cast<int>(length));
  const int got = stream->readAll(loaded.getData(), loaded.getSize());
  // A file that shrinks after it was measured ends up here, instead of passing as one with zeros
  // at its end.
  if (got != loaded.getSize()) {
    Raise("ZbcBucket::loadBin",
          std::string("Couldn't read ") + path + ": the file ended before its size.", __LINE__);
  }
  *this = loaded;
}

// The text is built in a secure string because it spells out the bytes. The newline at its end
// does not disturb loadHex, since hex2bin drops trailing space.
void ZbcBucket::saveHex(const char* path) const {
  secure_basic_string<char> text = Zbc::bin2hex_s(*this);
  text.push_back('\n');
  zbc_key_file::WritePrivate("ZbcBucket::saveHex", path, text.data(), text.size());
}

void ZbcBucket::loadHex(const char* path) {
  // Read as bytes into a bucket, so the key text never sits in an unwiped
  // buffer; the text ends at the first zero byte.
  ZbcBucket raw;
  raw.loadBin(path);
  int length = 0;
  const unsigned char* bytes = raw.getData();
  while (length < raw.getSize() && bytes[length] != 0) ++length;
  // Copied because hex2bin expects text with a zero at its end, which the raw bytes need not have.
  secure_basic_string<char> text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  *this = Zbc::hex2bin(text.c_str());
}
