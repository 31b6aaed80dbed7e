// The folder of a store's log and index: whether others may write it, and
// the looks at what stands there. The files there are opened and made by
// the store's VFSes alone, each judged on its descriptor
// (sqlite_beside_files.h); here only the guard is chosen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/registry_store.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/winerror.h"

namespace zb::os::regstore {

uint32_t BesideFolderIsOpen(const std::string& wal, bool* open_folder, int* out) {
  *open_folder = false;
  ScopedFd folder;
  std::string wal_name;
  if (const int err = OpenFolderOf(wal, &folder, &wal_name); err != 0)
    return Win32FromErrno(Errno(err));
  struct stat fst;
  if (fstat(folder.get(), &fst) != 0) return Win32FromErrno(Errno(errno));
  *open_folder = (fst.st_mode & 0022) != 0 || (fst.st_uid != 0 && fst.st_uid != geteuid());
  *out = folder.release();
  return ERROR_SUCCESS;
}

bool EntryExistsAt(int folder, const std::string& leaf) {
  struct stat st;
  return fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace zb::os::regstore
