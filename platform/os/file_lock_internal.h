// The one place the layer takes, waits for and drops a lock of a whole open
// file; used by file.cc, lock_file.cc, machine_keys.cc and registry_hives.cc,
// not by code above the layer. Both kinds belong to the open file (its description): every open
// is a separate owner, descriptors that share one open share the lock, and it
// ends when the last of them closes. An interrupted call is retried.
#pragma once

namespace zb::os {

enum class FileLockKind {
  kFlock,   // flock: blind to byte-range locks, whatever the file was opened for
  kRecord,  // a byte-range lock from 0 to the end, however long (F_OFD_SETLK*)
};
enum class FileLockMode { kShared, kExclusive, kUnlock };
enum class FileLockWait { kNo, kYes };

// 0 or the errno value; without waiting, a lock held elsewhere gives
// EWOULDBLOCK (kFlock) or EAGAIN / EACCES (kRecord).
[[nodiscard]] int SetWholeFileLock(int fd, FileLockKind kind, FileLockMode mode, FileLockWait wait);

}  // namespace zb::os
