// Files, folders and disks at the level of single system calls.
//
// The door the file utilities use instead of <fcntl.h>, <dirent.h> and
// friends. Calls of the Windows form return a Windows error number (0 on
// success) and also set the thread's last error on failure; calls of the C
// run-time form ("Rt" prefix) return 0 or the errno value, as _rename and
// _rmdir do on Windows. Outputs are untouched on failure. Descriptors are
// opened close-on-exec, so a child program inherits only what it is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/scoped_handle.h"

namespace zb::os {

inline constexpr int kNoFile = -1;

enum class FileAccess : uint8_t { kRead, kWrite, kReadWrite };
enum class FileDisposition : uint8_t {
  kOpenExisting,  // ERROR_FILE_NOT_FOUND when missing
  kOpenAlways,    // created when missing, never emptied
  kCreateNew,     // ERROR_FILE_EXISTS when there
};

// Opens a file as Windows' CreateFile would. A directory is refused with
// ERROR_ACCESS_DENIED; a missing folder on the way gives ERROR_PATH_NOT_FOUND.
// With `no_follow` a symbolic link in the last name is refused. New files get
// `create_mode` less the umask.
[[nodiscard]] uint32_t OpenFile(const char* path, FileAccess access, FileDisposition disposition,
                                bool no_follow, uint32_t create_mode, int* fd);
// Closes a descriptor; ERROR_INVALID_HANDLE when it is not open.
[[nodiscard]] uint32_t CloseFile(int fd);

// One read; `*done` is 0 at the end of the file (or of a pipe).
[[nodiscard]] uint32_t ReadFile(int fd, void* buffer, uint32_t count, uint32_t* done);
// One write. Writing to a pipe or socket whose reader is gone gives
// ERROR_BROKEN_PIPE; the process never sees SIGPIPE for it.
[[nodiscard]] uint32_t WriteFile(int fd, const void* data, uint32_t count, uint32_t* done);
// Moves the position: `whence` 0 from the start, 1 from the current, 2 from the end.
[[nodiscard]] uint32_t SeekFile(int fd, int64_t offset, int whence, int64_t* position);
// Sets the end of the file at `size`.
[[nodiscard]] uint32_t TruncateFile(int fd, int64_t size);

// An advisory lock of the whole open file (flock): every open of a file, in
// this process or another, is a separate owner, and the lock does not care
// how the file was opened (a reader may hold it exclusively, a writer
// shared), as Windows' LockFileEx does not. It never blocks reads or writes
// and is separate from byte-range locks (a database's, say). Never waits: a
// lock held elsewhere gives ERROR_LOCK_VIOLATION.
[[nodiscard]] uint32_t LockOpenFile(int fd, bool exclusive);
[[nodiscard]] uint32_t UnlockOpenFile(int fd);

// Maps the whole file read-only. An empty file cannot be mapped:
// ERROR_FILE_INVALID, as Windows refuses a mapping of length 0.
[[nodiscard]] uint32_t MapReadOnly(int fd, const void** view, uint64_t* size);
[[nodiscard]] uint32_t UnmapView(const void* view, uint64_t size);

// Copies `from` over `to` (created or emptied, not following a link in its
// last name; a new target gets the source's permission bits). A target that
// is the source itself (by device and inode: another spelling, a hard link,
// a link) is refused with ERROR_SHARING_VIOLATION and left as it is.
[[nodiscard]] uint32_t CopyFileOver(const char* from, const char* to);

// Bytes of the disk holding `path`: available to the caller, total, free.
[[nodiscard]] uint32_t DiskSpace(const char* path, uint64_t* available, uint64_t* total,
                                 uint64_t* free);

// What stat says of a path: -1 when it cannot be read (errno kept), else
// whether it is a regular file or a directory.
enum class PathKind : int8_t { kUnknown = -1, kOther, kRegular, kDirectory };
PathKind StatPath(const char* path);
// The size of what `path` names (following links).
[[nodiscard]] uint32_t PathSize(const char* path, uint64_t* size);
// Whether anything (even a dangling link) exists at `path`.
bool PathExists(const char* path);

// An open folder listing. Move-only; closes itself.
class DirectoryReader {
 public:
  DirectoryReader() = default;
  DirectoryReader(DirectoryReader&& other) noexcept = default;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens `folder`: ERROR_FILE_NOT_FOUND when missing, ERROR_PATH_NOT_FOUND
  // when not a folder, ERROR_ACCESS_DENIED when it may not be read.
  [[nodiscard]] uint32_t Open(const char* folder);
  // The next name into `*name`, "." and ".." first; ERROR_NO_MORE_FILES at the end.
  [[nodiscard]] uint32_t Next(std::string* name);
  // ERROR_INVALID_HANDLE when nothing is open.
  [[nodiscard]] uint32_t Close();
  bool is_open() const { return dir_.valid(); }

 private:
  ScopedDir dir_;
  int dots_ = 0;  // how many of "." and ".." were handed out
};

// C run-time forms: 0 or the errno value.
// Renames without ever replacing: an existing `to` gives EEXIST (and the last
// error ERROR_ALREADY_EXISTS), as Windows' rename does. On a file system
// without an exclusive rename a file is moved by link and unlink instead.
int RtRename(const char* from, const char* to);

// Moves `from` onto `to` in one step, replacing what stands there (a link is
// replaced, never followed): for results built beside their destination.
int RtReplace(const char* from, const char* to);
int RtRemoveDirectory(const char* folder);
int RtUnlink(const char* path);
int RtMakeDirectory(const char* folder);
// Creates `folder` with mode 0700 for this user alone. An entry already
// there, a link included, is refused with EEXIST and never reused.
int RtMakePrivateDirectory(const char* folder);
// Creates a new 0700 folder named `*prefix` followed by six random
// characters and puts the full name into `*prefix`. 0 or the errno value.
int RtMakeUniqueDirectory(std::string* prefix);

// Gives the regular file `to` (a link in its last name is refused) the
// permission bits of `from`, and also its owner and group where the caller
// may change them.
[[nodiscard]] uint32_t CopyOwnerAndMode(const char* from, const char* to);

// Creates a file for a privileged writer in a folder others may share:
// appending, never following a link in the last name, mode 0600 when new.
// A C stream or null (errno kept).
void* OpenPrivateAppendStream(const char* path);  // FILE*

// Folders a privileged writer may trust. Walks `components` below `base`
// (which itself is followed, links included), creating each missing level with
// `mode`; every level is opened without following a link and must be a folder
// owned by `owner` and not writable by others (nor by its group when
// `private_folder`; a private folder of ours with a looser mode is tightened
// to 0700). True when every level passed.
bool EnsureTrustedFolderChain(const std::string& base, const std::vector<std::string>& components,
                              uint32_t mode, uint32_t owner, bool private_folder);
// Whether `path` is a folder owned by the effective user with no group or
// other bits (an XDG runtime folder, say).
bool IsPrivateFolderOfEffectiveUser(const char* path);
uint32_t EffectiveUserId();

}  // namespace zb::os
