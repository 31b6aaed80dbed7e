// CRC updates against their peers, on 4 KiB and 1 MiB.
//
// Crc32_* compare zb_crc32 with zlib's crc32_z and our own table path (goal:
// zb_crc32 >= zlib).
// Crc32c_* compare zb_crc32c with a plain loop of the crc32 instruction, one
// 8-byte word after the other (goal: >= 0.8x of the loop), and the table path.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/hxutils/hx_crc_internal.h"
#include "shared/zblib/zbbyteorder.h"

namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(1 << 20);
    std::mt19937 random(1);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
  }();
  return data;
}

template <typename Fn>
void Run(benchmark::State& state, Fn fn) {
  const auto& data = Data();
  const size_t length = static_cast<size_t>(state.range(0));
  uint32_t crc = 0xFFFFFFFFu;
  for (auto _ : state) {
    crc = fn(crc, data.data(), length);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}

void Crc32_Zb(benchmark::State& state) {
  Run(state, [](uint32_t crc, const uint8_t* p, size_t n) {
    zb_crc32(p, static_cast<uint32_t>(n), &crc);
    return crc;
  });
}

void Crc32_Zlib(benchmark::State& state) {
  Run(state,
      [](uint32_t, const uint8_t* p, size_t n) { return static_cast<uint32_t>(crc32_z(0, p, n)); });
}

void Crc32_ZbTable(benchmark::State& state) { Run(state, hx::crc::crc32Table); }

void Crc32c_Zb(benchmark::State& state) {
  Run(state, [](uint32_t crc, const uint8_t* p, size_t n) {
    zb_crc32c(p, static_cast<uint32_t>(n), &crc);
    return crc;
  });
}

__attribute__((target("sse4.2"))) uint32_t InstructionLoop(uint32_t crc, const uint8_t* p,
                                                           size_t n) {
  uint64_t c = crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t word;
    __builtin_memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
  }
  for (; n > 0; --n) c = _mm_crc32_u8(static_cast<uint32_t>(c), *p++);
  return static_cast<uint32_t>(c);
}

void Crc32c_InstructionLoop(benchmark::State& state) {
  if (!hx::crc::cpuHasSse42()) {
    state.SkipWithError("no SSE4.2");
    return;
  }
  Run(state, InstructionLoop);
}

void Crc32c_ZbTable(benchmark::State& state) { Run(state, hx::crc::crc32cTable); }

}  // namespace

BENCHMARK(Crc32_Zb)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Crc32_Zlib)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Crc32_ZbTable)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Crc32c_Zb)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Crc32c_InstructionLoop)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Crc32c_ZbTable)->Arg(4096)->Arg(1 << 20);

BENCHMARK_MAIN();
