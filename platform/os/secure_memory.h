// Wiping and random bytes for the crypto layer.
//
// SecureZero writes zero over memory in a way the compiler may not remove,
// even when the memory is freed right after: every buffer that held a key,
// a password or a plain text is cleared through it before it is let go.
// RandomBytes fills a buffer from the kernel's generator (getrandom), which
// blocks only until the generator is first seeded at boot.
//
// Both are safe from any thread.
#pragma once

#include <cstddef>

namespace zb::os {

// Clears `size` bytes at `data` (null with size 0 is allowed).
void SecureZero(void* data, size_t size);

// Fills `size` bytes at `data` with random bytes; false when the kernel
// refused (the buffer is then cleared).
[[nodiscard]] bool RandomBytes(void* data, size_t size);

}  // namespace zb::os
