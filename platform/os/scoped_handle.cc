#include "platform/os/scoped_handle.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zb::os {

// A close interrupted by a signal has still released the descriptor on
// Linux: it is never retried.
void FdTraits::Free(int fd) { ::close(fd); }

void DirTraits::Free(void* dir) { ::closedir(static_cast<DIR*>(dir)); }

void ChildTraits::Free(int32_t pid) {
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

void ScopedMapping::reset(void* address, size_t length) {
  if (address_ != nullptr) ::munmap(address_, length_);
  address_ = address;
  length_ = length;
}

}  // namespace zb::os
