// Wiping, comparing and keeping secrets, and random bytes, for the crypto
// layer.
//
// SecureZero writes zero over memory in a way the compiler may not remove,
// even when the memory is freed right after: every buffer that held a key,
// a password or a plain text is cleared through it before it is let go.
// SameSecret compares in a time that depends on the size alone, never on
// where the first difference lies (as OpenSSL's CRYPTO_memcmp), so that a
// caller cannot learn a password or a check value a byte at a time.
// SecretPages holds secrets that live long (caches of keys) on pages of
// their own, left out of core dumps and wiped before they are unmapped.
// RandomBytes fills a buffer from the kernel's generator (getrandom), which
// blocks only until the generator is first seeded at boot.
//
// All are safe from any thread (a SecretPages object is as safe as the
// memory it hands out: its owner guards that).
#pragma once

#include <cstddef>

namespace zb::os {

// Clears `size` bytes at `data` (null with size 0 is allowed).
void SecureZero(void* data, size_t size);

// Whether the `size` bytes at `a` and `b` are the same, in constant time.
[[nodiscard]] bool SameSecret(const void* a, const void* b, size_t size);

// Fills `size` bytes at `data` with random bytes; false when the kernel
// refused (the buffer is then cleared).
[[nodiscard]] bool RandomBytes(void* data, size_t size);

// Whole pages for `size` bytes of secrets, zeroed, out of core dumps
// (MADV_DONTDUMP). data() is null when the pages could not be had.
class SecretPages {
 public:
  explicit SecretPages(size_t size);
  ~SecretPages();  // wipes, then unmaps
  SecretPages(const SecretPages&) = delete;
  SecretPages& operator=(const SecretPages&) = delete;

  void* data() const { return data_; }
  size_t size() const { return size_; }
  // Whether the mapping is excluded from core dumps (for tests).
  static bool ExcludedFromDumps(const void* data);

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace zb::os
