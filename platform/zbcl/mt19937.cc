/*
 * Generates 32-bit numbers from a 624-word state. Both seedings leave index_ at the end of the
 * state, so the first Next renews all words before one is output. InitByArray starts from
 * InitGenrand and mixes the key into its result.
 */
#include "platform/zbcl/mt19937.h"

namespace zbcl {

void Mt19937::InitGenrand(uint32_t seed) {
  mt_[0] = seed;
  for (int i = 1; i < kN; ++i) {
    mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
  }
  index_ = kN;
}

void Mt19937::InitByArray(const uint32_t* key, size_t length) {
  InitGenrand(19650218u);
  int i = 1;
  size_t j = 0;
  // Covers the longer of state and key: 2 key words give 624 rounds, 1000 give 1000. length must
  // be at least 1, since key[0] is read at once.
  for (size_t k = (kN > length ? kN : length); k > 0; --k) {
    mt_[i] = (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1664525u)) + key[j] +
             static_cast<uint32_t>(j);
    ++i;
    ++j;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
    if (j >= length) j = 0;
  }
  for (int k = kN - 1; k > 0; --k) {
    mt_[i] =
        (mt_[i] ^ ((mt_[i - 1] ^ (mt_[i - 1] >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    ++i;
    if (i >= kN) {
      mt_[0] = mt_[kN - 1];
      i = 1;
    }
  }
  mt_[0] = 0x80000000u;  // a non-zero initial state is assured
}

uint32_t Mt19937::Next() {
  static constexpr uint32_t kMatrixA = 0x9908b0dfu;
  static constexpr uint32_t kUpper = 0x80000000u;
  static constexpr uint32_t kLower = 0x7fffffffu;
  if (index_ >= kN) {
    auto twist = [&](int a, int b, int c) {
      const uint32_t y = (mt_[a] & kUpper) | (mt_[b] & kLower);
      mt_[a] = mt_[c] ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrixA : 0u);
    };
    int k = 0;
    for (; k < kN - kM; ++k) twist(k, k + 1, k + kM);
    // kM - kN is -227, so k = 227 reads mt_[0], already renewed in this pass; the ascending order
    // matters.
    for (; k < kN - 1; ++k) twist(k, k + 1, k + (kM - kN));
    twist(kN - 1, 0, kM - 1);
    index_ = 0;
  }
  uint32_t y = mt_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

}  // namespace zbcl
