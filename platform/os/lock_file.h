// A lock between processes that only the accounts trusted with a folder can
// take, hold or break: the exclusive lock of a private file beside another
// file (a store, say), where nobody else can put or open a file.
//
// The lock file "<path><suffix>" lies in the folder of `path`. That folder
// must pass the rule of trusted_file.h (owned by root or the caller, on a
// path of such folders), and when others may write it, it must be sticky:
// nobody else can then remove or rename a file of ours there. The file is
// made (0600) when missing, opened without following a link, without
// blocking and never as a controlling terminal, and used only when it is a
// regular file with one name, owned by root or the caller, that nobody else
// may read or write: nobody else can open it, so nobody else can hold its
// lock. A name someone else made first (in a folder others may write) is
// refused, never used, and so is every name of a folder others may write
// that is not sticky: there any name may be taken away and made again.
//
// The lock belongs to the open file (an open-file-description lock), not to
// a process or thread: two opens exclude each other even within one
// process, descriptors that share one open (dup, fork) share the lock, and
// it ends when the last of them closes, so a holder that dies lets go.
// Threads that share one open exclude each other by other means.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/scoped_handle.h"

namespace zb::os {

// 0 and `*file` (close-on-exec); ERROR_ACCESS_DENIED when the folder or the
// file may not be trusted (the reason in `*why`); ERROR_PATH_NOT_FOUND when
// the folder is missing; another Windows error number otherwise.
[[nodiscard]] uint32_t OpenLockFileBeside(const char* path, const char* suffix, ScopedFd* file,
                                          std::string* why);

// Waits without limit for the exclusive lock of the whole file, a wait a
// signal does not end. 0 or the errno value.
[[nodiscard]] int LockWholeFile(int fd);
[[nodiscard]] int UnlockWholeFile(int fd);

}  // namespace zb::os
