// ZBDirectory, ZBDirectoryW, ZBChildProcess and the free file and socket helpers.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/zblib/shared/directory_listing.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/process.h"
#include "platform/os/utf.h"
#include "shared/zblib/kxfileutility.h"

namespace {

// Each listing loop skips these two names, so copying, removing and summing never act on the
// folder itself or on its parent.
bool IsDots(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Longest folder name ZBDirectory::open() takes, in bytes without the terminator: 1023 passes,
// 1024 is refused.
constexpr size_t kMaxFolder = 1023;
// Limit for a joined folder and entry name. A folder of 1023 bytes without a closing slash leaves
// 3 bytes for the name: 1023 + 1 + 3 = 1027.
constexpr size_t kMaxEntryPath = 1027;

}  // namespace

// --- ZBDirectory ----------------------------------------------------------------

ZBDirectory::ZBDirectory() : listing_(new zb_internal::DirectoryListing) {
  setDebugPrefix("DIRECTORY");
}

// The listing is owned through a raw pointer, made in the constructor and freed only here, so the
// methods use it without a null check.
ZBDirectory::~ZBDirectory() {
  (void)close();
  delete listing_;
}

// Returns 0 or -1, with the reason in lastError_. A null or empty name is refused before close(),
// so a listing already open stays as it was; a name that is too long is refused after close(), so
// the earlier listing is gone.
int ZBDirectory::open(const char* folder) {
  if (folder == nullptr || *folder == '\0') {
    lastError_ = -1;
    debug(1, "open: dirname is a null string\n");
    return -1;
  }
  (void)close();
  // A longer name is refused rather than cut to another folder's name.
  if (strlen(folder) > kMaxFolder) {
    lastError_ = static_cast<int32_t>(ERROR_FILENAME_EXCED_RANGE);
    debug(1, "open: folder name too long\n");
    return -1;
  }
  uint32_t code = 0;
  // Two codes come back: the returned one is kept for the caller, the other goes only into the
  // debug line.
  lastError_ = listing_->Open(folder, &code);
  if (lastError_ != 0) {
    debug(1, "open: FindFirstFile %s failed, errno %u\n", folder, code);
    return -1;
  }
  // Stored only once the listing is open, because entryPath() builds every full path from it.
  snprintf(folder_, sizeof(folder_), "%s", folder);
  return 0;
}

// Gives the next entry's bare name, dot entries included. The text belongs to the listing's
// string, so the caller must not free it. A null result means either the end or a failure, and
// only lastError_ tells which: 0 is the ordinary end.
char* ZBDirectory::read() {
  std::string* name = listing_->Read(&lastError_);
  if (name != nullptr) return name->data();
  if (lastError_ == -1) {
    debug(1, "read: not open\n");
  } else if (lastError_ != 0) {
    debug(1, "read: FindNextFile failed, code %d\n", lastError_);
  }
  return nullptr;
}

int ZBDirectory::close() { return listing_->Close(); }

// Joins the opened folder and a name. When the result is too long it returns false with lastError_
// set, and the loops that call it give up at that entry.
bool ZBDirectory::entryPath(const char* name, std::string* path) {
  std::string folder(folder_);
  // One closing slash is dropped before the join adds its own: "/data/" and "x" give "/data/x",
  // and the root "/" gives "/x".
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  *path = folder + "/" + name;
  if (path->size() > kMaxEntryPath) {
    lastError_ = static_cast<int32_t>(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// Copies what is left of the listing, so entries already taken by read() are not copied. The first
// failure ends the run, and files copied before it stay in the target. The skip name is compared
// without regard to case.
int ZBDirectory::copyFiles(const char* target, const char* skip) {
  if (!listing_->is_open()) {
    debug(1, "copyFiles to %s attempted before open\n", target != nullptr ? target : "NULL");
    return -1;
  }
  std::string to(target != nullptr ? target : "");
  if (!to.empty() && to.back() == '/') to.pop_back();
  while (char* name = read()) {
    if (IsDots(name) || (skip != nullptr && strcasecmp(name, skip) == 0)) continue;
    std::string from;
    if (!entryPath(name, &from)) return -1;
    const std::string dest = to + "/" + name;
    int code = 0;
    if (ZBCopyFile(from.c_str(), dest.c_str(), &code) != 0) {
      debug(1, "copyFiles cannot copy '%s' to '%s', code %d\n", from.c_str(), dest.c_str(), code);
      // ZBCopyFile reports through its own argument, so the code is carried over to the place
      // where read() leaves its errors.
      lastError_ = code;
      return -1;
    }
  }
  // The loop ends the same way at the last entry and on a failed read; without this test a partly
  // read folder would count as fully copied.
  if (lastError_ != 0) {
    debug(1, "copyFiles %s to %s directory read failed\n", folder_, to.c_str());
    return -1;
  }
  return 0;
}

// Unlinks entries from the listing's current position on, stopping at the first failure with the
// earlier ones already gone. Because case is ignored, a keep name of "a.txt" also spares "A.TXT",
// which on Linux can be a second file.
int ZBDirectory::removeFiles(const char* keep) {
  if (!listing_->is_open()) {
    debug(1, "removeFiles attempted before open\n");
    return -1;
  }
  debug(1, "removeFiles from %s (except %s)\n", folder_, keep != nullptr ? keep : "NULL");
  while (char* name = read()) {
    if (IsDots(name) || (keep != nullptr && strcasecmp(name, keep) == 0)) continue;
    std::string path;
    if (!entryPath(name, &path)) return -1;
    if (int err = zb::os::RtUnlink(path.c_str()); err != 0) {
      lastError_ = err;
      debug(1, "removeFiles unlink %s failed, errno %d\n", path.c_str(), err);
      return -1;
    }
  }
  if (lastError_ != 0) {
    debug(1, "removeFiles directory read failed\n");
    return -1;
  }
  return 0;
}

// Opens every entry and seeks to its end to learn its length. Files of 10 and 20 bytes give 30 and
// a folder with no entries gives 0. One entry that can't be opened makes the whole result -1; no
// partial sum is returned.
int64_t ZBDirectory::sumSizes() {
  if (!listing_->is_open()) {
    debug(1, "sumSizes attempted before open\n");
    return -1;
  }
  int64_t total = 0;
  while (char* name = read()) {
    if (IsDots(name)) continue;
    std::string path;
    if (!entryPath(name, &path)) return -1;
    ZBFile file;
    if (file.open(path.c_str(), ZBFile::OPEN_READ, 0) != 0) {
      // The file object keeps its own error, which would be lost with it on return.
      lastError_ = file.getLastError();
      debug(1, "sumSizes open %s failed, code %d\n", path.c_str(), lastError_);
      return -1;
    }
    if (file.seek(0, ZBFile::SEEK_FROM_END) != 0) {
      lastError_ = file.getLastError();
      debug(1, "sumSizes seek to end for %s failed, code %d\n", path.c_str(), lastError_);
      return -1;
    }
    // After the seek to the end, the offset is the file's length.
    total += file.getCurOffset();
  }
  if (lastError_ != 0) {
    debug(1, "sumSizes directory read failed\n");
    return -1;
  }
  return total;
}

// Matches a plain, case-sensitive piece of the name, not a wildcard: "log" finds "catalog.txt".
// Returns 0 with the full path in result, 1 when nothing matches or part is null, and -1 on an
// error. The listing stays where the match was, so a second call goes on to later entries.
int ZBDirectory::findFileByPattern(const char* part, std::string& result, int /*unused*/) {
  if (!listing_->is_open()) {
    debug(1, "ERROR: findFileByPattern() try to find file before open\n");
    return -1;
  }
  if (part == nullptr) return 1;
  while (char* name = read()) {
    if (IsDots(name) || strstr(name, part) == nullptr) continue;
    std::string path;
    if (!entryPath(name, &path)) return -1;
    result = path;
    return 0;
  }
  if (lastError_ != 0) {
    debug(1, "findFileByPattern() '%s' - directory read failed\n", part);
    return -1;
  }
  return 1;
}

// Needs no open listing, since it asks about the given path alone. Each output pointer may be
// null.
int ZBDirectory::getFreeSpace(char* path, uint64_t* freeKb, uint64_t* totalKb, uint32_t* unit) {
  // Linux paths are used as given: "/" is the root, not a drive prefix.
  const char* root = path != nullptr && *path != '\0' ? path : "/";
  uint64_t available = 0;
  uint64_t total = 0;
  uint64_t free = 0;
  uint32_t rc = zb::os::DiskSpace(root, &available, &total, &free);
  if (rc != ERROR_SUCCESS) {
    // A missing path is reported under the file-not-found code, so callers see one code for both
    // cases.
    lastError_ = static_cast<int32_t>(rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc);
    return -1;
  }
  // The two differ on file systems that hold back blocks for root. That is only logged; the caller
  // gets the available figure.
  if (available != free) {
    debug(1, "GetDiskFreeSpaceEx freeBytesAvailable %llu != totalFreeBytes %llu\n",
          static_cast<unsigned long long>(available), static_cast<unsigned long long>(free));
  }
  // Whole kilobytes, rounded down: 2047 bytes give 1.
  if (freeKb != nullptr) *freeKb = available / 1024;
  if (totalKb != nullptr) *totalKb = total / 1024;
  if (unit != nullptr) *unit = 1024;
  return 0;
}

// --- ZBDirectoryW ---------------------------------------------------------------

ZBDirectoryW::ZBDirectoryW() : listing_(new zb_internal::DirectoryListing) {
  setDebugPrefix("WDIRECTORY");
}

ZBDirectoryW::~ZBDirectoryW() {
  (void)close();
  delete listing_;
}

// The name is turned into UTF-8 for the same kind of listing that ZBDirectory uses.
int ZBDirectoryW::open(const wchar_t* folder) {
  if (folder == nullptr || *folder == L'\0') {
    lastError_ = -1;
    return -1;
  }
  uint32_t code = 0;
  lastError_ = listing_->Open(zb::os::WideToUtf8(folder).c_str(), &code);
  return lastError_ == 0 ? 0 : -1;
}

wchar_t* ZBDirectoryW::read() {
  const std::string* name = listing_->Read(&lastError_);
  if (name == nullptr) return nullptr;
  // The wide text lives in entry_ and is replaced by the next successful read, so a caller that
  // wants to keep a name must copy it.
  entry_ = zb::os::Utf8ToWide(*name);
  return entry_.data();
}

int ZBDirectoryW::close() { return listing_->Close(); }

// --- ZBChildProcess ---------------------------------------------------------------

namespace {

// Builds the child's argument list, whose first item is by custom the program's own name. With
// null or empty args the program path takes that place; {"ls", "-l", nullptr} gives two items. The
// pointers are borrowed, so the strings must outlive the spawn.
std::vector<const char*> ArgumentVector(const char* program, char* const* args) {
  std::vector<const char*> argv;
  if (args != nullptr && args[0] != nullptr) {
    for (char* const* arg = args; *arg != nullptr; ++arg) argv.push_back(*arg);
  } else {
    argv.push_back(program);
  }
  return argv;
}

}  // namespace

ZBChildProcess::ZBChildProcess() {
  setDebugPrefix("CHILDPROCESS");
  snprintf(failureMessage_, sizeof(failureMessage_), "%s", "unknown failure");
}

ZBChildProcess::~ZBChildProcess() {
  // Flushes and closes: cancellation points, which a destructor must not be.
  const zb::os::CancelGuard noTerminate;
  (void)errorFile.close();
  (void)close();
}

// Starts a child whose input and output are piped to this object: reading here takes its output,
// writing here feeds its input. With errorFlag alone, its errors join the output; with separate as
// well, they arrive through errorFile. An object starts one child at most.
int ZBChildProcess::spawnConnected(const char* program, char* const* args, bool errorFlag,
                                   bool separate) {
  if (spawned_) {
    setLastError(-1);
    return -1;
  }
  auto pipeFailed = [this](int which) {
    setLastError(static_cast<int32_t>(zb::os::GetLastError()));
    snprintf(failureMessage_, sizeof(failureMessage_), "CreatePipe (%d) failed", which);
    return -1;
  };
  // An early return closes whatever was made so far. After a good spawn the child's ends close
  // here too; a write end left open in the parent would keep reads from ever seeing the end of the
  // output.
  zb::os::ScopedFd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  if (zb::os::CreatePipe(&inRead, &inWrite) != ERROR_SUCCESS) return pipeFailed(1);
  if (zb::os::CreatePipe(&outRead, &outWrite) != ERROR_SUCCESS) return pipeFailed(2);
  // The child's standard error gets a pipe of its own; the error file only
  // reads it (a write end with no reader would serve nobody).
  const bool ownErrorPipe = errorFlag && separate;
  if (ownErrorPipe && zb::os::CreatePipe(&errRead, &errWrite) != ERROR_SUCCESS) {
    return pipeFailed(4);
  }
  zb::os::ChildHandles handles;
  handles.std_input = inRead.get();
  handles.std_output = outWrite.get();
  if (ownErrorPipe) {
    handles.std_error = errWrite.get();
  } else if (errorFlag) {
    handles.std_error = outWrite.get();
  }
  zb::os::ScopedChild child;
  uint32_t rc =
      zb::os::SpawnProcess(program, ArgumentVector(program, args), handles, false, &child);
  if (rc != ERROR_SUCCESS) {
    setLastError(static_cast<int32_t>(rc));
    snprintf(failureMessage_, sizeof(failureMessage_), "%s", "CreateProcess failed");
    return -1;
  }
  // Set only after success, so a failed spawn may be tried again on the same object.
  spawned_ = true;
  // Reaped by wait(); an object dropped unwaited leaves the child running.
  pid_ = child.release();
  int result = setHandles(outRead.release(), inWrite.release(), OPEN_READWRITE);
  if (ownErrorPipe) result = errorFile.setHandles(errRead.release(), kNoHandle, OPEN_READ);
  return result;
}

// Starts a detached child with no pipes, so there is nothing to read or write here; wait() can
// still collect its exit code.
int ZBChildProcess::spawnDisconnected(const char* program, char* const* args) {
  if (spawned_) {
    setLastError(-1);
    return -1;
  }
  zb::os::ScopedChild child;
  uint32_t rc =
      zb::os::SpawnProcess(program, ArgumentVector(program, args), {}, /*detached=*/true, &child);
  if (rc != ERROR_SUCCESS) {
    setLastError(static_cast<int32_t>(rc));
    snprintf(failureMessage_, sizeof(failureMessage_), "%s", "CreateProcess failed");
    return -1;
  }
  spawned_ = true;
  pid_ = child.release();
  return 0;
}

// Works once per child and turns its exit code into the result: 0 gives 0, while 3 gives -1 with a
// last error of 3. It doesn't drain the pipes, so a child blocked on a full output pipe would
// block this call too.
int ZBChildProcess::wait() {
  if (!spawned_ || waited_) {
    setLastError(-1);
    return -1;
  }
  uint32_t exitCode = 0;
  uint32_t rc = zb::os::WaitChild(pid_, &exitCode);
  // Set even when the wait failed, because a collected process id may be given to another process.
  waited_ = true;
  if (rc != ERROR_SUCCESS) {
    snprintf(failureMessage_, sizeof(failureMessage_), "%s", "GetExitCodeProcess failed");
    setLastError(static_cast<int32_t>(rc));
    return -1;
  }
  if (exitCode != 0) {
    snprintf(failureMessage_, sizeof(failureMessage_), "%s", "Child exited with error");
    setLastError(static_cast<int32_t>(exitCode));
    return -1;
  }
  return 0;
}

// --- Free functions -------------------------------------------------------------

int ZBCopyFile(const char* source, const char* target, int* error) {
  ZBTDebuggable log;
  log.setDebugPrefix("KXCOPYFILE");
  uint32_t rc = zb::os::CopyFileOver(source, target);
  if (rc != ERROR_SUCCESS) {
    // Written only on failure; on success the caller's value is left alone.
    if (error != nullptr) *error = static_cast<int>(rc);
    log.debug(1, "cannot copy %s to %s, code %u\n", source, target, rc);
    return -1;
  }
  return 0;
}

namespace {

// Whether a run-time failure may pass if we try again: Windows' run-time
// reports a file held open elsewhere as a denied permission. EPERM and EBUSY
// (a sticky folder, a mount point) do not pass on Linux.
bool Retryable(int err) { return err == EACCES; }

// With a pause before each try but the first, a lasting EACCES costs 19 pauses.
constexpr int kSafeTries = 20;

}  // namespace

// Renames, trying again only after EACCES. Returns 0, or -1 with errno set to the last failure.
int zbSafeRename(const char* from, const char* to) {
  ZBTDebuggable log;
  log.setDebugPrefix("RENAME");
  int err = 0;
  for (int attempt = 0; attempt < kSafeTries; ++attempt) {
    if (attempt > 0) hx::Sleep(1000);
    err = zb::os::RtRename(from, to);
    if (err == 0) return 0;
    log.debug(1, "cannot rename %s to %s, errno %d\n", from, to, err);
    if (!Retryable(err)) {
      // Set after the log call, which could itself change errno.
      errno = err;
      return -1;
    }
  }
  log.debug(1, "cannot rename %s to %s, too many retries (%d)\n", from, to, kSafeTries);
  errno = err;
  return -1;
}

// Same loop as zbSafeRename, for removing a folder. Other codes, such as ENOTEMPTY, return at the
// first try.
int zbSafeRmdir(const char* folder) {
  ZBTDebuggable log;
  log.setDebugPrefix("RMDIR");
  int err = 0;
  for (int attempt = 0; attempt < kSafeTries; ++attempt) {
    if (attempt > 0) hx::Sleep(1000);
    err = zb::os::RtRemoveDirectory(folder);
    if (err == 0) return 0;
    log.debug(1, "cannot zb_rmdir %s, errno %d\n", folder, err);
    if (!Retryable(err)) {
      errno = err;
      return -1;
    }
  }
  log.debug(1, "cannot zb_rmdir %s, too many retries (%d)\n", folder, kSafeTries);
  errno = err;
  return -1;
}

int zbRecursiveMkdir(const char* path, int /*unused*/) {
  if (path == nullptr || strlen(path) >= 1027) {
    // System error numbers are positive, so this negative value marks a refused argument.
    errno = -777;
    return -1;
  }
  // Made with 0777 less the umask; a file standing at the very name counts
  // as made, as mkdir's EEXIST always did here.
  zb::os::MakeFoldersOptions options;
  options.mode = 0777;
  // A link on the way is followed only where nobody but root or this
  // account could have put it.
  options.no_follow = options.follow_trusted_links = true;
  bool last_level = false;
  int err = zb::os::MakeFolders(path, options, nullptr, &last_level);
  // For "/a/b/c", something already standing at c is success, but a file at b can't hold c and
  // gives ENOTDIR.
  if (err == EEXIST) err = last_level ? 0 : ENOTDIR;
  if (err == 0) return 0;
  errno = err;
  return -1;
}

// Returns the bytes received, 0 if the peer closed first, -1 on failure and -2 on a timeout. The
// time limit covers only the wait for the first data; 0 seconds skips that wait.
int zbSockRecv(unsigned int socket, char* buffer, int count, int flags, unsigned int seconds) {
  const int fd = static_cast<int>(socket);
  if (seconds != 0) {
    const uint32_t rc = zb::os::WaitReadable(fd, seconds);
    if (rc == WAIT_TIMEOUT) return -2;
    if (rc != ERROR_SUCCESS) return -1;
  }
  int received = 0;
  // A stream may deliver less than asked: for a count of 100, pieces of 60 and 40 are joined. If
  // the peer closes after 60, the result is 60.
  while (received < count) {
    uint32_t got = 0;
    const uint32_t rc = zb::os::Receive(fd, buffer + received,
                                        static_cast<uint32_t>(count - received), flags, &got);
    // Bytes already in the buffer take precedence over the error, so the caller doesn't lose them.
    if (rc != ERROR_SUCCESS) return received > 0 ? received : -1;
    if (got == 0) break;
    received += static_cast<int>(got);
  }
  return received;
}

// Linux sockets need no process-wide start, so this and its counterpart just report success.
int zbInitWinSock() { return 0; }

int zbCleanupWinSock() { return 0; }
