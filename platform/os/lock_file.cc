/*
 * Opens a lock file next to a given path, and locks or unlocks it as a whole. OpenLockFileBeside
 * works from the outside in: it checks the folder, opens the name relative to that folder's
 * descriptor, then checks the opened file before handing it over. LockWholeFile and
 * UnlockWholeFile take that descriptor and check nothing themselves.
 */
#include "platform/os/lock_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/file_lock_internal.h"
#include "platform/os/trusted_file.h"
#include "platform/os/winerror.h"

namespace zb::os {
namespace {

uint32_t Refuse(std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  return ERROR_ACCESS_DENIED;
}

std::string ModeText(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return mode;
}

bool OursOrRoots(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace

uint32_t OpenLockFileBeside(const char* path, const char* suffix, ScopedFd* file,
                            std::string* why) {
  if (path == nullptr || suffix == nullptr || file == nullptr || *path == '\0') {
    return ERROR_INVALID_PARAMETER;
  }
  const std::string whole = std::string(path) + suffix;
  const size_t slash = whole.find_last_of('/');
  // Split after the suffix is added: "/a/store" with ".lock" gives folder "/a" and name
  // "store.lock"; "/store" gives "/", and a bare "store" gives ".".
  const std::string folder_path =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : whole.substr(0, slash));
  const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
  ScopedFd folder;
  uint32_t rc = OpenTrustedFolder(folder_path.c_str(), &folder, why);
  if (rc != ERROR_SUCCESS) return rc;
  struct stat st;
  if (fstat(folder.get(), &st) != 0) return Win32FromErrno(Errno(errno));
  // Mode 1777 passes because it is sticky; 0775 is refused for its group write bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Refuse(why, folder_path +
                           " may be written by its group or others and is not sticky (mode " +
                           ModeText(st) + ")");
  }
  // The typed open: a device or FIFO at the name is never opened.
  OpenOptions options;
  options.access = FileAccess::kReadWrite;
  options.create = true;
  options.files_and_folders_only = true;
  options.links = LinkPolicy::kNeverFollow;
  options.mode = 0600;
  int fd = -1;
  if (const int e = OpenDescriptorAt(folder.get(), name.c_str(), options, &fd); e != 0) {
    FileStatus there;
    // Looked at only after the open has failed, so it can change the reason given but never let a
    // file through.
    if (e == EACCES && StatEntryAt(folder.get(), name.c_str(), &there) == 0 && !there.IsRegular()) {
      return Refuse(why, whole + " is not a regular file with one name");
    }
    if (why != nullptr) *why = whole + " cannot be opened (errno " + std::to_string(e) + ")";
    // ELOOP is how an open that follows no link reports one, so it counts as a refusal.
    return e == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(Errno(e));
  }
  ScopedFd opened(fd);
  // Judged through the descriptor, not the name, so the file checked is the very one that gets
  // locked.
  if (fstat(fd, &st) != 0) return Win32FromErrno(Errno(errno));
  // A second hard link gives a count of 2, a file deleted since the open 0; both are refused.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Refuse(why, whole + " is not a regular file with one name");
  }
  if (!OursOrRoots(st)) {
    return Refuse(why, whole + " belongs to uid " + std::to_string(st.st_uid) +
                           ", neither root nor uid " + std::to_string(geteuid()));
  }
  // An existing file keeps its own mode, so it is tested here: 0600 passes, 0640 leaves 040 and
  // fails.
  if ((st.st_mode & 077) != 0) {
    return Refuse(why, whole + " may be opened by others (mode " + ModeText(st) + ")");
  }
  *file = std::move(opened);
  return ERROR_SUCCESS;
}

int LockWholeFile(int fd) {
  return SetWholeFileLock(fd, FileLockKind::kRecord, FileLockMode::kExclusive, FileLockWait::kYes);
}

int UnlockWholeFile(int fd) {
  return SetWholeFileLock(fd, FileLockKind::kRecord, FileLockMode::kUnlock, FileLockWait::kYes);
}

}  // namespace zb::os
