// Digests and random bytes through the crypto layer against OpenSSL called
// directly, in one run.
//
// Sha*_Zbc hash 16 KiB through ZbcSHA256/ZbcSHA512 (reset, addData, finish),
// Sha*_OpenSsl the same with one reused EVP_MD_CTX (goal: >= 0.9x the
// direct throughput). GetRand_Zbc draws 32 bytes from Zbc::getRand, whose one
// process-wide generator serialises its callers; RandBytes_OpenSsl draws
// from RAND_bytes, whose generators are per thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <vector>

#include "shared/zbdatacrypt/zbc.h"
#include "shared/zbdatacrypt/zbc_hash.h"

namespace {

constexpr int kBulk = 16 * 1024;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data(kBulk, 0x5a);
  return data;
}

template <class Hasher>
void RunZbc(benchmark::State& state) {
  Hasher hasher;
  unsigned char digest[64];
  for (auto _ : state) {
    hasher.reset();
    hasher.addData(Data().data(), kBulk);
    hasher.finish(digest, sizeof(digest));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

void RunOpenSsl(benchmark::State& state, const EVP_MD* md) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[64];
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, Data().data(), kBulk);
    EVP_DigestFinal_ex(ctx, digest, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBulk);
}

void Sha256_Zbc(benchmark::State& state) { RunZbc<ZbcSHA256>(state); }
void Sha256_OpenSsl(benchmark::State& state) { RunOpenSsl(state, EVP_sha256()); }
void Sha512_Zbc(benchmark::State& state) { RunZbc<ZbcSHA512>(state); }
void Sha512_OpenSsl(benchmark::State& state) { RunOpenSsl(state, EVP_sha512()); }

void GetRand_Zbc(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    Zbc::getRand(out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
}

void RandBytes_OpenSsl(benchmark::State& state) {
  unsigned char out[32];
  for (auto _ : state) {
    RAND_bytes(out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(Sha256_Zbc);
BENCHMARK(Sha256_OpenSsl);
BENCHMARK(Sha512_Zbc);
BENCHMARK(Sha512_OpenSsl);
BENCHMARK(GetRand_Zbc)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK(RandBytes_OpenSsl)->UseRealTime()->Threads(1)->Threads(8);
BENCHMARK_MAIN();
