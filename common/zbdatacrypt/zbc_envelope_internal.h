// Helpers shared by the envelope formats.
#pragma once

#include <cstdint>

#include "shared/zbdatacrypt/zbc.h"

namespace zbc_envelope {

// The CRC-32 register of the bytes, from 0xFFFFFFFF with no final complement.
inline uint32_t Crc(const void* data, int length) {
  uint32_t reg = 0xffffffffu;
  Zbc::crc32(data, length, &reg);
  return reg;
}

// The register as stored: most significant byte first.
inline void PutCrc(uint32_t crc, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
}

inline uint32_t GetCrc(const unsigned char* in) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | in[3];
}

}  // namespace zbc_envelope
