#include "platform/os/secure_memory.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <cstdint>

namespace zb::os {

void SecureZero(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  explicit_bzero(data, size);
}

bool RandomBytes(void* data, size_t size) {
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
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

}  // namespace zb::os
