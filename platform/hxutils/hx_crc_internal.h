// The one CRC engine of the libraries: CRC-32 (zlib, IEEE 802.3) and CRC-32C
// (Castagnoli), behind CHxCRC32, zb_crc32 and zb_crc32c.
//
// Every function takes and returns the raw register (no preset, no final
// XOR). crc32 and crc32c pick the fastest path this CPU runs (probed on the
// first call); the separate paths are here for tests and benchmarks, and the
// *Clmul and *Hw paths may be called only when the CPU has the instructions
// they need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hx::crc {

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length);
uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t length);

// Slicing-by-16 table paths: any CPU.
uint32_t crc32Table(uint32_t crc, const uint8_t* data, size_t length);
uint32_t crc32cTable(uint32_t crc, const uint8_t* data, size_t length);

// CRC-32 by carry-less multiply folding (PCLMULQDQ and SSE4.1).
bool cpuHasClmul();
uint32_t crc32Clmul(uint32_t crc, const uint8_t* data, size_t length);

// CRC-32C by the SSE4.2 crc32 instruction, three streams interleaved.
bool cpuHasSse42();
uint32_t crc32cHw(uint32_t crc, const uint8_t* data, size_t length);

}  // namespace hx::crc
