// Block ciphers through the Zbc classes against the primitives called
// directly: bulk CBC encryption of 16 KB (AES-256 against OpenSSL's EVP,
// Blowfish against Crypto++; goal: at least 0.9x the direct throughput) and
// the cost of one block.
#include <benchmark/benchmark.h>
#include <cryptopp/blowfish.h>
#include <cryptopp/modes.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "shared/zbdatacrypt/zbc_ciphers.h"

namespace {

// A whole number of blocks for both ciphers, 1024 of AES's 16 bytes or 2048 of Blowfish's 8, so
// CBC needs no padding and the output buffers can be exactly this size.
constexpr int kBulk = 16 * 1024;

// Filled once, on the first call, from a generator with a fixed seed, so both sides of a
// comparison encrypt the same bytes in every run.
const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kBulk);
    std::mt19937 random(1);
    for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
    return bytes;
  }();
  return data;
}

// AES takes all 32 bytes; the Blowfish benchmarks use only the first 16, and likewise the first 8
// of kIv.
const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Call it after the timing loop, when the iteration count is final: 1000 iterations of 16384 bytes
// report 16,384,000.
void Bytes(benchmark::State& state, int64_t perIteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * perIteration);
}

// --- 16 KB CBC ----------------------------------------------------------------

void Aes256Cbc_Zbc(benchmark::State& state) {
  ZbcAES aes;
  aes.setKey(kKey, 32);
  aes.setIV(kIv, 16);
  std::vector<uint8_t> out(kBulk);
  for (auto _ : state) {
    aes.encCBC(Data().data(), out.data(), kBulk);
    benchmark::DoNotOptimize(out.data());
  }
  Bytes(state, kBulk);
}

void Aes256Cbc_OpenSsl(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key schedule is built once, outside the timing. The call in the loop passes null for
  // cipher and key, which keeps both and replaces only the IV.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, kKey, kIv);
  // Without padding, the update alone yields all 16384 bytes, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(kBulk);
  uint8_t iv[16];
  std::copy(kIv, kIv + 16, iv);
  for (auto _ : state) {
    // A chain that continues from the last block, as the class's IV does.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    int written = 0;
    EVP_EncryptUpdate(ctx, out.data(), &written, Data().data(), kBulk);
    // In CBC the last ciphertext block, here bytes 16368 to 16383, is the IV that continues the
    // chain.
    std::copy(out.end() - 16, out.end(), iv);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  Bytes(state, kBulk);
}

void BlowfishCbc_Zbc(benchmark::State& state) {
  ZbcBlowfish blowfish;
  blowfish.setKey(kKey, 16);
  blowfish.setIV(kIv, 8);
  std::vector<uint8_t> out(kBulk);
  for (auto _ : state) {
    blowfish.encCBC(Data().data(), out.data(), kBulk);
    benchmark::DoNotOptimize(out.data());
  }
  Bytes(state, kBulk);
}

// Same key, IV and data as BlowfishCbc_Zbc, so the two differ only in the method called.
void BlowfishCbc61_Zbc(benchmark::State& state) {
  ZbcBlowfish blowfish;
  blowfish.setKey(kKey, 16);
  blowfish.setIV(kIv, 8);
  std::vector<uint8_t> out(kBulk);
  for (auto _ : state) {
    blowfish.encCBC61(Data().data(), out.data(), kBulk);
    benchmark::DoNotOptimize(out.data());
  }
  Bytes(state, kBulk);
}

void BlowfishCbc_Cryptopp(benchmark::State& state) {
  CryptoPP::CBC_Mode<CryptoPP::Blowfish>::Encryption cbc(kKey, 16, kIv);
  std::vector<uint8_t> out(kBulk);
  uint8_t iv[8];
  std::copy(kIv, kIv + 8, iv);
  for (auto _ : state) {
    // Restarts the chain from the saved block without setting the key again.
    cbc.Resynchronize(iv);
    cbc.ProcessData(out.data(), Data().data(), kBulk);
    std::copy(out.end() - 8, out.end(), iv);
    benchmark::DoNotOptimize(out.data());
  }
  Bytes(state, kBulk);
}

// --- One block ----------------------------------------------------------------

void AesBlock_Zbc(benchmark::State& state) {
  ZbcAES aes;
  aes.setKey(kKey, 32);
  uint8_t block[16] = {};
  for (auto _ : state) {
    // Encrypting in place makes each call wait for the previous result, so this measures the
    // latency of one block. The peers below do the same.
    aes.encBlock(block, block);
    benchmark::DoNotOptimize(block);
  }
}

void AesBlock_OpenSsl(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // ECB on a single block is the bare cipher. It has no IV or chain, so the context needs no new
  // init between iterations.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  uint8_t block[16] = {};
  for (auto _ : state) {
    int written = 0;
    EVP_EncryptUpdate(ctx, block, &written, block, 16);
    benchmark::DoNotOptimize(block);
  }
  EVP_CIPHER_CTX_free(ctx);
}

void BlowfishBlock_Zbc(benchmark::State& state) {
  ZbcBlowfish blowfish;
  blowfish.setKey(kKey, 16);
  uint8_t block[8] = {};
  for (auto _ : state) {
    blowfish.encBlock(block, block);
    benchmark::DoNotOptimize(block);
  }
}

void BlowfishBlock_Cryptopp(benchmark::State& state) {
  CryptoPP::Blowfish::Encryption blowfish(kKey, 16);
  uint8_t block[8] = {};
  for (auto _ : state) {
    // The one-argument form works in place, matching encBlock(block, block) above.
    blowfish.ProcessBlock(block);
    benchmark::DoNotOptimize(block);
  }
}

}  // namespace

BENCHMARK(Aes256Cbc_Zbc);
BENCHMARK(Aes256Cbc_OpenSsl);
BENCHMARK(BlowfishCbc_Zbc);
BENCHMARK(BlowfishCbc61_Zbc);
// The peer for both Blowfish CBC rows above it.
BENCHMARK(BlowfishCbc_Cryptopp);
BENCHMARK(AesBlock_Zbc);
BENCHMARK(AesBlock_OpenSsl);
BENCHMARK(BlowfishBlock_Zbc);
BENCHMARK(BlowfishBlock_Cryptopp);

BENCHMARK_MAIN();
