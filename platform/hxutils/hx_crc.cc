#include <cpuid.h>
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

#include "platform/hxutils/hx_crc_internal.h"

static_assert(std::endian::native == std::endian::little,
              "the word loads below read little-endian");

namespace hx::crc {
namespace {

constexpr uint32_t kPoly32 = 0xEDB88320u;   // CRC-32 (zlib), reflected
constexpr uint32_t kPoly32c = 0x82F63B78u;  // CRC-32C (Castagnoli), reflected

// Slicing tables: row k holds the CRC of a byte followed by k zero bytes.
using SliceTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr SliceTables makeSliceTables(uint32_t poly) {
  SliceTables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[0][b] = c;
  }
  for (size_t k = 1; k < t.size(); ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}

alignas(64) constexpr SliceTables kSlice32 = makeSliceTables(kPoly32);
alignas(64) constexpr SliceTables kSlice32c = makeSliceTables(kPoly32c);

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

uint32_t slice16(const SliceTables& t, uint32_t crc, const uint8_t* p, size_t n) {
  while (n >= 16) {
    const uint32_t a = load32(p) ^ crc;
    const uint32_t b = load32(p + 4);
    const uint32_t c = load32(p + 8);
    const uint32_t d = load32(p + 12);
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

// --- Shifting a register over zero bytes (for joining interleaved streams) ---
// A register holds a polynomial bit-reflected: bit 31 is x^0. The raw update
// is linear, so crc(A B) = shift(crc(A), |B|) ^ crc_from_0(B), where shift
// multiplies by x^(8 |B|) modulo the polynomial.

constexpr uint32_t timesX(uint32_t v, uint32_t poly) { return (v & 1) ? (v >> 1) ^ poly : v >> 1; }

constexpr uint32_t multModP(uint32_t a, uint32_t b, uint32_t poly) {
  uint32_t product = 0;
  for (int i = 31; i >= 0; --i, b = timesX(b, poly)) {
    if (a & (1u << i)) product ^= b;
  }
  return product;
}

constexpr uint32_t xPowModP(uint64_t n, uint32_t poly) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t base = 1u << 30;    // x^1
  for (; n != 0; n >>= 1, base = multModP(base, base, poly)) {
    if (n & 1) result = multModP(result, base, poly);
  }
  return result;
}

// shift(crc) over a fixed number of bytes, as four byte look-ups.
using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ShiftTables makeShiftTables(size_t bytes, uint32_t poly) {
  ShiftTables t{};
  const uint32_t factor = xPowModP(8 * static_cast<uint64_t>(bytes), poly);
  for (uint32_t k = 0; k < 4; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = multModP(factor, b << (8 * k), poly);
  }
  return t;
}

inline uint32_t shift(const ShiftTables& t, uint32_t crc) {
  return t[0][crc & 0xFF] ^ t[1][(crc >> 8) & 0xFF] ^ t[2][(crc >> 16) & 0xFF] ^ t[3][crc >> 24];
}

// Three streams of these lengths run side by side in the crc32 instruction.
constexpr size_t kLongStream = 8192;
constexpr size_t kShortStream = 256;
alignas(64) constexpr ShiftTables kShiftLong = makeShiftTables(kLongStream, kPoly32c);
alignas(64) constexpr ShiftTables kShiftShort = makeShiftTables(kShortStream, kPoly32c);

struct CpuFeatures {
  bool clmul = false;
  bool sse42 = false;
};

CpuFeatures detectCpu() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  CpuFeatures features;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  features.clmul = (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
  features.sse42 = (ecx & bit_SSE4_2) != 0;
  return features;
}

// Probed on the first checksum, not when the library loads: under a
// hypervisor cpuid traps and costs every process start a few microseconds.
const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = detectCpu();
  return features;
}

__attribute__((target("sse4.2"), always_inline)) inline uint64_t threeStreams(
    uint64_t crc, const uint8_t* p, size_t length, const ShiftTables& join) {
  uint64_t crc1 = 0;
  uint64_t crc2 = 0;
  const uint8_t* const end = p + length;
  do {
    crc = _mm_crc32_u64(crc, load64(p));
    crc1 = _mm_crc32_u64(crc1, load64(p + length));
    crc2 = _mm_crc32_u64(crc2, load64(p + 2 * length));
    p += 8;
  } while (p < end);
  crc = shift(join, static_cast<uint32_t>(crc)) ^ crc1;
  return shift(join, static_cast<uint32_t>(crc)) ^ crc2;
}

#define HX_CLMUL_TARGET __attribute__((target("pclmul,sse4.1"), always_inline)) inline

HX_CLMUL_TARGET __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// lane × (x^a, x^b) folded onto the next 128 bits.
HX_CLMUL_TARGET __m128i fold(__m128i lane, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)),
      next);
}

#undef HX_CLMUL_TARGET

}  // namespace

uint32_t crc32Table(uint32_t crc, const uint8_t* data, size_t length) {
  return slice16(kSlice32, crc, data, length);
}

uint32_t crc32cTable(uint32_t crc, const uint8_t* data, size_t length) {
  return slice16(kSlice32c, crc, data, length);
}

bool cpuHasClmul() { return cpuFeatures().clmul; }
bool cpuHasSse42() { return cpuFeatures().sse42; }

// Folds 64 bytes at a time into four 128-bit lanes by carry-less multiplies,
// then folds the lanes into one, and reduces it to 32 bits (Barrett). The
// constants are powers of x modulo the reflected polynomial.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32Clmul(uint32_t crc, const uint8_t* data,
                                                             size_t length) {
  if (length < 64) return slice16(kSlice32, crc, data, length);
  const uint8_t* p = data;
  size_t n = length & ~size_t{15};
  const size_t rest = length - n;

  const __m128i fold4 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
  const __m128i fold1 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
  const __m128i fold32 = _mm_set_epi64x(0, 0x0163cd6124);
  const __m128i barrett = _mm_set_epi64x(0x01f7011641, 0x01db710641);
  const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);

  __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(p + 16);
  __m128i x3 = load(p + 32);
  __m128i x4 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x1 = fold(x1, fold4, load(p));
    x2 = fold(x2, fold4, load(p + 16));
    x3 = fold(x3, fold4, load(p + 32));
    x4 = fold(x4, fold4, load(p + 48));
    p += 64;
    n -= 64;
  }
  x1 = fold(x1, fold1, x2);
  x1 = fold(x1, fold1, x3);
  x1 = fold(x1, fold1, x4);
  for (; n >= 16; n -= 16, p += 16) x1 = fold(x1, fold1, load(p));

  // 128 bits to 64, then to 32 + 32 for the reduction.
  __m128i t = _mm_clmulepi64_si128(x1, fold1, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
  t = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), fold32, 0x00), t);

  t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  x1 = _mm_xor_si128(x1, t);
  crc = static_cast<uint32_t>(_mm_extract_epi32(x1, 1));

  return slice16(kSlice32, crc, p, rest);
}

__attribute__((target("sse4.2"))) uint32_t crc32cHw(uint32_t crc32, const uint8_t* data,
                                                    size_t length) {
  const uint8_t* p = data;
  size_t n = length;
  uint64_t crc = crc32;
  while (n > 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0) {
    crc = _mm_crc32_u8(static_cast<uint32_t>(crc), *p++);
    --n;
  }
  for (; n >= 3 * kLongStream; n -= 3 * kLongStream, p += 3 * kLongStream) {
    crc = threeStreams(crc, p, kLongStream, kShiftLong);
  }
  for (; n >= 3 * kShortStream; n -= 3 * kShortStream, p += 3 * kShortStream) {
    crc = threeStreams(crc, p, kShortStream, kShiftShort);
  }
  for (; n >= 8; n -= 8, p += 8) crc = _mm_crc32_u64(crc, load64(p));
  for (; n > 0; --n) crc = _mm_crc32_u8(static_cast<uint32_t>(crc), *p++);
  return static_cast<uint32_t>(crc);
}

uint32_t crc32(uint32_t crc, const uint8_t* data, size_t length) {
  return cpuFeatures().clmul ? crc32Clmul(crc, data, length) : crc32Table(crc, data, length);
}

uint32_t crc32c(uint32_t crc, const uint8_t* data, size_t length) {
  return cpuFeatures().sse42 ? crc32cHw(crc, data, length) : crc32cTable(crc, data, length);
}

}  // namespace hx::crc
