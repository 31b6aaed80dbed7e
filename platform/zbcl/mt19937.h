// MT19937, the 32-bit Mersenne Twister of Matsumoto and Nishimura, with the
// reference seeding (init_genrand, init_by_array).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zbcl {

class Mt19937 {
 public:
  // Seeded as the reference does when nothing was given: init_genrand(5489).
  Mt19937() { InitGenrand(5489u); }

  void InitGenrand(uint32_t seed);
  // The reference init_by_array over `length` key words.
  void InitByArray(const uint32_t* key, size_t length);
  // The next 32-bit output (genrand_int32).
  uint32_t Next();

 private:
  static constexpr int kN = 624;
  static constexpr int kM = 397;
  uint32_t mt_[kN];
  int index_ = kN + 1;
};

}  // namespace zbcl
