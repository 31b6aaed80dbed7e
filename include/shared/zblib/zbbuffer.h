// ZbBuffer: an owning heap byte buffer that knows its size.
//
// The storage is whole 8-byte units (a size of 9 takes 16 bytes), so the
// data is aligned for any scalar; only getSize() bytes are meaningful, and
// new or grown bytes are not cleared. A size of 0 holds no storage (null
// data). Copies are deep; a moved-from buffer is empty.
//
// A negative size throws ZbException ("Allocation size can't be negative")
// and leaves the buffer as it was; running out of memory throws
// std::bad_alloc, also leaving it as it was. Not thread-safe.
#pragma once

#include <cstdint>

class ZbBuffer {
 public:
  explicit ZbBuffer(int size = 0);
  // A copy of `size` bytes at `data` (zeros when `data` is null).
  ZbBuffer(const void* data, int size);
  ZbBuffer(const ZbBuffer& other);
  ZbBuffer(ZbBuffer&& other) noexcept;
  ZbBuffer& operator=(const ZbBuffer& other);
  ZbBuffer& operator=(ZbBuffer&& other) noexcept;
  ~ZbBuffer();

  // New storage of `size` bytes holding the first min(old, new) bytes; 0
  // releases the storage. Always moves the bytes, also to the same size.
  void resize(int size);
  int getSize() const { return size_; }

  operator char*() { return reinterpret_cast<char*>(data_); }
  operator void*() { return data_; }
  operator const char*() const { return reinterpret_cast<const char*>(data_); }
  operator const void*() const { return data_; }

 private:
  // Storage for `size` bytes; null for 0. Throws as described above.
  static uint64_t* alloc(int size, const char* funcName);

  uint64_t* data_;
  int32_t size_;
};
