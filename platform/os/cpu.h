// The processor's feature bits (CPUID) and the register state the operating
// system enables (XCR0), read once per process.
//
// A feature bit alone says what the processor can do; code that uses the
// wide vector registers also needs the system to save them on a context
// switch, or its first such instruction dies as an illegal one. Callers ask
// the "usable" questions, which check both.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace zb::os {

struct CpuFeatures {
  // The highest standard leaf; 0 off x86 or when CPUID is missing.
  uint32_t highestLeaf = 0;
  // ECX of leaf 1 (when the highest leaf is at least 1) and EBX of leaf 7,
  // sub-leaf 0 (when it is at least 7); 0 otherwise.
  uint32_t leaf1Ecx = 0;
  uint32_t leaf7Ebx = 0;
  // EAX, EBX, ECX, EDX of every leaf from 0 to the highest, sub-leaf 0.
  std::vector<std::array<uint32_t, 4>> leaves;
  // XCR0 when the system enables XSAVE (leaf 1 ECX bit 27), else 0.
  uint64_t xcr0 = 0;
};

// The record of this processor, made by the first caller (once, on any
// thread) and kept until the process ends.
const CpuFeatures& ProcessorFeatures();

// True when AVX or one of AVX2, AVX-512 CD/ER/F/PF is offered and the system
// enables its registers: XMM and YMM state (XCR0 bits 1 and 2) for all, and
// also the mask and ZMM state (bits 5 to 7) for the AVX-512 bits.
bool AvxUsable(const CpuFeatures& features);

}  // namespace zb::os
