// CHxCRC32: the standard CRC-32 (IEEE 802.3, reflected polynomial
// 0xEDB88320), exactly the value zlib's crc32 computes.
//
// Feed bytes with Update in as many pieces as wanted; Get returns the CRC of
// everything fed so far. One object per thread; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

class CHxCRC32 {
 public:
  CHxCRC32() = default;
  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  uint32_t Get() const { return crc_; }
  void Reset() { crc_ = 0; }

  // The CRC of one buffer.
  static uint32_t Compute(const void* data, size_t size);
  static uint32_t Compute(std::string_view bytes) { return Compute(bytes.data(), bytes.size()); }

 private:
  uint32_t crc_ = 0;
};
