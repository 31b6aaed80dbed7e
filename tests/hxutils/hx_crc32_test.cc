/*
 * Checks the CRC-32 class against known values and against zlib, both in one call and fed in
 * pieces. The running object must reach the same value as the single call wherever the buffer is
 * split.
 */
#include "platform/hxutils/hx_crc32.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(HxCrc32Test, KnownValues) {
  EXPECT_EQ(CHxCRC32::Compute("", 0), 0u);
  EXPECT_EQ(CHxCRC32::Compute("123456789"), 0xCBF43926u);  // the CRC-32 check value
  EXPECT_EQ(CHxCRC32::Compute("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// zlib itself, found at run time, is the reference.
TEST(HxCrc32Test, EqualsZlibOnRandomBuffersInPieces) {
  void* zlib = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(zlib, nullptr) << dlerror();
  using Crc32Fn = unsigned long (*)(unsigned long, const unsigned char*, unsigned int);
  auto zlib_crc32 = reinterpret_cast<Crc32Fn>(dlsym(zlib, "crc32"));
  ASSERT_NE(zlib_crc32, nullptr);

  // The fixed seed repeats the same buffers and split points on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(20240611);
  for (size_t size : {1u, 3u, 64u, 1000u, 65537u, 1u << 20}) {
    std::vector<unsigned char> data(size);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    const uint32_t expected =
        static_cast<uint32_t>(zlib_crc32(0, data.data(), static_cast<unsigned int>(size)));
    EXPECT_EQ(CHxCRC32::Compute(data.data(), size), expected) << size;

    CHxCRC32 pieces;
    for (size_t at = 0; at < size;) {
      // Pieces are 1 to 5000 bytes, cut to what remains, so the loop always advances and ends
      // exactly at size.
      const size_t n = std::min<size_t>(size - at, 1 + rng() % 5000);
      pieces.Update(data.data() + at, n);
      at += n;
    }
    EXPECT_EQ(pieces.Get(), expected) << size;
    pieces.Reset();
    EXPECT_EQ(pieces.Get(), 0u);
  }
  dlclose(zlib);
}

}  // namespace
