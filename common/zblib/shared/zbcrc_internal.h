// The separate paths behind zb_crc32 and zb_crc32c, for tests and benchmarks.
//
// Each takes and returns the raw register (no preset, no final XOR), as the
// public functions do. The *Clmul and *Hw paths may be called only when the
// CPU has the instructions they need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zb::crc {

// Slicing-by-16 table paths: any CPU.
uint32_t crc32Table(uint32_t crc, const uint8_t* data, size_t length);
uint32_t crc32cTable(uint32_t crc, const uint8_t* data, size_t length);

// CRC-32 by carry-less multiply folding (PCLMULQDQ and SSE4.1).
bool cpuHasClmul();
uint32_t crc32Clmul(uint32_t crc, const uint8_t* data, size_t length);

// CRC-32C by the SSE4.2 crc32 instruction, three streams interleaved.
bool cpuHasSse42();
uint32_t crc32cHw(uint32_t crc, const uint8_t* data, size_t length);

}  // namespace zb::crc
