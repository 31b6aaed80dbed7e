#include "platform/os/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/file_lock_internal.h"
#include "platform/os/path_levels.h"
#include "platform/os/profiles.h"
#include "platform/os/reopen_internal.h"

namespace zb::os {
namespace {

uint32_t Fail(Errno err) { return SetLastErrorFromErrno(Errno(err)); }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

uint32_t Fail(uint32_t code) {
  SetLastError(code);
  return code;
}

// `folder` with a last name "." or ".." taken by name ("a/b/." is "a/b",
// "a/b/.." is "a") and trailing slashes dropped, so that a link refused as
// the last name is not reached through "." or ".." below it. Empty when
// nothing is named.
std::string NamedFolder(const std::string& folder) {
  std::string name = folder;
  int up = 0;  // names still to drop for the ".." met
  for (;;) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (name.empty() || name == "/") return name;
    const size_t slash = name.rfind('/');
    const std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
    if (last == "..") {
      ++up;
    } else if (last != ".") {
      if (up == 0) return name;
      --up;
    }
    name.resize(slash == std::string::npos ? 0 : slash == 0 ? 1 : slash);
    if (name.empty()) {  // a relative name used up
      std::string out = ".";
      for (int i = 0; i < up; ++i) out += "/..";
      return out;
    }
  }
}

// ENOENT for a path whose folder is missing is ERROR_PATH_NOT_FOUND, as
// Windows tells the two apart.
uint32_t OpenFailure(int err, const char* path) {
  if (err == ENOENT) {
    std::string folder(path);
    size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash != 0) {
      folder.resize(slash);
      struct stat st;
      if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail(ERROR_PATH_NOT_FOUND);
      }
    }
  }
  return Fail(Errno(err));
}

// Blocks SIGPIPE on this thread for the life of the guard and swallows one
// that our own write raised, so that a vanished reader is an error number.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
  }
  ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  // After EPIPE: take back the signal this thread raised.
  void Swallow() {
    if (was_pending_) return;
    const struct timespec zero = {0, 0};
    int saved = errno;
    while (sigtimedwait(&pipe_set_, nullptr, &zero) == -1 && errno == EINTR) {
    }
    errno = saved;
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

// Makes reads and writes of a file opened without blocking (so that a FIFO
// could not hold the open) wait as usual again, once it is known to be a
// regular file: one F_SETFL with the status flags it was opened with
// (`flags`), less O_NONBLOCK; F_SETFL ignores the access and creation flags.
// 0 or errno.
int EndNonBlocking(int fd, int flags) {
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : errno;
}

// Whether `path` names an entry (its last name is not "", "." or ".."): the
// doors then act only in the folder a walk reaches, whatever the walk gives.
bool NamesEntry(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  return !name.empty() && name != "." && name != "..";
}

// Walks `path` to the entry it names (WalkFolders in entry mode): a link
// there is followed, as judged, with `follow`. A path naming no entry (a
// last "", "." or "..") is the folder itself, as the leaf ".". 0 or errno.
int WalkToEntry(const std::string& path, bool follow, ScopedFd* folder, WalkEnd* end) {
  WalkOptions walk;
  if (!NamesEntry(path)) {
    end->leaf = ".";
    return WalkFolders(path, walk, folder);
  }
  walk.entry = true;
  walk.follow_last = follow;
  return WalkFolders(path, walk, folder, nullptr, end);
}

// Whether the file open as `fd` may be used where the walk `end` led: after
// another account's link it lies on no kernel file system (procfs reports a
// process's files as its owner's), and where his link led to the entry
// itself it must be his. Else EACCES, told by LastWalkRefusal.
int CheckEntryOwner(const char* path, const WalkEnd& end, int fd) {
  if (end.his_link.empty()) return 0;
  const std::string placer = " placed by uid ";
  if (OnKernelFileSystem(fd)) {
    SetWalkRefusal(path, "link " + end.his_link + placer + std::to_string(end.his_uid) +
                             " leads into a kernel file system (/proc, /sys and the like)");
    return EACCES;
  }
  if (end.owner < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  if (static_cast<int64_t>(st.st_uid) == end.owner) return 0;
  SetWalkRefusal(path, "link " + end.owner_link + placer + std::to_string(end.owner) +
                           " leads to a file not his");
  return EACCES;
}

int OpenWalked(const char* path, const OpenOptions& options, int* fd);

}  // namespace

namespace {

// How an open looks its path up: by name, or in one call that refuses every
// link (OpenWithoutLinks), for a path a walk would otherwise take.
enum class Lookup : uint8_t { kByName, kNoLinks };

int OpenDescriptorLookingUp(int folder, const char* path, const OpenOptions& options, int* fd,
                            Lookup lookup);

}  // namespace

int OpenDescriptor(const char* path, const OpenOptions& options, int* fd) {
  if (path == nullptr || *path == '\0') return ENOENT;
  // Whole or not at all: the walk holds descriptors and may make the file,
  // and an open never waits (nothing blocking is opened).
  const CancelGuard no_terminate;
  // A path without a link is opened as the kernel looks it up, in one call:
  // a walk would judge nothing on it.
  if (const int err = OpenDescriptorLookingUp(AT_FDCWD, path, options, fd, Lookup::kNoLinks);
      !WalkInstead(err)) {
    ClearWalkRefusal();
    return err;
  }
  // Root opens in the folder reached by the walk every door takes; any
  // failure of the walk is the answer, never a reason to look the path up
  // by name.
  if (geteuid() == 0) return OpenWalked(path, options, fd);
  return OpenDescriptorAt(AT_FDCWD, path, options, fd);
}

namespace {

int OpenAtRetrying(int folder, const char* path, int flags, mode_t mode,
                   Lookup lookup = Lookup::kByName) {
  if (lookup == Lookup::kNoLinks) return OpenWithoutLinks(folder, path, flags, mode);
  int opened;
  do {
    opened = openat(folder, path, flags, mode);
  } while (opened < 0 && errno == EINTR);
  return opened;
}

// Opens what the O_PATH descriptor `held` names with `flags` (no creation),
// when it is a regular file or (`folders`) a folder: the type is read on the
// descriptor that can act on nothing, and only then is the file itself
// opened, through the kernel's link to that very descriptor in this
// process's own table (ReopenDescriptor), so it is the file typed and
// nothing else: no second look is needed. Opened non-blocking (a lease
// another account holds never holds the open). EACCES for anything else.
int ReopenTyped(int held, int flags, bool folders, int* fd) {
  struct stat seen;
  if (fstat(held, &seen) != 0) return errno;
  if (S_ISLNK(seen.st_mode)) return ELOOP;
  if (S_ISDIR(seen.st_mode)) {
    if (!folders) return EACCES;
    if ((flags & O_ACCMODE) != O_RDONLY) return EISDIR;
  } else if (!S_ISREG(seen.st_mode)) {
    return EACCES;
  }
  flags &= ~(O_CREAT | O_EXCL | O_NOFOLLOW);
  const int opened = ReopenDescriptor(held, flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

// The open of a name another account may have placed: a new file is made
// only where nothing stands (O_EXCL), and what stands there is typed on an
// O_PATH descriptor before it is opened for use (ReopenTyped).
int OpenTypedAt(int folder, const char* path, int flags, mode_t mode, bool exclusive, int* fd,
                Lookup lookup) {
  const int link_flag = flags & O_NOFOLLOW;
  // A name made and removed again between the tries is tried anew a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if ((flags & O_CREAT) != 0) {
      const int made =
          OpenAtRetrying(folder, path, (flags | O_EXCL | O_NOFOLLOW) & ~O_TRUNC, mode, lookup);
      if (made >= 0) {
        *fd = made;
        return 0;
      }
      if (errno != EEXIST || exclusive) return errno;
    }
    const int held = OpenAtRetrying(folder, path, O_PATH | O_CLOEXEC | link_flag, 0, lookup);
    if (held < 0) {
      if (errno == ENOENT && (flags & O_CREAT) != 0) continue;
      return errno;
    }
    const ScopedFd holder(held);
    return ReopenTyped(held, flags, true, fd);
  }
  return ENOENT;
}

}  // namespace

int OpenDescriptorAt(int folder, const char* path, const OpenOptions& options, int* fd) {
  return OpenDescriptorLookingUp(folder, path, options, fd, Lookup::kByName);
}

namespace {

int OpenDescriptorLookingUp(int folder, const char* path, const OpenOptions& options, int* fd,
                            Lookup lookup) {
  if (path == nullptr || *path == '\0') return ENOENT;
  int flags = O_CLOEXEC;
  bool writes = options.create || options.truncate;
  switch (options.access) {
    case FileAccess::kRead:
      flags |= O_RDONLY;
      break;
    case FileAccess::kWrite:
      flags |= O_WRONLY;
      writes = true;
      break;
    case FileAccess::kReadWrite:
      flags |= O_RDWR;
      writes = true;
      break;
    case FileAccess::kPathOnly:
      flags |= O_PATH;
      break;
  }
  if (options.create) flags |= O_CREAT;
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (options.truncate) flags |= O_TRUNC;
  if (options.append) flags |= O_APPEND;
  // O_PATH acts on nothing it opens: there is nothing to hold or to type.
  const bool typed = options.files_and_folders_only && options.access != FileAccess::kPathOnly;
  if (options.non_blocking || typed) flags |= O_NONBLOCK;
  if (options.no_controlling_terminal || typed) flags |= O_NOCTTY;
  if (options.links == LinkPolicy::kNeverFollow ||
      (options.links == LinkPolicy::kNoFollowWhenWriting && writes)) {
    flags |= O_NOFOLLOW;
  }
  const mode_t mode = static_cast<mode_t>(options.mode);
  if (typed) {
    int opened = kNoFile;
    if (const int err = OpenTypedAt(folder, path, flags, mode, options.exclusive, &opened, lookup);
        err != 0) {
      return err;
    }
    ScopedFd file(opened);
    if (!options.non_blocking) {
      if (const int err = EndNonBlocking(opened, flags); err != 0) return err;
    }
    *fd = file.release();
    return 0;
  }
  const int opened = OpenAtRetrying(folder, path, flags, mode, lookup);
  if (opened < 0) return errno;
  *fd = opened;
  return 0;
}

}  // namespace

namespace {

// Root's open (see OpenDescriptor). After a link of another account's: an
// entry there is opened without being created or emptied, checked to be the
// one seen, on no kernel file system and (where his link led to the entry
// itself) his, and only then emptied; one missing is made new (O_EXCL),
// never taken over from whoever made it meanwhile.
int OpenWalked(const char* path, const OpenOptions& options, int* fd) {
  const bool writes = options.create || options.truncate || options.access == FileAccess::kWrite ||
                      options.access == FileAccess::kReadWrite;
  const bool follow = options.links == LinkPolicy::kFollow ||
                      (options.links == LinkPolicy::kNoFollowWhenWriting && !writes);
  ScopedFd folder;
  WalkEnd end;
  if (const int err = WalkToEntry(path, follow, &folder, &end); err != 0) return err;
  OpenOptions at = options;
  // The walk followed what was to be followed: a link there now is not.
  at.links = end.kernel_link ? LinkPolicy::kFollow : LinkPolicy::kNeverFollow;
  if (end.his_link.empty()) return OpenDescriptorAt(folder.get(), end.leaf.c_str(), at, fd);
  struct stat seen;
  const bool exists = fstatat(folder.get(), end.leaf.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && options.create && options.exclusive) return EEXIST;
  if (!exists && !options.create) return ENOENT;
  if (exists) {
    at.create = false;
    at.truncate = false;
  } else {
    at.exclusive = true;
  }
  int opened = kNoFile;
  if (const int err = OpenDescriptorAt(folder.get(), end.leaf.c_str(), at, &opened); err != 0) {
    return err;
  }
  ScopedFd file(opened);
  if (exists) {
    struct stat st;
    if (fstat(opened, &st) != 0) return errno;
    if (!SameFile(st, seen)) return EACCES;
    if (const int err = CheckEntryOwner(path, end, opened); err != 0) return err;
    if (options.truncate && ftruncate(opened, 0) != 0) return errno;
  }
  *fd = file.release();
  return 0;
}

}  // namespace

namespace {

int SplitAtLastName(const std::string& path, std::string* where, std::string* name);

// Root's way through a link of its own (or of whoever else the walk follows
// without a question) at the last name of `path`, where the one lookup met
// that link: the folder that holds it is opened in one lookup that meets no
// link, the link is judged there as the walk judges it (JudgeLink, on the
// link held open), and its text is opened in one lookup that meets no link
// either. Where all of that holds, the walk would follow the same link to the
// same levels and judge nothing more. A link on a kernel file system (whose
// text is no path to follow), another account's link, a text of more levels
// than a walk takes, and any link on the way are the walk's to decide:
// kWalk. Else 0 with `*held` (O_PATH, the link's target), or errno.
constexpr int kWalk = -1;
int HoldThroughOwnLink(const char* path, ScopedFd* held) {
  std::string where, name;
  if (SplitAtLastName(path, &where, &name) != 0) return kWalk;
  const ScopedFd folder(
      OpenWithoutLinks(AT_FDCWD, where.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!folder.valid()) return kWalk;
  const ScopedFd link(
      OpenAtRetrying(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st;
  if (!link.valid() || fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return kWalk;
  uint32_t placer = 0;
  if (JudgeLink(folder.get(), st, &placer) != LinkVerdict::kFollow ||
      OnKernelFileSystem(link.get())) {
    return kWalk;
  }
  char text[PATH_MAX];
  const ssize_t length = readlinkat(link.get(), "", text, sizeof text);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) return kWalk;
  text[length] = '\0';
  int levels = 0;
  for (ssize_t i = 0; i < length; ++i) {
    levels += text[i] != '/' && (i == 0 || text[i - 1] == '/');
  }
  if (levels > kMaxLinkLevelsInWalk) return kWalk;
  const int target =
      OpenWithoutLinks(text[0] == '/' ? AT_FDCWD : folder.get(), text, O_PATH | O_CLOEXEC, 0);
  if (target < 0) return WalkInstead(errno) ? kWalk : errno;
  held->reset(target);
  return 0;
}

}  // namespace

namespace {

int OpenRegularBelow(int at, const char* name, int link_flag, int* fd,
                     Lookup lookup = Lookup::kByName) {
  if (name == nullptr || *name == '\0') return ENOENT;
  const ScopedFd held(OpenAtRetrying(at, name, O_PATH | O_CLOEXEC | link_flag, 0, lookup));
  if (!held.valid()) return errno;
  // It stays non-blocking, which saves the call that would clear it: a
  // regular file's reads wait as ever.
  return ReopenTyped(held.get(), O_RDONLY, false, fd);
}

}  // namespace

int OpenRegularFile(const char* path, bool follow_link, int* fd) {
  if (path == nullptr || *path == '\0') return ENOENT;
  // A path without a link: one lookup, where a walk would judge nothing.
  const int err =
      OpenRegularBelow(AT_FDCWD, path, follow_link ? 0 : O_NOFOLLOW, fd, Lookup::kNoLinks);
  if (!WalkInstead(err)) {
    ClearWalkRefusal();
    return err;
  }
  if (geteuid() == 0) {
    if (follow_link && err == ELOOP) {
      // A link of root's own at the last name: its text in one lookup.
      ScopedFd held;
      if (const int quick = HoldThroughOwnLink(path, &held); quick != kWalk) {
        ClearWalkRefusal();
        return quick != 0 ? quick : ReopenTyped(held.get(), O_RDONLY, false, fd);
      }
    }
    // Root reads through the levels walked as every door walks them.
    ScopedFd folder;
    WalkEnd end;
    if (const int err = WalkToEntry(path, follow_link, &folder, &end); err != 0) return err;
    int opened = kNoFile;
    if (const int err = OpenRegularBelow(folder.get(), end.leaf.c_str(),
                                         end.kernel_link ? 0 : O_NOFOLLOW, &opened);
        err != 0) {
      return err;
    }
    ScopedFd file(opened);
    if (const int err = CheckEntryOwner(path, end, opened); err != 0) return err;
    *fd = file.release();
    return 0;
  }
  return OpenRegularBelow(AT_FDCWD, path, follow_link ? 0 : O_NOFOLLOW, fd);
}

int OpenRegularFileAt(int folder, const char* name, int* fd) {
  return OpenRegularBelow(folder, name, O_NOFOLLOW, fd);
}

uint32_t OpenFile(const char* path, FileAccess access, FileDisposition disposition, bool no_follow,
                  uint32_t create_mode, int* fd) {
  if (path == nullptr || *path == '\0') return Fail(ERROR_PATH_NOT_FOUND);
  OpenOptions options;
  options.access = access;
  options.create = disposition != FileDisposition::kOpenExisting;
  options.exclusive = disposition == FileDisposition::kCreateNew;
  options.links = no_follow ? LinkPolicy::kNeverFollow : LinkPolicy::kFollow;
  options.mode = create_mode;
  options.files_and_folders_only = true;
  int opened = kNoFile;
  if (const int err = OpenDescriptor(path, options, &opened); err != 0) {
    if (err == EEXIST && disposition == FileDisposition::kCreateNew) {
      return Fail(ERROR_FILE_EXISTS);
    }
    if (err == EISDIR) return Fail(ERROR_ACCESS_DENIED);
    return OpenFailure(err, path);
  }
  // A folder opens read-only on Linux; Windows refuses it as a file.
  ScopedFd owner(opened);
  struct stat st;
  if (fstat(opened, &st) == 0 && S_ISDIR(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  *fd = owner.release();
  return ERROR_SUCCESS;
}

uint32_t CloseFile(int fd) {
  if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
  // Owners close from their destructors: never a cancellation point. After
  // close the descriptor is gone even when EINTR is reported.
  const CancelGuard no_terminate;
  if (close(fd) != 0 && errno != EINTR) return Fail(Errno(errno));
  return ERROR_SUCCESS;
}

uint32_t ReadFile(int fd, void* buffer, uint32_t count, uint32_t* done) {
  ssize_t n;
  do {
    n = read(fd, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Errno(errno));
  *done = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

uint32_t WriteFile(int fd, const void* data, uint32_t count, uint32_t* done) {
  SigpipeGuard guard;
  ssize_t n;
  do {
    n = write(fd, data, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (err == EPIPE) guard.Swallow();
    return Fail(Errno(err));
  }
  *done = static_cast<uint32_t>(n);
  return ERROR_SUCCESS;
}

uint32_t SeekFile(int fd, int64_t offset, int whence, int64_t* position) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (whence < 0 || whence > 2) return Fail(ERROR_INVALID_PARAMETER);
  off_t at = lseek(fd, static_cast<off_t>(offset), kWhence[whence]);
  if (at < 0) return Fail(Errno(errno));
  *position = static_cast<int64_t>(at);
  return ERROR_SUCCESS;
}

uint32_t TruncateFile(int fd, int64_t size) {
  int rc;
  do {
    rc = ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(Errno(errno));
  return ERROR_SUCCESS;
}

uint32_t LockOpenFile(int fd, bool exclusive) {
  const int err = SetWholeFileLock(fd, FileLockKind::kFlock,
                                   exclusive ? FileLockMode::kExclusive : FileLockMode::kShared,
                                   FileLockWait::kNo);
  if (err == EWOULDBLOCK) return Fail(ERROR_LOCK_VIOLATION);
  if (err != 0) return Fail(Errno(err));
  return ERROR_SUCCESS;
}

uint32_t UnlockOpenFile(int fd) {
  const int err = Unlock(fd);
  if (err != 0) return Fail(Errno(err));
  return ERROR_SUCCESS;
}

uint32_t MapReadOnly(int fd, const void** view, uint64_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(Errno(errno));
  if (st.st_size == 0) return Fail(ERROR_FILE_INVALID);
  void* mapped = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) return Fail(Errno(errno));
  *view = mapped;
  *size = static_cast<uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

uint32_t UnmapView(const void* view, uint64_t size) {
  if (view == nullptr) return ERROR_SUCCESS;
  if (munmap(const_cast<void*>(view), static_cast<size_t>(size)) != 0) return Fail(Errno(errno));
  return ERROR_SUCCESS;
}

namespace {

// Copies every byte of `in` to `out`, at most `limit` (0: no bound): a
// Windows error number.
uint32_t CopyBytes(int in, int out, uint64_t limit) {
  char buffer[65536];
  for (uint64_t copied = 0;;) {
    uint32_t got = 0;
    if (const uint32_t rc = ReadFile(in, buffer, sizeof(buffer), &got); rc != ERROR_SUCCESS) {
      return rc;
    }
    if (got == 0) return ERROR_SUCCESS;
    copied += got;
    if (limit != 0 && copied > limit) return ERROR_FILE_TOO_LARGE;  // grew while copied
    for (uint32_t at = 0; at < got;) {
      uint32_t put = 0;
      if (const uint32_t rc = WriteFile(out, buffer + at, got - at, &put); rc != ERROR_SUCCESS) {
        return rc;
      }
      at += put;
    }
  }
}

}  // namespace

uint32_t CopyFileOver(const char* from, const char* to, const CopyOptions& options) {
  // Only a regular file is ever opened to be read: a FIFO would hold the
  // copy, a device act or never end.
  if (from == nullptr || *from == '\0') return Fail(ERROR_PATH_NOT_FOUND);
  if (to == nullptr || *to == '\0') return Fail(ERROR_PATH_NOT_FOUND);
  int in_fd = kNoFile;
  if (const int err = OpenRegularFile(from, !options.regular_only, &in_fd); err != 0) {
    return err == EACCES ? Fail(ERROR_ACCESS_DENIED) : OpenFailure(err, from);
  }
  ScopedFd in(in_fd);
  uint32_t rc = ERROR_SUCCESS;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return Fail(Errno(errno));
  if (options.max_bytes != 0 && static_cast<uint64_t>(st.st_size) > options.max_bytes) {
    return Fail(ERROR_FILE_TOO_LARGE);
  }
  // The target's folder is found once, as `to` names it; the target is
  // looked at, built, renamed and removed only through that descriptor, so
  // a folder swapped for a link meanwhile receives nothing.
  ScopedFd folder;
  std::string leaf;
  if (const int err = OpenFolderOf(to, &folder, &leaf); err != 0) {
    return err == EINVAL ? Fail(ERROR_ACCESS_DENIED) : OpenFailure(err, to);
  }
  // A copy onto the source itself (another name of it, a link to it) is
  // refused: the caller asked for two files.
  struct stat target;
  if (fstatat(folder.get(), leaf.c_str(), &target, 0) == 0 && SameFile(st, target)) {
    return Fail(ERROR_SHARING_VIOLATION);
  }
  const bool exists = fstatat(folder.get(), leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(target.st_mode)) return Fail(Errno(ELOOP));
  if (exists && S_ISDIR(target.st_mode)) return Fail(ERROR_ACCESS_DENIED);
  if (exists && options.fail_if_exists) return Fail(ERROR_FILE_EXISTS);
  // A target of another account's (neither root's nor the caller's) is not
  // his to keep once it holds the caller's content: it is replaced as if it
  // were new, so the copy is the caller's with the source's bits.
  const uid_t me = geteuid();
  const bool keep_target = exists && (target.st_uid == me || target.st_uid == 0);
  // Built beside the target and moved onto it whole, so a copy that fails
  // midway leaves the target as it was. A new file gets the source's
  // permission bits less the umask, never its set-user or set-group bit; a
  // replaced one keeps its own owner and permission bits (set-id bits
  // aside: they never pass to new contents).
  // The copy is made with its final bits from the start (those of a kept
  // target, else the source's): a copy of a file others may not read is
  // never readable by them through its temporary.
  const mode_t made_mode = keep_target ? target.st_mode & 0777 : st.st_mode & 0777;
  int out_fd = kNoFile;
  std::string temp;
  if (const int err = CreateFileBesideAt(folder.get(), leaf, made_mode, &out_fd, &temp); err != 0) {
    return Fail(Errno(err));
  }
  ScopedFd out(out_fd);
  rc = CopyBytes(in.get(), out.get(), options.max_bytes);
  if (rc == ERROR_SUCCESS && keep_target) {
    if ((target.st_uid != me || target.st_gid != getegid()) &&
        fchown(out.get(), target.st_uid, target.st_gid) != 0 && errno != EPERM) {
      rc = Win32FromErrno(Errno(errno));
    }
    if (rc == ERROR_SUCCESS && fchmod(out.get(), target.st_mode & 01777) != 0) {
      rc = Win32FromErrno(Errno(errno));
    }
  }
  if (rc == ERROR_SUCCESS && options.durable && fsync(out.get()) != 0) {
    rc = Win32FromErrno(Errno(errno));
  }
  if (close(out.release()) != 0 && rc == ERROR_SUCCESS) rc = Win32FromErrno(Errno(errno));
  if (rc == ERROR_SUCCESS) {
    const int err =
        RenameAt(folder.get(), temp.c_str(), leaf.c_str(), /*replace=*/!options.fail_if_exists);
    if (err == EEXIST) {
      rc = ERROR_FILE_EXISTS;  // made meanwhile: left as it is
    } else if (err != 0) {
      rc = Win32FromErrno(Errno(err));
    }
  }
  if (rc != ERROR_SUCCESS) {
    (void)UnlinkAt(folder.get(), temp.c_str());
    return Fail(rc);
  }
  if (options.durable) {
    if (const int err = SyncFolder(folder.get()); err != 0) return Fail(Errno(err));
  }
  return ERROR_SUCCESS;
}

namespace {

// Root's hold of what `path` names (a link at the last name itself unless
// `follow`), for the doors that answer from a path: O_PATH, which acts on
// nothing. One lookup where no link is on the way; else walked as every
// door walks, so another account's link leads only to what is his. 0 or
// errno (EACCES for a refusal, told by LastWalkRefusal).
int HoldWalked(const char* path, bool follow, ScopedFd* out) {
  if (path == nullptr || *path == '\0') return ENOENT;
  const int flags = O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  const int whole = OpenWithoutLinks(AT_FDCWD, path, flags, 0);
  const int err = whole < 0 ? errno : 0;
  if (!WalkInstead(err)) {
    ClearWalkRefusal();
    if (err == 0) out->reset(whole);
    return err;
  }
  if (follow && err == ELOOP) {
    if (const int quick = HoldThroughOwnLink(path, out); quick != kWalk) {
      ClearWalkRefusal();
      return quick;
    }
  }
  ScopedFd folder;
  WalkEnd end;
  if (const int walked = WalkToEntry(path, follow, &folder, &end); walked != 0) return walked;
  ScopedFd held(OpenAtRetrying(folder.get(), end.leaf.c_str(),
                               O_PATH | O_CLOEXEC | (end.kernel_link ? 0 : O_NOFOLLOW), 0));
  if (!held.valid()) return errno;
  if (const int refused = CheckEntryOwner(path, end, held.get()); refused != 0) return refused;
  *out = std::move(held);
  return 0;
}

}  // namespace

uint32_t DiskSpace(const char* path, uint64_t* available, uint64_t* total, uint64_t* free) {
  struct statvfs vfs;
  if (geteuid() == 0) {
    // Root answers for the disk its walk reaches, never one his link leads to.
    ScopedFd held;
    if (const int err = HoldWalked(path, true, &held); err != 0) return Fail(Errno(err));
    if (fstatvfs(held.get(), &vfs) != 0) return Fail(Errno(errno));
  } else if (statvfs(path, &vfs) != 0) {
    return Fail(Errno(errno));
  }
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  *available = static_cast<uint64_t>(vfs.f_bavail) * unit;
  *total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  *free = static_cast<uint64_t>(vfs.f_bfree) * unit;
  return ERROR_SUCCESS;
}

bool FileStatus::IsRegular() const { return S_ISREG(mode); }
bool FileStatus::IsDirectory() const { return S_ISDIR(mode); }
bool FileStatus::IsLink() const { return S_ISLNK(mode); }

namespace {

FileTimeSpec TimeOf(const struct statx_timestamp& t) {
  return FileTimeSpec{static_cast<int64_t>(t.tv_sec), static_cast<int32_t>(t.tv_nsec)};
}

// statx relative to `dir` (AT_FDCWD for a path, the descriptor itself with
// an empty name).
int StatAt(int dir, const char* name, int flags, FileStatus* status) {
  struct statx sx {};
  if (statx(dir, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return errno;
  FileStatus out;
  out.size = sx.stx_size;
  out.links = sx.stx_nlink;
  out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out.inode = sx.stx_ino;
  out.mode = sx.stx_mode;
  out.owner = sx.stx_uid;
  out.group = sx.stx_gid;
  out.access_time = TimeOf(sx.stx_atime);
  out.modify_time = TimeOf(sx.stx_mtime);
  out.change_time = TimeOf(sx.stx_ctime);
  out.birth_time = (sx.stx_mask & STATX_BTIME) != 0 ? TimeOf(sx.stx_btime) : out.modify_time;
  *status = out;
  return 0;
}

}  // namespace

int StatFile(const char* path, FileStatus* status, bool follow_link) {
  if (path == nullptr || *path == '\0') return ENOENT;
  if (geteuid() != 0) return StatAt(AT_FDCWD, path, follow_link ? 0 : AT_SYMLINK_NOFOLLOW, status);
  ScopedFd held;
  if (const int err = HoldWalked(path, follow_link, &held); err != 0) return err;
  return StatAt(held.get(), "", AT_EMPTY_PATH, status);
}

int StatOpenFile(int fd, FileStatus* status) { return StatAt(fd, "", AT_EMPTY_PATH, status); }

int StatEntryAt(int folder, const char* name, FileStatus* status) {
  if (name == nullptr || *name == '\0') return ENOENT;
  return StatAt(folder, name, AT_SYMLINK_NOFOLLOW, status);
}

PathKind StatPath(const char* path) {
  FileStatus st;
  if (const int err = StatFile(path, &st); err != 0) {
    errno = err;
    return PathKind::kUnknown;
  }
  if (st.IsRegular()) return PathKind::kRegular;
  if (st.IsDirectory()) return PathKind::kDirectory;
  return PathKind::kOther;
}

uint32_t PathSize(const char* path, uint64_t* size) {
  FileStatus st;
  if (const int err = StatFile(path, &st); err != 0) return Fail(Errno(err));
  *size = st.size;
  return ERROR_SUCCESS;
}

bool PathExists(const char* path) {
  FileStatus st;
  return StatFile(path, &st, false) == 0;
}

namespace {

// A listing of the opened folder `fd`, which the stream then owns; 0 or the
// errno.
int ListingOf(ScopedFd fd, ScopedDir* out) {
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return errno;
  (void)fd.release();
  out->reset(dir);
  return 0;
}

// Opens the folder `folder` for listing: for root walked as every door
// walks (a link on the way, or as the last name, judged), else by name.
int OpenListingOf(const char* folder, ScopedDir* out) {
  if (folder == nullptr || *folder == '\0') return ENOENT;
  if (geteuid() != 0) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return errno;
    out->reset(dir);
    return 0;
  }
  ScopedFd fd;
  WalkOptions walk;
  walk.readable = true;
  if (const int err = WalkFolders(folder, walk, &fd); err != 0) return err;
  return ListingOf(std::move(fd), out);
}

}  // namespace

uint32_t DirectoryReader::Open(const char* folder) {
  if (const int err = OpenListingOf(folder, &dir_); err != 0) {
    if (err == ENOTDIR) return Fail(ERROR_PATH_NOT_FOUND);
    return Fail(Errno(err));
  }
  dots_ = 0;
  return ERROR_SUCCESS;
}

uint32_t DirectoryReader::Next(std::string* name) {
  if (!dir_.valid()) return Fail(ERROR_INVALID_HANDLE);
  // Windows lists "." and ".." first; readdir has them anywhere.
  if (dots_ < 2) {
    *name = dots_ == 0 ? "." : "..";
    ++dots_;
    return ERROR_SUCCESS;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(static_cast<DIR*>(dir_.get()));
    if (entry == nullptr) {
      if (errno != 0) return Fail(Errno(errno));
      return Fail(ERROR_NO_MORE_FILES);
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    *name = entry->d_name;
    return ERROR_SUCCESS;
  }
}

int DirectoryReader::OpenFolder(const char* folder) {
  if (const int err = OpenListingOf(folder, &dir_); err != 0) return err;
  dots_ = 2;
  return 0;
}

namespace {

// Opens `name` relative to `at` as a folder, never through a link in its
// last name, and lists it.
int OpenListing(int at, const char* name, ScopedDir* out) {
  int opened;
  do {
    opened = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
  ScopedFd fd(opened);
  if (!fd.valid()) return errno;
  return ListingOf(std::move(fd), out);
}

}  // namespace

int DirectoryReader::OpenFolderNoLink(const char* folder) {
  ScopedFd fd;
  if (const int err = zb::os::OpenFolderNoLink(folder == nullptr ? "" : folder, &fd); err != 0) {
    return err;
  }
  if (const int err = ListingOf(std::move(fd), &dir_); err != 0) return err;
  dots_ = 2;
  return 0;
}

int DirectoryReader::OpenOf(int folder) {
  if (const int err = OpenListing(folder, ".", &dir_); err != 0) return err;
  dots_ = 2;
  return 0;
}

int DirectoryReader::OpenChild(const DirectoryReader& parent, const char* name) {
  if (!parent.dir_.valid()) return EBADF;
  if (const int err = OpenListing(dirfd(static_cast<DIR*>(parent.dir_.get())), name, &dir_);
      err != 0) {
    return err;
  }
  dots_ = 2;
  return 0;
}

bool DirectoryReader::NextName(std::string* name, int* err) {
  *err = 0;
  if (!dir_.valid()) {
    *err = EBADF;
    return false;
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = readdir(static_cast<DIR*>(dir_.get()));
    if (entry == nullptr) {
      *err = errno;
      return false;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    *name = entry->d_name;
    return true;
  }
}

int DirectoryReader::Status(const char* name, FileStatus* status, bool follow_link) const {
  if (!dir_.valid()) return EBADF;
  return StatAt(dirfd(static_cast<DIR*>(dir_.get())), name, follow_link ? 0 : AT_SYMLINK_NOFOLLOW,
                status);
}

int DirectoryReader::Remove(const char* name, bool folder) const {
  if (!dir_.valid()) return EBADF;
  if (unlinkat(dirfd(static_cast<DIR*>(dir_.get())), name, folder ? AT_REMOVEDIR : 0) != 0) {
    return errno;
  }
  return 0;
}

int DirectoryReader::Rename(const char* from, const char* to) const {
  if (!dir_.valid()) return EBADF;
  const int fd = dirfd(static_cast<DIR*>(dir_.get()));
  if (renameat(fd, from, fd, to) != 0) return errno;
  return 0;
}

uint32_t DirectoryReader::Close() {
  if (!dir_.valid()) return Fail(ERROR_INVALID_HANDLE);
  // Released first: closedir frees the stream even when it reports a failure.
  DIR* dir = static_cast<DIR*>(dir_.release());
  if (closedir(dir) != 0) return Fail(Errno(errno));
  return ERROR_SUCCESS;
}

namespace {

// Moves `from` to `to` where the file system has no exclusive rename. A hard
// link refuses an existing target just as well; a folder (or a file system
// without hard links) is looked at first, which leaves a small window.
int RenameByLink(int from_folder, const char* from, int to_folder, const char* to) {
  if (linkat(from_folder, from, to_folder, to, 0) == 0) {
    if (unlinkat(from_folder, from, 0) == 0) return 0;
    int err = errno;
    unlinkat(to_folder, to, 0);
    return err;
  }
  int err = errno;
  if (err != EPERM) return err;
  struct stat st;
  if (fstatat(to_folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return renameat(from_folder, from, to_folder, to) == 0 ? 0 : errno;
}

// The entry `path` names, as its folder (opened once by OpenFolderOf, so a
// folder someone else swapped for a link is not entered) and its last name
// there; a trailing slash asks for a folder (ENOTDIR for anything else). A
// last name "." or ".." is no entry to swap: root acts on it in the folder
// its walk reached, another caller by the plain call (`*by_name`).
struct Entry {
  ScopedFd folder;
  std::string leaf;
  bool by_name = false;
};
int FindEntry(const char* path, Entry* entry) {
  if (path == nullptr || *path == '\0') return ENOENT;
  std::string name(path);
  bool folder_only = false;  // "name/" names a folder, as the kernel reads it
  while (name.size() > 1 && name.back() == '/') {
    name.pop_back();
    folder_only = true;
  }
  // Decided by the path alone: a walk that failed (a name that changed
  // under it, say) is never a reason to act by name.
  if (!NamesEntry(name)) {
    const size_t slash = name.rfind('/');
    if (geteuid() != 0 || slash == std::string::npos) {
      entry->by_name = true;
      return 0;
    }
    // "a/b/." or "a/b/..": root walks to "a/b" first and acts on "." or
    // ".." there, which the kernel never removes or renames.
    WalkOptions walk;
    if (const int err = WalkFolders(slash == 0 ? "/" : name.substr(0, slash), walk, &entry->folder);
        err != 0) {
      return err;
    }
    entry->leaf = name.substr(slash + 1);
    return 0;
  }
  if (const int err = OpenFolderOf(name, &entry->folder, &entry->leaf); err != 0) return err;
  struct stat st;
  if (folder_only &&
      fstatat(entry->folder.get(), entry->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    return ENOTDIR;
  }
  return 0;
}

}  // namespace

int RenameNoReplace(const char* from, const char* to) {
  Entry source, target;
  if (const int err = FindEntry(from, &source); err != 0) return err;
  if (const int err = FindEntry(to, &target); err != 0) return err;
  const int from_folder = source.by_name ? AT_FDCWD : source.folder.get();
  const int to_folder = target.by_name ? AT_FDCWD : target.folder.get();
  const char* from_name = source.by_name ? from : source.leaf.c_str();
  const char* to_name = target.by_name ? to : target.leaf.c_str();
  if (renameat2(from_folder, from_name, to_folder, to_name, RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EINVAL: the file system cannot do it (or a folder would go into itself,
  // which the fallback reports the same way); ENOSYS: nor can the kernel.
  if (err == EINVAL || err == ENOSYS)
    return RenameByLink(from_folder, from_name, to_folder, to_name);
  return err;
}

int RtRename(const char* from, const char* to) {
  const int err = RenameNoReplace(from, to);
  if (err != 0) SetLastErrorFromErrno(Errno(err));
  return err;
}

int RtReplace(const char* from, const char* to) {
  Entry source, target;
  int err = FindEntry(from, &source);
  if (err == 0) err = FindEntry(to, &target);
  if (err == 0 && renameat(source.by_name ? AT_FDCWD : source.folder.get(),
                           source.by_name ? from : source.leaf.c_str(),
                           target.by_name ? AT_FDCWD : target.folder.get(),
                           target.by_name ? to : target.leaf.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) SetLastErrorFromErrno(Errno(err));
  return err;
}

int RtRemoveDirectory(const char* folder) {
  Entry entry;
  if (const int err = FindEntry(folder, &entry); err != 0) return err;
  if (entry.by_name) return rmdir(folder) == 0 ? 0 : errno;
  return unlinkat(entry.folder.get(), entry.leaf.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

namespace {

// Makes a new file `folder_part` + ".<base>.<random>" relative to `at`.
int CreateHiddenFile(int at, const std::string& folder_part, const std::string& base_name,
                     uint32_t mode, int* fd, std::string* temp) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static constexpr size_t kKeptName = 200;  // leaves room for the marks within NAME_MAX
  const std::string base = base_name.substr(0, kKeptName);
  if (base.empty() || base.find('/') != std::string::npos) return EINVAL;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
      return errno != 0 ? errno : EIO;
    }
    std::string name = folder_part + "." + base + ".";
    for (const unsigned char byte : random) name += kChars[byte % (sizeof(kChars) - 1)];
    int opened;
    do {
      opened = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode & 0777));
    } while (opened < 0 && errno == EINTR);
    if (opened >= 0) {
      *fd = opened;
      *temp = std::move(name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

int CreateFileBeside(const std::string& target, uint32_t mode, int* fd, std::string* temp) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1);
  if (geteuid() == 0 && !folder.empty()) {
    // Made in the folder root's walk reaches, never by a name looked up again.
    ScopedFd held;
    std::string leaf;
    if (const int err = WalkToFolderOf(target, false, &held, &leaf); err != 0) return err;
    std::string name;
    if (const int err = CreateHiddenFile(held.get(), "", leaf, mode, fd, &name); err != 0) {
      return err;
    }
    *temp = folder + name;
    return 0;
  }
  return CreateHiddenFile(AT_FDCWD, folder, base, mode, fd, temp);
}

int CreateFileBesideAt(int folder, const std::string& name, uint32_t mode, int* fd,
                       std::string* temp) {
  return CreateHiddenFile(folder, "", name, mode, fd, temp);
}

int RenameAt(int folder, const char* from, const char* to, bool replace) {
  if (renameat2(folder, from, folder, to, replace ? 0 : RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (replace || (err != EINVAL && err != ENOSYS)) return err;
  // No exclusive rename here: a hard link refuses an existing target as well.
  if (linkat(folder, from, folder, to, 0) != 0) return errno;
  (void)unlinkat(folder, from, 0);
  return 0;
}

int UnlinkAt(int folder, const char* name) { return unlinkat(folder, name, 0) == 0 ? 0 : errno; }

int RemoveFolderAt(int folder, const char* name) {
  return unlinkat(folder, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

int RenameBetween(int from_folder, const char* from, int to_folder, const char* to) {
  return renameat(from_folder, from, to_folder, to) == 0 ? 0 : errno;
}

int SyncFolder(int folder) { return fsync(folder) == 0 ? 0 : errno; }

namespace {

// `path` as its folder and the last name there; EINVAL when it names no
// entry (a last name "", "." or "..").
int SplitAtLastName(const std::string& path, std::string* where, std::string* name) {
  const size_t slash = path.rfind('/');
  *name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name->empty() || *name == "." || *name == "..") return EINVAL;
  *where = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  while (where->size() > 1 && where->back() == '/') where->pop_back();
  return 0;
}

}  // namespace

int WalkToFolderOf(const std::string& path, bool readable, ScopedFd* folder, std::string* leaf) {
  std::string where, name;
  if (const int err = SplitAtLastName(path, &where, &name); err != 0) return err;
  // Every level from a descriptor: a link on the way leads only where
  // whoever placed it could go himself.
  WalkOptions walk;
  walk.readable = readable;
  if (const int err = WalkFolders(where, walk, folder); err != 0) {
    // A refusal names the path the caller gave.
    if (const WalkRefusal refused = LastWalkRefusal(); !refused.why.empty()) {
      SetWalkRefusal(path, refused.why);
    }
    return err;
  }
  *leaf = std::move(name);
  return 0;
}

int OpenFolderOf(const std::string& path, ScopedFd* folder, std::string* leaf) {
  if (geteuid() == 0) return WalkToFolderOf(path, true, folder, leaf);
  std::string where, name;
  if (const int err = SplitAtLastName(path, &where, &name); err != 0) return err;
  const size_t up = where.rfind('/');
  const std::string last = where.substr(up == std::string::npos ? 0 : up + 1);
  int opened;
  if (where == "/" || last == "." || last == "..") {
    opened = OpenAtRetrying(AT_FDCWD, where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } else {
    // The folder itself is never a link that someone else could have put
    // there (the rule of the trusted walks): its name then leads to it.
    const std::string above = up == std::string::npos ? "." : up == 0 ? "/" : where.substr(0, up);
    const ScopedFd parent(
        OpenAtRetrying(AT_FDCWD, above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!parent.valid()) return errno;
    opened = OpenAtRetrying(parent.get(), last.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (opened < 0 && (errno == ELOOP || errno == ENOTDIR) &&
        LinkPlacedByRootOrCaller(parent.get(), last.c_str())) {
      opened = OpenAtRetrying(parent.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
  }
  if (opened < 0) return errno;
  folder->reset(opened);
  *leaf = std::move(name);
  return 0;
}

int MakePrivateFolderAt(int parent, std::string* name, bool unique, ScopedFd* out) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (name->empty() || name->find('/') != std::string::npos) return EINVAL;
  std::string made = *name;
  for (int attempt = 0;; ++attempt) {
    if (unique) {
      unsigned char random[6];
      if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) {
        return errno != 0 ? errno : EIO;
      }
      made = *name + ".";
      for (const unsigned char byte : random) made += kChars[byte % (sizeof(kChars) - 1)];
    }
    if (mkdirat(parent, made.c_str(), 0700) == 0) break;
    if (errno != EEXIST || !unique || attempt >= 100) return errno;
  }
  const int opened =
      OpenAtRetrying(parent, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  ScopedFd held(opened);
  if (!held.valid()) return errno;
  struct stat st;
  if (fstat(held.get(), &st) != 0) return errno;
  // Swapped between the making and the open: not ours to use.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EEXIST;
  *out = std::move(held);
  *name = std::move(made);
  return 0;
}

int RtUnlink(const char* path) {
  Entry entry;
  if (const int err = FindEntry(path, &entry); err != 0) return err;
  if (entry.by_name) return unlink(path) == 0 ? 0 : errno;
  return unlinkat(entry.folder.get(), entry.leaf.c_str(), 0) == 0 ? 0 : errno;
}

namespace {

int MakeDirectoryEntry(const char* folder, mode_t mode) {
  Entry entry;
  if (const int err = FindEntry(folder, &entry); err != 0) return err;
  if (entry.by_name) return mkdir(folder, mode) == 0 ? 0 : errno;
  return mkdirat(entry.folder.get(), entry.leaf.c_str(), mode) == 0 ? 0 : errno;
}

}  // namespace

int RtMakeDirectory(const char* folder) { return MakeDirectoryEntry(folder, 0777); }

int MakeFolders(const std::string& path, const MakeFoldersOptions& options, std::string* failed,
                bool* last_level) {
  if (path.empty()) return ENOENT;
  // A folder there already, reached without a link: nothing to make.
  if (const ScopedFd there(
          OpenWithoutLinks(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
      there.valid()) {
    return 0;
  }
  struct stat st;
  if (!options.no_follow && geteuid() != 0 && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return 0;
  }
  return MakeFoldersAndOpen(path, options, nullptr, failed, last_level);
}

int MakeFoldersAndOpen(const std::string& path, const MakeFoldersOptions& options, ScopedFd* folder,
                       std::string* failed, bool* last_level) {
  WalkOptions walk;
  // Root follows a link only as judged, whatever the options: another
  // account's link leads root only into his own folders.
  walk.links = options.no_follow && !options.follow_trusted_links ? WalkLinks::kNever
               : options.no_follow || geteuid() == 0              ? WalkLinks::kPlaced
                                                                  : WalkLinks::kFollow;
  walk.make = true;
  walk.mode = options.mode;
  walk.exact_mode = options.exact_mode;
  walk.readable = folder != nullptr;
  WalkEnd end;
  const int err = WalkFolders(path, walk, folder, failed, &end);
  if (last_level != nullptr) *last_level = err != 0 && end.last_level;
  return err;
}

int RtMakePrivateDirectory(const char* folder) { return MakeDirectoryEntry(folder, 0700); }

int RtMakeUniqueDirectory(std::string* prefix) {
  std::string name = *prefix + "XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return errno;
  *prefix = name;
  return 0;
}

int CopyOwnerAndModeOpen(const FileStatus& from, int to, bool with_time) {
  struct stat target;
  if (fstat(to, &target) != 0) return errno;
  if (!S_ISREG(target.st_mode)) return EACCES;
  // Owner first: fchown clears set-id bits, and none are given anyway.
  if ((target.st_uid != from.owner || target.st_gid != from.group) &&
      fchown(to, from.owner, from.group) != 0 && errno != EPERM) {
    return errno;
  }
  if (fchmod(to, static_cast<mode_t>(from.mode & 0777)) != 0) return errno;
  if (with_time) {
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {from.modify_time.seconds, from.modify_time.nanoseconds}};
    if (futimens(to, times) != 0) return errno;
  }
  return 0;
}

void* OpenPrivateAppendStream(const char* path) {
  // The typed open: what stands at the name is typed on a descriptor that
  // acts on nothing before it is opened, so a FIFO never holds the writer
  // and a device is never opened; a link is refused.
  OpenOptions options;
  options.access = FileAccess::kWrite;
  options.create = options.append = true;
  options.files_and_folders_only = true;
  options.links = LinkPolicy::kNeverFollow;
  options.mode = 0600;
  int opened = kNoFile;
  if (const int err = OpenDescriptor(path, options, &opened); err != 0) {
    errno = err;
    return nullptr;
  }
  ScopedFd fd(opened);
  // Only a regular file of our own: another user's file planted under the
  // name is not appended to.
  struct stat st;
  int err = 0;
  if (fstat(fd.get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    err = EACCES;
  }
  if (err != 0) {
    fd.reset();
    errno = err;
    return nullptr;
  }
  FILE* stream = fdopen(fd.get(), "a");
  if (stream == nullptr) {
    err = errno;
    fd.reset();
    errno = err;
    return nullptr;
  }
  (void)fd.release();  // the stream owns it now
  return stream;
}

namespace {

// Opens (creating with `mode` when missing) the folder `name` inside `parent`
// without following a link, and checks owner and mode; empty when refused.
ScopedFd OpenTrustedFolder(int parent, const char* name, mode_t mode, uid_t owner,
                           bool private_folder) {
  if (mkdirat(parent, name, mode) != 0 && errno != EEXIST) return ScopedFd();
  ScopedFd fd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return fd;
  struct stat st {};
  bool ok = fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == owner;
  const mode_t forbidden = private_folder ? (S_IWGRP | S_IWOTH) : S_IWOTH;
  if (ok && (st.st_mode & forbidden) != 0) ok = private_folder && fchmod(fd.get(), 0700) == 0;
  if (!ok) fd.reset();
  return fd;
}

}  // namespace

bool EnsureTrustedFolderChain(const std::string& base, const std::vector<std::string>& components,
                              uint32_t mode, uint32_t owner, bool private_folder) {
  ScopedFd fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& component : components) {
    if (!fd.valid()) break;
    fd = OpenTrustedFolder(fd.get(), component.c_str(), static_cast<mode_t>(mode),
                           static_cast<uid_t>(owner), private_folder);
  }
  return fd.valid();
}

bool IsPrivateFolderOfEffectiveUser(const char* path) {
  struct stat st {};
  // The name itself, not a link there: a link is its placer's to change.
  return path != nullptr && path[0] == '/' && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

uint32_t EffectiveUserId() { return static_cast<uint32_t>(geteuid()); }

std::string HomeAnchorOf(const std::string& path, const std::vector<std::string>& more_homes) {
  std::vector<std::string> homes = more_homes;
  for (AccountProfile& profile : AccountProfiles()) homes.push_back(std::move(profile.home));
  std::string anchor = "/";
  for (std::string& home : homes) {
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() > anchor.size() && path.compare(0, home.size(), home) == 0 &&
        (path.size() == home.size() || path[home.size()] == '/')) {
      anchor = std::move(home);
    }
  }
  return anchor;
}

int OpenFolderBelowHome(const std::string& path, ScopedFd* out) {
  if (path.empty() || path[0] != '/') return ENOENT;
  const std::string anchor = HomeAnchorOf(path);
  int fd = -1;
  const std::string below = anchor == "/" ? path : path.substr(anchor.size());
  if (const int err = OpenBelowNoFollow(anchor, below, true, &fd); err != 0) return err;
  out->reset(fd);
  return 0;
}

int OpenFolderNoLink(const std::string& folder, ScopedFd* out) {
  const std::string name = NamedFolder(folder);
  if (name.empty()) return ENOENT;
  if (geteuid() == 0) {
    // Root walks the levels above as every door does (WalkFolders).
    WalkOptions walk;
    walk.last_link_refused = true;
    walk.readable = true;
    return WalkFolders(name, walk, out);
  }
  int fd;
  do {
    fd = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

int OpenFolderAt(int parent, const char* name, uint32_t make_mode, ScopedFd* out) {
  if (name == nullptr || *name == '\0') return ENOENT;
  if (make_mode != 0 && mkdirat(parent, name, static_cast<mode_t>(make_mode & 07777)) != 0 &&
      errno != EEXIST) {
    return errno;
  }
  int fd;
  do {
    fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

std::string OpenedFolderName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool CurrentFolder(std::string* folder) {
  std::unique_ptr<char, decltype(&free)> here(getcwd(nullptr, 0), &free);
  if (!here) return false;
  folder->assign(here.get());
  return true;
}

int CheckWriteAccess(const char* path, bool search) {
  const int wanted = W_OK | (search ? X_OK : 0);
  return faccessat(AT_FDCWD, path, wanted, AT_EACCESS) == 0 ? 0 : errno;
}

int CheckWriteAccessAt(int folder, const char* name, bool search) {
  const int wanted = W_OK | (search ? X_OK : 0);
  return faccessat(folder, name, wanted, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

static_assert(sizeof(IoSlice) == sizeof(struct iovec) &&
              offsetof(IoSlice, data) == offsetof(struct iovec, iov_base) &&
              offsetof(IoSlice, size) == offsetof(struct iovec, iov_len));

int WriteAll(int fd, IoSlice* slices, int count, int* calls) {
  if (calls) *calls = 0;
  while (count > 0) {
    // One piece: write(2) skips copying the vector in.
    const ssize_t n = count == 1 ? write(fd, slices->data, slices->size)
                                 : writev(fd, reinterpret_cast<struct iovec*>(slices), count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (calls) ++*calls;
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= slices->size) {
      left -= slices->size;
      ++slices;
      --count;
    }
    if (count > 0) {
      slices->data = static_cast<char*>(slices->data) + left;
      slices->size -= left;
    }
  }
  return 0;
}

int ReadAt(int fd, void* buffer, size_t count, uint64_t offset, size_t* done) {
  ssize_t n;
  do {
    n = pread(fd, buffer, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *done = static_cast<size_t>(n);
  return 0;
}

int WriteAt(int fd, const void* data, size_t count, uint64_t offset, size_t* done) {
  ssize_t n;
  do {
    n = pwrite(fd, data, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  *done = static_cast<size_t>(n);
  return 0;
}

int CurrentPosition(int fd, uint64_t* position) {
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (at < 0) return errno;
  *position = static_cast<uint64_t>(at);
  return 0;
}

int LinksAndSize(int fd, uint64_t* links, uint64_t* size) {
  struct statx sx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_NLINK | STATX_SIZE, &sx) == 0 &&
      (sx.stx_mask & (STATX_NLINK | STATX_SIZE)) == (STATX_NLINK | STATX_SIZE)) {
    *links = sx.stx_nlink;
    *size = sx.stx_size;
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  *links = st.st_nlink;
  *size = static_cast<uint64_t>(st.st_size);
  return 0;
}

bool IsOpenForReadWrite(int fd) { return (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR; }

int SyncData(int fd) { return fdatasync(fd) == 0 ? 0 : errno; }

int TryLockExclusive(int fd) {
  return SetWholeFileLock(fd, FileLockKind::kFlock, FileLockMode::kExclusive, FileLockWait::kNo);
}

int Unlock(int fd) {
  return SetWholeFileLock(fd, FileLockKind::kFlock, FileLockMode::kUnlock, FileLockWait::kNo);
}

int CloseDescriptor(int fd) {
  if (fd < 0) return 0;
  const CancelGuard no_terminate;  // as CloseFile
  return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

void PushPathLevels(const std::string& path, std::vector<std::string>* pending) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  pending->insert(pending->end(), names.rbegin(), names.rend());
}

bool LinkPlacedByRootOrCaller(int dir, const char* name) {
  const uid_t me = geteuid();
  struct stat folder;
  if (fstat(dir, &folder) != 0 || (folder.st_uid != 0 && folder.st_uid != me)) return false;
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  if (folder.st_uid != 0 || (folder.st_mode & S_ISVTX) == 0) return false;
  struct stat link;
  return fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
         (link.st_uid == 0 || link.st_uid == me);
}

}  // namespace zb::os
