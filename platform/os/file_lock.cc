// Whole-file locks of an open file: flock and open-file-description record
// locks behind one call, each interrupted call retried.

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os/file_lock_internal.h"

namespace zb::os {
namespace {

int Flock(int fd, FileLockMode mode, FileLockWait wait) {
  int operation = mode == FileLockMode::kShared      ? LOCK_SH
                  : mode == FileLockMode::kExclusive ? LOCK_EX
                                                     : LOCK_UN;
  if (wait == FileLockWait::kNo) operation |= LOCK_NB;
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int Record(int fd, FileLockMode mode, FileLockWait wait) {
  struct flock lock = {};
  lock.l_type = mode == FileLockMode::kShared      ? F_RDLCK
                : mode == FileLockMode::kExclusive ? F_WRLCK
                                                   : F_UNLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file, however long
  // An unlock never waits, and the waiting command is a cancellation point:
  // an unlock runs in destructors and releases, where a terminate must not
  // land.
  const int command =
      wait == FileLockWait::kYes && mode != FileLockMode::kUnlock ? F_OFD_SETLKW : F_OFD_SETLK;
  while (fcntl(fd, command, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

int SetWholeFileLock(int fd, FileLockKind kind, FileLockMode mode, FileLockWait wait) {
  return kind == FileLockKind::kFlock ? Flock(fd, mode, wait) : Record(fd, mode, wait);
}

}  // namespace zb::os
