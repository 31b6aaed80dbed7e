/*
 * Keeps a byte buffer of a given size in storage made of 64-bit words, so the data is aligned for
 * them. Each object owns its storage: copying duplicates the bytes and moving leaves the source
 * empty. New storage comes from alloc, where a negative size throws and size 0 gives null.
 */
#include "shared/zblib/zbbuffer.h"

#include <cstring>
#include <utility>

#include "shared/zblib/zbexception.h"

uint64_t* ZbBuffer::alloc(int size, const char* funcName) {
  if (size < 0) {
    throw ZbException(funcName, "Allocation size can't be negative", zbSourceBaseName(__FILE__),
                      __LINE__, -1);
  }
  if (size == 0) return nullptr;
  // Rounds up to whole words: 8 bytes take 1 word, 9 take 2.
  return new uint64_t[(static_cast<size_t>(size) - 1) / 8 + 1];
}

ZbBuffer::ZbBuffer(int size) : data_(alloc(size, "ZbBuffer::alloc")), size_(size) {}

ZbBuffer::ZbBuffer(const void* data, int size)
    : data_(alloc(size, "ZbBuffer::alloc")), size_(size) {
  if (size_ == 0) return;
  if (data != nullptr) {
    memcpy(data_, data, static_cast<size_t>(size_));
  } else {
    memset(data_, 0, static_cast<size_t>(size_));
  }
}

ZbBuffer::ZbBuffer(const ZbBuffer& other) : ZbBuffer(other.data_, other.size_) {}

ZbBuffer::ZbBuffer(ZbBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ZbBuffer& ZbBuffer::operator=(const ZbBuffer& other) {
  if (this == &other) return *this;
  // Allocating before the delete keeps the old contents if alloc throws.
  uint64_t* copy = alloc(other.size_, "ZbBuffer::alloc");
  if (other.size_ > 0) memcpy(copy, other.data_, static_cast<size_t>(other.size_));
  delete[] data_;
  data_ = copy;
  size_ = other.size_;
  return *this;
}

ZbBuffer& ZbBuffer::operator=(ZbBuffer&& other) noexcept {
  if (this == &other) return *this;
  delete[] data_;
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

ZbBuffer::~ZbBuffer() { delete[] data_; }

// Added bytes aren't set: growing from 10 to 16 copies 10 and leaves 6 indeterminate.
void ZbBuffer::resize(int size) {
  uint64_t* storage = alloc(size, "ZbBuffer::resize");
  const int kept = size < size_ ? size : size_;
  if (kept > 0) memcpy(storage, data_, static_cast<size_t>(kept));
  delete[] data_;
  data_ = storage;
  size_ = size;
}
