/*
 * Copies a descriptor with fcntl and translates errno into Windows error numbers.
 */
#include "platform/os/file_handle.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/os/error.h"

namespace zb::os {

uint32_t DuplicateFileHandle(int fd, int* out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  // One call copies and sets close-on-exec, so a concurrent fork and exec cannot inherit the copy.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return SetLastErrorFromErrno(Errno(errno));
  *out = copy;
  return ERROR_SUCCESS;
}

}  // namespace zb::os
