/*
 * Wipes, compares and randomly fills buffers, and keeps secrets in private anonymous pages. The
 * wipe is the shared step: a failed random fill and the page destructor both go through it. Pages
 * are mapped in the constructor and unmapped in the destructor, so a pointer taken from the object
 * must not outlive it.
 */
#include "platform/os/secure_memory.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace zb::os {

void SecureZero(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  explicit_bzero(data, size);
}

bool SameSecret(const void* a, const void* b, size_t size) {
  // Volatile reads: the compiler may neither stop at the first difference
  // nor turn the loop into memcmp.
  const volatile auto* x = static_cast<const volatile unsigned char*>(a);
  const volatile auto* y = static_cast<const volatile unsigned char*>(b);
  unsigned char diff = 0;
  // A differing bit stays set in diff: 0x41 against 0x43 leaves 0x02, whatever follows. Size 0
  // compares equal.
  for (size_t i = 0; i < size; ++i) diff |= static_cast<unsigned char>(x[i] ^ y[i]);
  return diff == 0;
}

bool RandomBytes(void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    // getrandom may return fewer bytes than asked, so each round requests only the rest.
    const ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SecureZero(data, size);
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

SecretPages::SecretPages(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages, at least one: with 4096-byte pages, sizes 0 and 4096 map 4096, and
  // 4097 maps 8192.
  const size_t mapped = (size == 0 ? 1 : (size + page - 1) / page) * page;
  void* at = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // data_ stays null, which makes the destructor a no-op.
  if (at == MAP_FAILED) return;
  // Fails only on a kernel without it (before 3.4): the pages still serve.
  (void)madvise(at, mapped, MADV_DONTDUMP);
  data_ = at;
  size_ = size;
  mapped_ = mapped;
}

SecretPages::~SecretPages() {
  if (data_ == nullptr) return;
  SecureZero(data_, mapped_);
  munmap(data_, mapped_);
}

bool SecretPages::ExcludedFromDumps(const void* data) {
  // The mapping's "dd" flag in /proc/self/smaps.
  FILE* smaps = fopen("/proc/self/smaps", "re");
  if (smaps == nullptr) return false;
  const auto at = reinterpret_cast<uintptr_t>(data);
  bool inside = false;
  bool excluded = false;
  char line[512];
  while (fgets(line, sizeof(line), smaps) != nullptr) {
    unsigned long from = 0, to = 0;
    if (sscanf(line, "%lx-%lx ", &from, &to) == 2 && strchr(line, ' ') != nullptr &&
        line[strspn(line, "0123456789abcdef")] == '-') {
      // Holds for the field lines below, until the next mapping's header.
      inside = at >= from && at < to;
      continue;
    }
    if (inside && strncmp(line, "VmFlags:", 8) == 0) {
      excluded = strstr(line, " dd") != nullptr;
      break;
    }
  }
  fclose(smaps);
  return excluded;
}

}  // namespace zb::os
