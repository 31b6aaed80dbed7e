#include "platform/os/scoped_handle.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/cancel_guard.h"

namespace zb::os {

// Free runs in destructors, so it reaches no cancellation point: a terminate
// pending there would start its unwind inside a noexcept destructor and end
// the process. glibc's close and waitpid are cancellation points; the raw
// system calls through syscall() are not, and its closedir and munmap never
// are. A close interrupted by a signal has still released the descriptor
// on Linux: it is never retried.
void FdTraits::Free(int fd) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer learns that a descriptor was closed only through
  // close(): without it, the number's next owner reads as a race.
  const CancelGuard no_terminate;
  ::close(fd);
#else
  ::syscall(SYS_close, fd);
#endif
}

void DirTraits::Free(void* dir) { ::closedir(static_cast<DIR*>(dir)); }

void ChildTraits::Free(int32_t pid) {
  while (::syscall(SYS_wait4, static_cast<pid_t>(pid), nullptr, 0, nullptr) < 0 && errno == EINTR) {
  }
}

void ScopedMapping::reset(void* address, size_t length) {
  if (address_ != nullptr) ::munmap(address_, length_);
  address_ = address;
  length_ = length;
}

}  // namespace zb::os
