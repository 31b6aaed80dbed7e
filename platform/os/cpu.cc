// CPUID and XGETBV through the compiler's intrinsics.
#include "platform/os/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define ZB_OS_X86 1
#endif

namespace zb::os {
namespace {

constexpr uint32_t kLeaf1Osxsave = 1u << 27;
constexpr uint32_t kLeaf1Avx = 1u << 28;
constexpr uint32_t kLeaf7Avx2 = 1u << 5;
constexpr uint32_t kLeaf7Avx512F = 1u << 16;
constexpr uint32_t kLeaf7Avx512Pf = 1u << 26;
constexpr uint32_t kLeaf7Avx512Er = 1u << 27;
constexpr uint32_t kLeaf7Avx512Cd = 1u << 28;
constexpr uint64_t kXcr0Ymm = 0x6;   // SSE and AVX state
constexpr uint64_t kXcr0Zmm = 0xe0;  // opmask, ZMM_Hi256, Hi16_ZMM state

#ifdef ZB_OS_X86
// XGETBV is asked only after OSXSAVE says the system allows it.
uint64_t ReadXcr0() {
  uint32_t eax = 0, edx = 0;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return (static_cast<uint64_t>(edx) << 32) | eax;
}
#endif

CpuFeatures Probe() {
  CpuFeatures f;
#ifdef ZB_OS_X86
  const uint32_t highest = __get_cpuid_max(0, nullptr);
  f.highestLeaf = highest;
  f.leaves.reserve(highest + 1);
  // The bound is inclusive, so a highest leaf of 7 stores eight entries and leaves[n] holds leaf
  // n, which the lookups below rely on.
  for (uint32_t leaf = 0; leaf <= highest; ++leaf) {
    std::array<uint32_t, 4> r{};
    // Only subleaf 0 is read; the registers land as EAX, EBX, ECX, EDX, so leaves[1][2] is leaf
    // 1's ECX.
    __cpuid_count(leaf, 0, r[0], r[1], r[2], r[3]);
    f.leaves.push_back(r);
  }
  if (highest >= 1) f.leaf1Ecx = f.leaves[1][2];
  if (highest >= 7) f.leaf7Ebx = f.leaves[7][1];
  // Without OSXSAVE, XGETBV raises an invalid-opcode fault.
  if ((f.leaf1Ecx & kLeaf1Osxsave) != 0) f.xcr0 = ReadXcr0();
#endif
  return f;
}

}  // namespace

const CpuFeatures& ProcessorFeatures() {
  static const CpuFeatures features = Probe();
  return features;
}

bool AvxUsable(const CpuFeatures& f) {
  // Both state bits must be set: 0x7 & 0x6 gives 0x6 and passes, 0x3 & 0x6 gives 0x2 and fails.
  if ((f.leaf1Ecx & kLeaf1Osxsave) == 0 || (f.xcr0 & kXcr0Ymm) != kXcr0Ymm) return false;
  if ((f.leaf1Ecx & kLeaf1Avx) != 0 || (f.leaf7Ebx & kLeaf7Avx2) != 0) return true;
  constexpr uint32_t kAvx512 = kLeaf7Avx512Cd | kLeaf7Avx512Er | kLeaf7Avx512F | kLeaf7Avx512Pf;
  // Reached when neither AVX nor AVX2 is reported: one of the four feature bits is enough, but all
  // three 0xe0 state bits are required.
  return (f.leaf7Ebx & kAvx512) != 0 && (f.xcr0 & kXcr0Zmm) == kXcr0Zmm;
}

}  // namespace zb::os
