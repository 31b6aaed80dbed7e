// The file utilities: files with buffered and line I/O, temporary files,
// process identities, folder listings, child programs and a few file and
// socket helpers, exported for the host programs.
//
// Nothing here throws. A failure returns -1 (or null, or 0 where said) and
// the object keeps a last error: a Windows error number, -1 for a wrong state
// or argument, -2 for a short write or a line longer than the caller's
// buffer. Each object serves one thread at a time. Debug lines go to one
// process-wide file, only for the levels a host switches on in
// ZBTDebuggable::debugMask; its folder is a setting (setDebugFolder, else
// $SOLMIRA_KXDEBUG_DIR, else the instance's log folder).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

#include "shared/zblib/zbsync.h"

// The debug base of the file utilities and the path matcher.
class ZBTDebuggable {
 public:
  ZBTDebuggable();
  ZBTDebuggable(const ZBTDebuggable& other);
  ZBTDebuggable& operator=(const ZBTDebuggable& other);
  virtual ~ZBTDebuggable();

  // Writes "<prefix>: <message>" when `level` shares a bit with debugMask.
  virtual void debug(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  bool isDebugOn(uint32_t level) const { return (level & debugMask) != 0; }
  void setDebugPrefix(const char* prefix) { prefix_ = prefix != nullptr ? prefix : ""; }
  // Non-zero echoes every debug line to standard output.
  void useStdout(int flag) { useStdout_ = flag; }
  // 0 gives "now"; else the ctime text of `time` (seconds since 1970)
  // without its line end, or "error". Kept in the object.
  const char* dateToString(int64_t time);

  static void logEvents(int flag) { logEventsFlag = flag; }
  static int getLogEventsFlag() { return logEventsFlag; }

  // The debug file's folder for the next first object (null or empty: back
  // to the default). The marker "KXIndexLogging", the file "log.out" and the
  // fallback "log<pid>.out" lie in it.
  static void setDebugFolder(const char* folder);
  // The folder in force: the one set, else $SOLMIRA_KXDEBUG_DIR, else the
  // instance's log folder (EventManager/dEVLOGDIR, else the log fallback).
  static std::string getDebugFolder();

  // Kept for the host programs; they do nothing.
  void setJobId(int64_t) {}
  void setProgramName(const char*) {}
  void appEvent(uint32_t, uint32_t) {}
  void dateEvent(uint32_t) {}
  int getRegistryNumber(const char*, uint32_t*, const char*) { return 0; }
  const char* getRegistryString(const char*, const char*) { return nullptr; }
  const char* appToString(uint32_t, uint32_t) { return nullptr; }

  // Live objects of the family, changed by every thread; the last one to
  // go closes the debug file.
  static std::atomic<int> usageCount;
  static FILE* debugLog;
  static uint32_t debugPid;
  static uint32_t debugMask;
  static int logEventsFlag;
  static bool symlinkTableFlag;

 protected:
  const char* debugPrefix() const { return prefix_.c_str(); }

 private:
  std::string prefix_ = "NoPrefix";
  std::string unused1_;
  std::string date_;
  std::string unused2_;
  int32_t useStdout_ = 0;
};

// A file opened in one of five modes, with buffered reads and writes, text
// lines, a one-byte advisory lock and a read-only mapping.
class ZBFile : public ZBTDebuggable {
 public:
  // Fixed widths: any number a caller passes is a value the checks refuse.
  enum OpenMode_t : int32_t {
    OPEN_READ = 0,         // must exist
    OPEN_WRITE = 1,        // must exist
    OPEN_READWRITE = 2,    // must exist
    OPEN_CREATE = 3,       // opened or created, never emptied
    OPEN_CREATE_ONLY = 4,  // created; 80 when it exists
  };
  enum SeekMode_t : int32_t { SEEK_FROM_BEGIN = 0, SEEK_FROM_CURRENT = 1, SEEK_FROM_END = 2 };
  enum LockMode_t : int32_t { LOCK_EXCLUSIVE = 0, LOCK_SHARED = 1 };

  // A handle value that is no open file.
  static constexpr int kNoHandle = -1;

  ZBFile();
  ~ZBFile() override;
  ZBFile(const ZBFile&) = delete;
  ZBFile& operator=(const ZBFile&) = delete;

  // `retries` further tries, 1000 ms apart; the last argument is not used.
  int open(const char* name, OpenMode_t mode, int retries = 0, int unused = 0);
  // Adopts descriptors opened elsewhere (pipe ends): `close` closes them,
  // the destructor leaves them open.
  int setHandles(int readHandle, int writeHandle, OpenMode_t mode);
  int close();

  int read(char* buffer, uint32_t count);
  int write(const char* data, uint32_t count);
  int bufRead(char* buffer, uint32_t count);
  int bufWrite(const char* data, uint32_t count);
  void bufReadFlush();
  int bufWriteFlush();
  int setBufSize(uint32_t size);

  // 1 a line (without its line end), 0 end of file, -1 failure or a line cut
  // to size - 1 characters (last error -2; the rest of the line is skipped).
  int getLine(char* buffer, uint32_t size);
  // The text and "\r\n".
  int putLine(const char* text, bool flush);

  int seek(int64_t offset, SeekMode_t mode);
  int64_t getCurOffset() const;
  int truncate();

  // 1 locked, 0 still held elsewhere after `seconds`, -1 failure. The lock
  // is advisory, never blocks reads or writes, and works in every open mode:
  // a reader may lock exclusively, a writer shared.
  int lock(LockMode_t mode, uint32_t seconds);
  int unlock();

  // The whole file mapped read-only; null on failure (an empty file gives
  // 1006, which is also the thread's last error).
  const char* mapViewOfFile();

  int getLastError() const { return lastError_; }

  // 0 and the size, or the error number of the failed open or seek.
  static int getFileSize(const char* name, int64_t* size);
  // 1 a regular file, 0 something else, -1 when the status cannot be read.
  static int isFile(const char* name);

 protected:
  void setLastError(int error) { lastError_ = error; }
  bool isOpen() const { return open_; }

 private:
  int closeHandles();
  int releaseMapping();

  int32_t lastError_ = 0;
  bool open_ = false;
  OpenMode_t mode_ = OPEN_READ;
  bool locked_ = false;
  bool external_ = false;
  int64_t position_ = 0;
  char* readBuffer_ = nullptr;
  char* writeBuffer_ = nullptr;
  uint32_t bufSize_ = 1024;
  // Bytes allocated for each buffer: a smaller size keeps the blocks, and
  // unread bytes may still fill more than bufSize_ of them.
  uint32_t bufCapacity_ = 1024;
  char* readCursor_ = nullptr;
  uint32_t available_ = 0;
  uint32_t writeFill_ = 0;
  int readHandle_ = kNoHandle;
  int writeHandle_ = kNoHandle;
  int mainHandle_ = kNoHandle;
  const void* view_ = nullptr;
  uint64_t viewSize_ = 0;
};

// A new, uniquely named file in a folder: <folder>/<prefix>_<pid>_<high>_<low>_<n>.
// Created exclusively (never through a link) and left in place by the destructor.
class ZBTempFile : public ZBFile {
 public:
  ZBTempFile();
  // An empty or null folder means the product's temporary folder, else
  // $TMPDIR, else /tmp.
  int create(const char* folder, const char* prefix);
  int create(const char* prefix) { return create(nullptr, prefix); }
  const char* getName() const { return name_; }

 private:
  char name_[1032];
};

// A process as its id plus its creation time, so a reused id is told apart.
class ZBProcessId : public ZBTDebuggable {
 public:
  ZBProcessId();
  void thisProcess();
  // "pid/high/low"; 0, or -1 when the text does not hold three numbers.
  int setIdString(const char* text);
  // The id text, or null when not initialised or unreadable.
  const char* getIdString();
  uint32_t getPid() const { return pid_; }
  // 1 running, 0 not running (or the id was reused), -1 cannot tell.
  int isRunning();

 private:
  bool initialized_ = false;
  bool thisProcess_ = false;
  uint32_t pid_ = 0;
  uint32_t timeLow_ = 0;
  uint32_t timeHigh_ = 0;
  char idText_[64] = {};
};

// A re-entrant critical section as an object.
class ZBCritSect {
 public:
  ZBCritSect() = default;
  virtual ~ZBCritSect() = default;
  ZBCritSect(const ZBCritSect&) = delete;
  ZBCritSect& operator=(const ZBCritSect&) = delete;
  // Held from lock() to unlock(), which the analysis cannot follow.
  int lock() ZB_NO_THREAD_SAFETY_ANALYSIS {
    section_.enter(true);
    return 0;
  }
  int unlock() ZB_NO_THREAD_SAFETY_ANALYSIS {
    section_.leave();
    return 0;
  }

 private:
  // The host's object: a fork handles it as the host decides.
  ZbCriticalSection section_;
};

namespace zb_internal {
class DirectoryListing;
}

// The entries of one folder ("." and ".." first), and bulk operations over them.
class ZBDirectory : public ZBTDebuggable {
 public:
  ZBDirectory();
  ~ZBDirectory() override;
  ZBDirectory(const ZBDirectory&) = delete;
  ZBDirectory& operator=(const ZBDirectory&) = delete;

  int open(const char* folder);
  // The next name; null at the end (last error 0) or on failure.
  char* read();
  int close();
  int getLastError() const { return lastError_; }

  // Each needs an open listing and skips "." and "..".
  int copyFiles(const char* target, const char* skip);
  int removeFiles(const char* keep);
  int64_t sumSizes();
  // 0 found (`result` is folder/name), 1 not found, -1 failure.
  int findFileByPattern(const char* part, std::string& result, int unused = 0);

  // Kilobytes available to the caller and in total on the disk of `path`;
  // `*unit` is always 1024.
  int getFreeSpace(char* path, uint64_t* freeKb, uint64_t* totalKb, uint32_t* unit);

 private:
  bool entryPath(const char* name, std::string* path);

  zb_internal::DirectoryListing* listing_;
  int32_t lastError_ = 0;
  char folder_[1028] = {};
};

// The wide twin of ZBDirectory's listing; writes no debug lines.
class ZBDirectoryW : public ZBTDebuggable {
 public:
  ZBDirectoryW();
  ~ZBDirectoryW() override;
  ZBDirectoryW(const ZBDirectoryW&) = delete;
  ZBDirectoryW& operator=(const ZBDirectoryW&) = delete;

  int open(const wchar_t* folder);
  wchar_t* read();
  int close();
  int getLastError() const { return lastError_; }

 private:
  zb_internal::DirectoryListing* listing_;
  std::wstring entry_;
  int32_t lastError_ = 0;
};

// A child program, connected through pipes (this file reads its standard
// output and writes its standard input) or detached. Arguments reach the
// child as given: argv[0] is its own name, and no shell reads them.
class ZBChildProcess : public ZBFile {
 public:
  ZBChildProcess();
  ~ZBChildProcess() override;

  // `errorFlag` alone: the child's standard error shares the output pipe;
  // with `separate` too it comes through `errorFile`; without `errorFlag` the
  // child writes to the caller's own standard error.
  int spawnConnected(const char* program, char* const* args, bool errorFlag, bool separate);
  int spawnDisconnected(const char* program, char* const* args);
  // 0 when the child ended with 0; else -1 (last error the exit code).
  int wait();
  char* getFailureMessage() { return failureMessage_; }

  ZBFile errorFile;

 private:
  bool spawned_ = false;
  char failureMessage_[1028];
  int32_t pid_ = 0;
  bool waited_ = false;
};

// Copies `source` over `target`; -1 with the Windows error in `*error` (32
// when the target is the source itself, under any name: nothing changes).
int ZBCopyFile(const char* source, const char* target, int* error);
// Retried for up to 19 s while access is denied (EACCES); -1 with errno set.
// A rename never replaces an existing target (EEXIST).
int zbSafeRename(const char* from, const char* to);
int zbSafeRmdir(const char* folder);
// Creates every missing folder of `path` ("/" separated); -1 with errno set
// (-777 for a path of 1027 characters or more).
int zbRecursiveMkdir(const char* path, int unused = 0);
// Receives `count` bytes; `seconds` (0: none) bounds the wait for the first.
// The bytes received, -1, or -2 on time-out.
int zbSockRecv(unsigned int socket, char* buffer, int count, int flags, unsigned int seconds);
// Sockets need no start-up here: both succeed.
int zbInitWinSock();
int zbCleanupWinSock();
