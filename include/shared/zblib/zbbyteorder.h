// Fixed-width unsigned values with byte-order conversion, and CRC updates.
//
// ZBWord (16 bits), ZBTriByte (24 bits), ZBDoubleWord (32 bits) and
// ZBQuadWord (64 bits) hold one unsigned integer and read or write it as
// exactly N bytes in either byte order, for host programs that read and write
// binary formats. Byte 0 is the least significant (`lsb`); the accessor names
// count up to `msb`. The to* forms do nothing with a null pointer; so do the
// from* forms, which then leave the value as it was.
//
// zb_crc32 (the polynomial of zlib and IEEE 802.3) and zb_crc32c (Castagnoli)
// update a caller-owned register over a buffer. They neither preset nor
// finish it: start it at 0xFFFFFFFF and XOR the result with 0xFFFFFFFF for the
// standard check values; a message may be fed in pieces. They use the CPU's
// carry-less multiply (CRC-32) and crc32 instruction (CRC-32C) when it has
// them. All of this is plain values and pure functions: thread-safe.
#pragma once

#include <cstdint>

namespace zbbyteorder_detail {

template <typename T, int N>
constexpr T readBig(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (int i = 0; i < N; ++i) value = (value << 8) | p[i];
  return static_cast<T>(value);
}

template <typename T, int N>
constexpr T readLittle(const void* bytes) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (int i = N - 1; i >= 0; --i) value = (value << 8) | p[i];
  return static_cast<T>(value);
}

template <int N>
constexpr void writeBig(uint64_t value, void* bytes) {
  if (bytes == nullptr) return;
  auto* p = static_cast<uint8_t*>(bytes);
  for (int i = N - 1; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

template <int N>
constexpr void writeLittle(uint64_t value, void* bytes) {
  if (bytes == nullptr) return;
  auto* p = static_cast<uint8_t*>(bytes);
  for (int i = 0; i < N; ++i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

constexpr uint8_t byteOf(uint64_t value, int index) {
  return static_cast<uint8_t>(value >> (8 * index));
}

}  // namespace zbbyteorder_detail

class ZBWord {
 public:
  ZBWord(uint16_t value = 0) : value_(value) {}
  ZBWord(const void* bytes, bool bigEndian) {
    bigEndian ? fromBigEndian(bytes) : fromLittleEndian(bytes);
  }
  ZBWord& operator=(uint16_t value) {
    value_ = value;
    return *this;
  }

  void fromBigEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readBig<uint16_t, 2>(bytes);
  }
  void fromLittleEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readLittle<uint16_t, 2>(bytes);
  }
  void toBigEndian(void* bytes) const { zbbyteorder_detail::writeBig<2>(value_, bytes); }
  void toLittleEndian(void* bytes) const { zbbyteorder_detail::writeLittle<2>(value_, bytes); }

  uint8_t lsb() const { return zbbyteorder_detail::byteOf(value_, 0); }
  uint8_t msb() const { return zbbyteorder_detail::byteOf(value_, 1); }
  uint16_t value() const { return value_; }

 private:
  uint16_t value_ = 0;
};

class ZBTriByte {
 public:
  static constexpr uint32_t kMask = 0xFFFFFF;

  ZBTriByte(uint32_t value = 0) : value_(value & kMask) {}
  ZBTriByte(const void* bytes, bool bigEndian) {
    bigEndian ? fromBigEndian(bytes) : fromLittleEndian(bytes);
  }
  ZBTriByte& operator=(uint32_t value) {
    value_ = value & kMask;
    return *this;
  }

  void fromBigEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readBig<uint32_t, 3>(bytes);
  }
  void fromLittleEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readLittle<uint32_t, 3>(bytes);
  }
  void toBigEndian(void* bytes) const { zbbyteorder_detail::writeBig<3>(value_, bytes); }
  void toLittleEndian(void* bytes) const { zbbyteorder_detail::writeLittle<3>(value_, bytes); }

  uint8_t lsb() const { return zbbyteorder_detail::byteOf(value_, 0); }
  uint8_t nmsb() const { return zbbyteorder_detail::byteOf(value_, 1); }
  uint8_t msb() const { return zbbyteorder_detail::byteOf(value_, 2); }
  uint32_t value() const { return value_; }

 private:
  uint32_t value_ = 0;
};

class ZBDoubleWord {
 public:
  ZBDoubleWord(uint32_t value = 0) : value_(value) {}
  ZBDoubleWord(const void* bytes, bool bigEndian) {
    bigEndian ? fromBigEndian(bytes) : fromLittleEndian(bytes);
  }
  ZBDoubleWord& operator=(uint32_t value) {
    value_ = value;
    return *this;
  }

  void fromBigEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readBig<uint32_t, 4>(bytes);
  }
  void fromLittleEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readLittle<uint32_t, 4>(bytes);
  }
  void toBigEndian(void* bytes) const { zbbyteorder_detail::writeBig<4>(value_, bytes); }
  void toLittleEndian(void* bytes) const { zbbyteorder_detail::writeLittle<4>(value_, bytes); }

  uint8_t lsb() const { return zbbyteorder_detail::byteOf(value_, 0); }
  uint8_t nlsb() const { return zbbyteorder_detail::byteOf(value_, 1); }
  uint8_t nmsb() const { return zbbyteorder_detail::byteOf(value_, 2); }
  uint8_t msb() const { return zbbyteorder_detail::byteOf(value_, 3); }
  uint32_t value() const { return value_; }

 private:
  uint32_t value_ = 0;
};

class ZBQuadWord {
 public:
  ZBQuadWord(uint64_t value = 0) : value_(value) {}
  // high × 2^32 + low.
  ZBQuadWord(uint32_t high, uint32_t low) : value_((static_cast<uint64_t>(high) << 32) | low) {}
  ZBQuadWord(const void* bytes, bool bigEndian) {
    bigEndian ? fromBigEndian(bytes) : fromLittleEndian(bytes);
  }
  ZBQuadWord& operator=(uint64_t value) {
    value_ = value;
    return *this;
  }

  void fromBigEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readBig<uint64_t, 8>(bytes);
  }
  void fromLittleEndian(const void* bytes) {
    if (bytes != nullptr) value_ = zbbyteorder_detail::readLittle<uint64_t, 8>(bytes);
  }
  void toBigEndian(void* bytes) const { zbbyteorder_detail::writeBig<8>(value_, bytes); }
  void toLittleEndian(void* bytes) const { zbbyteorder_detail::writeLittle<8>(value_, bytes); }

  uint8_t lsb() const { return zbbyteorder_detail::byteOf(value_, 0); }
  uint8_t nlsb() const { return zbbyteorder_detail::byteOf(value_, 1); }
  uint8_t nnlsb() const { return zbbyteorder_detail::byteOf(value_, 2); }
  uint8_t nnnlsb() const { return zbbyteorder_detail::byteOf(value_, 3); }
  uint8_t nnnmsb() const { return zbbyteorder_detail::byteOf(value_, 4); }
  uint8_t nnmsb() const { return zbbyteorder_detail::byteOf(value_, 5); }
  uint8_t nmsb() const { return zbbyteorder_detail::byteOf(value_, 6); }
  uint8_t msb() const { return zbbyteorder_detail::byteOf(value_, 7); }
  uint64_t value() const { return value_; }
  uint32_t valueHigh() const { return static_cast<uint32_t>(value_ >> 32); }
  uint32_t valueLow() const { return static_cast<uint32_t>(value_); }

  // a ÷ b in double precision, also for operands above 2^63 − 1 (each is
  // split as q × (2^63 − 1) + r first); −1.0 when b is 0.
  static double divide(uint64_t a, uint64_t b) {
    constexpr uint64_t kMax = 0x7FFFFFFFFFFFFFFFull;
    if (b == 0) return -1.0;
    if (a <= kMax && b <= kMax) return static_cast<double>(a) / static_cast<double>(b);
    const double m = static_cast<double>(kMax);
    auto scaled = [&](uint64_t x) {
      const uint64_t q = x > kMax ? x / kMax : 0;
      const uint64_t r = x > kMax ? x % kMax : x;
      return static_cast<double>(q) + static_cast<double>(r) / m;
    };
    return scaled(a) / scaled(b);
  }

 private:
  uint64_t value_ = 0;
};

// register = CRC update of `length` bytes at `data`; a length of 0 (or a null
// pointer) leaves the register as it is.
void zb_crc32(const void* data, uint32_t length, uint32_t* crc);
void zb_crc32c(const void* data, uint32_t length, uint32_t* crc);
