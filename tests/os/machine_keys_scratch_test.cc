// The machine key file's making leaves no key bytes in freed heap: every
// block this program frees while the file is made is copied aside first (the
// program's own operator delete), and no run of a table's bytes may show up
// in the copies.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/machine_keys.h"
#include "platform/os/winerror.h"
#include "support/test_env.h"

namespace {

constexpr size_t kCaptureBytes = size_t{16} << 20;
char* g_capture = nullptr;
std::atomic<size_t> g_captured{0};
std::atomic<bool> g_armed{false};

void Capture(void* p) {
  if (p == nullptr || !g_armed.load(std::memory_order_relaxed)) return;
  const size_t size = malloc_usable_size(p);
  const size_t at = g_captured.fetch_add(size);
  if (at + size <= kCaptureBytes) std::memcpy(g_capture + at, p, size);
}

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept {
  Capture(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  Capture(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  Capture(p);
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Capture(p);
  std::free(p);
}

namespace {

using zb::os::MachineKey;

// Whether `bytes` hold `needle` (a run of `run` of its bytes, in order).
bool HoldsRun(const char* bytes, size_t size, const std::vector<uint8_t>& needle, size_t run) {
  for (size_t start = 0; start + run <= needle.size(); ++start) {
    const auto* first = reinterpret_cast<const char*>(needle.data() + start);
    if (std::search(bytes, bytes + size, first, first + run) != bytes + size) return true;
  }
  return false;
}

TEST(MachineKeysScratchTest, MakingTheFileLeavesNoTableInFreedHeap) {
  zbtest::TestEnv env;
  g_capture = static_cast<char*>(std::calloc(kCaptureBytes, 1));
  ASSERT_NE(g_capture, nullptr);
  std::vector<uint8_t> values(zb::os::MachineKeyInfo(MachineKey::kLegacySymbolValues).size);
  std::vector<uint8_t> words(zb::os::MachineKeyInfo(MachineKey::kLegacySubstitutionTable).size);
  g_armed = true;
  const uint32_t made =
      zb::os::ReadMachineKey(MachineKey::kLegacySymbolValues, values.data(), values.size());
  g_armed = false;
  ASSERT_EQ(made, 0u);
  ASSERT_EQ(
      zb::os::ReadMachineKey(MachineKey::kLegacySubstitutionTable, words.data(), words.size()), 0u);
  ASSERT_LE(g_captured.load(), kCaptureBytes);
  // The substitution words' low bytes were drawn as a run of their own.
  std::vector<uint8_t> low;
  for (size_t i = 0; i < words.size(); i += 4) low.push_back(words[i]);
  const size_t captured = g_captured.load();
  EXPECT_FALSE(HoldsRun(g_capture, captured, values, 8));
  EXPECT_FALSE(HoldsRun(g_capture, captured, low, 8));
  std::free(g_capture);
}

}  // namespace
