// ZBTDebuggable, ZBFile, ZBTempFile and ZBProcessId.
#include "shared/zblib/kxfileutility.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/hxutils/hx_time.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/log_folder.h"
#include "platform/os/mutex.h"
#include "platform/os/process_identity.h"
#include "platform/os/settings.h"
#include "platform/os/terminal.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbpi_base.h"
#include "shared/zblib/zbsync.h"

// Number of live objects of this family. The debug file is opened only while it is above 0, and
// the object that brings it back to 0 closes the file.
std::atomic<int> ZBTDebuggable::usageCount{0};
FILE* ZBTDebuggable::debugLog = nullptr;
uint32_t ZBTDebuggable::debugPid = 0;
uint32_t ZBTDebuggable::debugMask = 0;
// Nonzero: the debug file is opened only if the folder holds the marker "KXIndexLogging". Zero
// skips that test.
int ZBTDebuggable::logEventsFlag = 1;
bool ZBTDebuggable::symlinkTableFlag = true;

namespace {

// The debug folder: set by a host, else resolved once from the settings.
zb::os::Mutex g_folderLock;
// A nonempty value here wins over the environment setting, which wins over the resolved folder.
std::string g_folderSet ZB_GUARDED_BY(g_folderLock);
std::string g_folderResolved ZB_GUARDED_BY(g_folderLock);
bool g_folderIsResolved ZB_GUARDED_BY(g_folderLock) = false;

// Whether the live objects' debug file was decided (opened or left off); the
// file's writes and its close are made under it too. Re-entrant: resolving
// the folder may build objects of this family that write.
ZbCriticalSection g_debugFileLock;
// Held over the folder's resolution (the store, log lines) and the file's
// opens and writes: a fork takes it before the locks those take. Called
// before each take (the first registers that).
void HoldDebugFileAcrossFork() {
  zb::os::HoldAcrossFork<&g_debugFileLock, zb::os::kForkOrderDebugFile>();
}
bool g_debugFileDecided ZB_GUARDED_BY(g_debugFileLock) = false;

// Joins with exactly one added slash when needed: "/a" and "/a/" both give "/a/log.out". An empty
// folder gives the bare name.
std::string JoinPath(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

// --- ZBTDebuggable ---------------------------------------------------------------

void ZBTDebuggable::setDebugFolder(const char* folder) {
  // Null or an empty string takes the host's choice back, and the lookup falls through to the
  // other sources. A debug file already open stays where it is.
  zb::os::HoldAcrossFork<&g_folderLock>();
  zb::os::MutexHold guard(&g_folderLock);
  g_folderSet = folder != nullptr ? folder : "";
}

// Looks in order at the folder set by the host, the environment setting and the folder cached from
// the settings, and resolves the last on first need. An empty result means there is no folder to
// use now.
std::string ZBTDebuggable::getDebugFolder() {
  {
    zb::os::HoldAcrossFork<&g_folderLock>();
    zb::os::MutexHold guard(&g_folderLock);
    if (!g_folderSet.empty()) return g_folderSet;
  }
  if (const std::string_view env = zb::os::SettingValue(zb::os::Setting::kKxDebugDir); !env.empty())
    return std::string(env);
  {
    zb::os::HoldAcrossFork<&g_folderLock>();
    zb::os::MutexHold guard(&g_folderLock);
    if (g_folderIsResolved) return g_folderResolved;
  }
  // The settings are read without the lock: reading them may itself build
  // objects of this family, which then see no folder.
  static thread_local bool t_resolving = false;
  // Stops endless recursion: resolving may log through this family and come back here on the same
  // thread. The inner call gets an empty folder, and nothing is cached for it.
  if (t_resolving) return std::string();
  t_resolving = true;
  std::string folder = EvDebug().getTempLogFilePath();
  t_resolving = false;
  zb::os::HoldAcrossFork<&g_folderLock>();
  zb::os::MutexHold guard(&g_folderLock);
  // Two threads may resolve at once; the first to arrive stores its answer and both return that
  // one.
  if (!g_folderIsResolved) {
    g_folderResolved = folder;
    g_folderIsResolved = true;
  }
  return g_folderResolved;
}

// Opens the debug file once for the live objects. Resolving the folder may
// create folders and read the settings, so it waits for the first line a
// host has switched on: with the levels off it never happens.
static FILE* DebugFileForWriting() ZB_REQUIRES(g_debugFileLock) {
  // Without a live object the file is not opened, since it is the last object's destructor that
  // closes it.
  if (g_debugFileDecided || ZBTDebuggable::usageCount <= 0) return ZBTDebuggable::debugLog;
  // Set before the folder is resolved: a line written during that work then finds the decision
  // made and gets the null debugLog instead of starting over. A failure below also stands until
  // the last object is gone.
  g_debugFileDecided = true;
  const std::string folder = ZBTDebuggable::getDebugFolder();
  // No folder at all: no file, rather than one in the current folder.
  if (folder.empty()) return nullptr;
  // A folder others may write could hold their marker, FIFO or file.
  if (!zb::os::EnsureTrustedLogFolder(folder)) return nullptr;
  const std::string marker = JoinPath(folder, "KXIndexLogging");
  if (ZBTDebuggable::logEventsFlag != 0 && !zb::os::PathExists(marker.c_str())) return nullptr;
  const uint32_t pid = zb::os::GetCurrentProcessId();
  ZBTDebuggable::debugPid = pid;
  const std::string main = JoinPath(folder, "log.out");
  // If the common file cannot be opened, a name with the process id is tried, such as "log42.out"
  // for process 42.
  FILE* file = static_cast<FILE*>(zb::os::OpenPrivateAppendStream(main.c_str()));
  std::string fallback;
  if (file == nullptr) {
    char name[64];
    snprintf(name, sizeof(name), "log%u.out", pid);
    fallback = JoinPath(folder, name);
    file = static_cast<FILE*>(zb::os::OpenPrivateAppendStream(fallback.c_str()));
  }
  if (file != nullptr) {
    fprintf(file, "\nHello from pid %u\n", pid);
    fflush(file);
  } else {
    printf("Cannot open %s file, errno %d\n", fallback.c_str(), errno);
  }
  ZBTDebuggable::debugLog = file;
  return file;
}

ZBTDebuggable::ZBTDebuggable() { usageCount.fetch_add(1, std::memory_order_relaxed); }

// Delegates to the default constructor so that the copy is counted too; its destructor will count
// it down. Assignment leaves the count alone, as no object is added.
ZBTDebuggable::ZBTDebuggable(const ZBTDebuggable& other) : ZBTDebuggable() { *this = other; }

ZBTDebuggable& ZBTDebuggable::operator=(const ZBTDebuggable& other) {
  if (this != &other) {
    prefix_ = other.prefix_;
    unused1_ = other.unused1_;
    date_ = other.date_;
    unused2_ = other.unused2_;
    useStdout_ = other.useStdout_;
  }
  return *this;
}

ZBTDebuggable::~ZBTDebuggable() {
  // fetch_sub gives the count before the subtraction, so 1 means this was the last object.
  if (usageCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // fclose is a cancellation point, which a destructor must not be.
  const zb::os::CancelGuard noTerminate;
  HoldDebugFileAcrossFork();
  ZbCriticalSectionLock guard(&g_debugFileLock);
  // An object made meanwhile may already write to the file: it stays open.
  if (usageCount.load(std::memory_order_acquire) != 0) return;
  // The next first object decides afresh.
  g_debugFileDecided = false;
  if (debugLog != nullptr) {
    fclose(debugLog);
    debugLog = nullptr;
  }
}

// Builds "prefix: message" once and sends it to the debug file and, depending on useStdout_, to
// standard output. Text beyond the buffer is cut.
void ZBTDebuggable::debug(int level, const char* format, ...) {
  if (!isDebugOn(static_cast<uint32_t>(level))) return;
  // Objects of this family write from destructors too: no cancellation
  // point here, and the shared file is written whole, under its lock.
  const zb::os::CancelGuard noTerminate;
  char message[3078];
  int used = snprintf(message, sizeof(message), "%s: ", prefix_.c_str());
  if (used < 0) return;
  if (static_cast<size_t>(used) < sizeof(message)) {
    va_list args;
    va_start(args, format);
    vsnprintf(message + used, sizeof(message) - static_cast<size_t>(used), format, args);
    va_end(args);
  }
  // Objects set to use standard output print whether or not a debug file can be had, so this comes
  // before the file is looked for.
  if (useStdout_ != 0) {
    printf("%s(%d): %s", prefix_.c_str(), level, message + used);
    fflush(stdout);
  }
  HoldDebugFileAcrossFork();
  ZbCriticalSectionLock guard(&g_debugFileLock);
  FILE* log = DebugFileForWriting();
  if (log == nullptr) return;
  std::string line(message);
  if (line.find('\n') == std::string::npos) line += '\n';
  // Only objects that have not printed already echo here, and only to a terminal, so a line does
  // not show twice.
  if (useStdout_ == 0 && zb::os::IsTerminal(zb::os::StandardStream::kOutput)) {
    fputs(line.c_str(), stdout);
    fflush(stdout);
  }
  fputs(line.c_str(), log);
  fflush(log);
}

// The returned pointer refers to date_ and holds until the next call on this object or its end. A
// time of 0 reads as "now", not as 1970.
const char* ZBTDebuggable::dateToString(int64_t time) {
  if (time == 0) {
    date_ = "now";
    return date_.c_str();
  }
  char buffer[1024];
  const time_t when = static_cast<time_t>(time);
  if (ctime_r(&when, buffer) == nullptr) {
    date_ = "error";
    return date_.c_str();
  }
  std::string text(buffer);
  // ctime_r ends its text with a newline, which would break a log line in two.
  for (int i = 0; i < 2 && !text.empty() && (text.back() == '\n' || text.back() == '\r'); ++i) {
    text.pop_back();
  }
  date_ = text;
  return date_.c_str();
}

// --- ZBFile ---------------------------------------------------------------------

ZBFile::ZBFile() {
  // A failed allocation leaves a null pointer instead of throwing; open() then reports it as out
  // of memory.
  readBuffer_ = new (std::nothrow) char[bufSize_];
  writeBuffer_ = new (std::nothrow) char[bufSize_];
  readCursor_ = readBuffer_;
}

ZBFile::~ZBFile() {
  // The flush writes and the close closes: cancellation points, which a
  // destructor must not be.
  const zb::os::CancelGuard noTerminate;
  // Waiting bytes are flushed for handed-in handles as well, but those handles are left open for
  // their owner; only the view is released. An explicit close() does close them.
  if (open_) {
    (void)bufWriteFlush();
    if (locked_) (void)unlock();
    if (!external_) {
      (void)close();
    } else {
      (void)releaseMapping();
    }
  }
  delete[] readBuffer_;
  delete[] writeBuffer_;
}

// Opens the file for one of the five modes and resets position, buffers and lock state. Returns 0,
// or -1 with the reason in lastError_. An object already open is refused and keeps its file.
int ZBFile::open(const char* name, OpenMode_t mode, int retries, int /*unused*/) {
  if (open_) {
    lastError_ = -1;
    return -1;
  }
  if (readBuffer_ == nullptr || writeBuffer_ == nullptr) {
    lastError_ = static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  using zb::os::FileAccess;
  using zb::os::FileDisposition;
  FileAccess access;
  FileDisposition disposition = FileDisposition::kOpenExisting;
  // Only these five: no mode empties a file that is there.
  switch (mode) {
    case OPEN_READ:
      access = FileAccess::kRead;
      break;
    case OPEN_WRITE:
      access = FileAccess::kWrite;
      break;
    case OPEN_READWRITE:
      access = FileAccess::kReadWrite;
      break;
    case OPEN_CREATE:
      access = FileAccess::kReadWrite;
      disposition = FileDisposition::kOpenAlways;
      break;
    case OPEN_CREATE_ONLY:
      access = FileAccess::kReadWrite;
      disposition = FileDisposition::kCreateNew;
      break;
    default:
      lastError_ = -1;
      return -1;
  }
  // A writer never follows a link planted in the last name.
  const bool noFollow = mode != OPEN_READ;
  int fd = kNoHandle;
  uint32_t rc;
  // Retries come on top of the first try, one second apart: retries of 2 gives up to three tries
  // and two seconds of waiting. Every kind of failure is retried.
  for (;;) {
    rc = zb::os::OpenFile(name, access, disposition, noFollow, 0666, &fd);
    if (rc == ERROR_SUCCESS || retries <= 0) break;
    --retries;
    hx::Sleep(1000);
  }
  if (rc != ERROR_SUCCESS) {
    // A missing folder is reported as a missing file, so callers need to test one code only.
    lastError_ = static_cast<int32_t>(rc == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : rc);
    return -1;
  }
  // In the read-write modes both handles are the same descriptor, which close() must allow for.
  // The direction a mode does not permit gets kNoHandle.
  readHandle_ = mode == OPEN_WRITE ? kNoHandle : fd;
  writeHandle_ = mode == OPEN_READ ? kNoHandle : fd;
  mainHandle_ = fd;
  open_ = true;
  mode_ = mode;
  locked_ = false;
  external_ = false;
  position_ = 0;
  available_ = 0;
  writeFill_ = 0;
  readCursor_ = readBuffer_;
  return 0;
}

int ZBFile::setHandles(int readHandle, int writeHandle, OpenMode_t mode) {
  // Handed-in handles may be swapped for others, but a file this object opened itself must be
  // closed first, or its descriptor would be lost.
  if (open_ && !external_) {
    lastError_ = -1;
    return -1;
  }
  open_ = true;
  mode_ = mode;
  external_ = true;
  locked_ = false;
  readHandle_ = readHandle;
  writeHandle_ = writeHandle;
  // The main handle serves seeking, locking and truncating; with two different handles it is the
  // read one, except in write mode.
  mainHandle_ = mode == OPEN_WRITE ? writeHandle : readHandle;
  position_ = 0;
  available_ = 0;
  writeFill_ = 0;
  readCursor_ = readBuffer_;
  return 0;
}

int ZBFile::releaseMapping() {
  if (view_ == nullptr) return 0;
  uint32_t rc = zb::os::UnmapView(view_, viewSize_);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return -1;
  }
  // Forgotten only after a successful unmap, so a failed one can be tried again.
  view_ = nullptr;
  viewSize_ = 0;
  return 0;
}

int ZBFile::close() {
  if (!open_) return 0;
  // A failed flush is remembered and reported at the end; the handles are closed all the same.
  // Flush and unlock come first because both still need the handles.
  const int flushed = bufWriteFlush();
  bufReadFlush();
  if (locked_) (void)unlock();
  if (readHandle_ != kNoHandle) {
    uint32_t rc = zb::os::CloseFile(readHandle_);
    if (rc != ERROR_SUCCESS) {
      lastError_ = static_cast<int32_t>(rc);
      return -1;
    }
    // With one descriptor in both roles, closing it a second time below could hit a descriptor
    // another thread has just been given.
    if (writeHandle_ == readHandle_) writeHandle_ = kNoHandle;
    if (mainHandle_ == readHandle_) mainHandle_ = kNoHandle;
    readHandle_ = kNoHandle;
  }
  if (releaseMapping() != 0) return -1;
  if (writeHandle_ != kNoHandle) {
    uint32_t rc = zb::os::CloseFile(writeHandle_);
    if (rc != ERROR_SUCCESS) {
      lastError_ = static_cast<int32_t>(rc);
      return -1;
    }
    writeHandle_ = kNoHandle;
  }
  mainHandle_ = kNoHandle;
  open_ = false;
  external_ = false;
  return flushed != 0 ? -1 : 0;
}

// Reads directly from the file, past the read buffer. Returns the bytes read, possibly fewer than
// asked for, and 0 at the end of the file.
int ZBFile::read(char* buffer, uint32_t count) {
  if (!open_ || mode_ == OPEN_WRITE) {
    lastError_ = -1;
    return -1;
  }
  uint32_t done = 0;
  uint32_t rc = zb::os::ReadFile(readHandle_, buffer, count, &done);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return -1;
  }
  position_ += done;
  return static_cast<int>(done);
}

int ZBFile::write(const char* data, uint32_t count) {
  if (!open_ || mode_ == OPEN_READ) {
    lastError_ = -1;
    return -1;
  }
  uint32_t done = 0;
  uint32_t rc = zb::os::WriteFile(writeHandle_, data, count, &done);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return -1;
  }
  position_ += done;
  // A short write counts as failure, with -2 as the error, but position_ has already moved by what
  // did go out.
  if (done != count) {
    lastError_ = -2;
    return -1;
  }
  return static_cast<int>(count);
}

// Delivers buffered bytes first, then refills or reads directly. A result below count means end of
// file, a short direct read or an error after some bytes; -1 comes back only when nothing was
// delivered.
int ZBFile::bufRead(char* buffer, uint32_t count) {
  uint32_t delivered = 0;
  while (delivered < count) {
    if (available_ > 0) {
      const uint32_t take = std::min(available_, count - delivered);
      memcpy(buffer + delivered, readCursor_, take);
      readCursor_ += take;
      available_ -= take;
      delivered += take;
      continue;
    }
    const uint32_t rest = count - delivered;
    // A large remainder skips the buffer. With a 4096-byte buffer holding 100 bytes, a request for
    // 5000 copies the 100 and reads the other 4900 straight into the caller's memory, in one read.
    if (rest >= bufSize_) {
      const int got = read(buffer + delivered, rest);
      if (got < 0) return delivered > 0 ? static_cast<int>(delivered) : -1;
      return static_cast<int>(delivered + static_cast<uint32_t>(got));
    }
    const int got = read(readBuffer_, bufSize_);
    if (got < 0) return delivered > 0 ? static_cast<int>(delivered) : -1;
    if (got == 0) break;
    readCursor_ = readBuffer_;
    available_ = static_cast<uint32_t>(got);
  }
  return static_cast<int>(delivered);
}

// Returns count or -1; success may only mean that the bytes wait in the buffer, to go out with a
// later flush.
int ZBFile::bufWrite(const char* data, uint32_t count) {
  uint32_t done = 0;
  // Bytes already waiting must go out first to keep the order. With a 4096-byte buffer holding 10
  // bytes, a write of 10000 tops it up with 4086 and writes it, then sends the remaining 5914
  // directly.
  while (done < count && (count - done < bufSize_ || writeFill_ > 0)) {
    const uint32_t take = std::min(bufSize_ - writeFill_, count - done);
    memcpy(writeBuffer_ + writeFill_, data + done, take);
    writeFill_ += take;
    done += take;
    if (writeFill_ == bufSize_) {
      if (write(writeBuffer_, bufSize_) < 0) return -1;
      writeFill_ = 0;
    }
  }
  if (done < count) {
    if (write(data + done, count - done) < 0) return -1;
  }
  return static_cast<int>(count);
}

// Drops the bytes read ahead without moving the file's own offset, so the next read continues
// after them unless a seek comes in between.
void ZBFile::bufReadFlush() {
  available_ = 0;
  readCursor_ = readBuffer_;
}

int ZBFile::bufWriteFlush() {
  if (writeFill_ == 0) return 0;
  if (write(writeBuffer_, writeFill_) < 0) return -1;
  // Cleared only after the write succeeded; on failure the bytes stay in the buffer.
  writeFill_ = 0;
  return 0;
}

int ZBFile::setBufSize(uint32_t size) {
  if (size <= bufCapacity_) {
    // The blocks stay as large as they are; only the transfer size changes.
    // Waiting bytes that no longer fit go out first; unread bytes stay.
    if (writeFill_ >= size && size > 0 && bufWriteFlush() != 0) return -1;
    if (size == 0) return 0;
    bufSize_ = size;
    if (available_ == 0) readCursor_ = readBuffer_;
    return 0;
  }
  // Larger than the blocks, so larger than anything waiting in them.
  char* newRead = new (std::nothrow) char[size];
  char* newWrite = new (std::nothrow) char[size];
  // Both blocks are obtained before either old one is given up, so a failure leaves the object as
  // it was.
  if (newRead == nullptr || newWrite == nullptr) {
    delete[] newRead;
    delete[] newWrite;
    lastError_ = static_cast<int32_t>(ERROR_NOT_ENOUGH_MEMORY);
    return -1;
  }
  // Unread bytes move to the front of the new block, which is why the cursor is set back to its
  // start below.
  if (available_ > 0) memcpy(newRead, readCursor_, available_);
  if (writeFill_ > 0) memcpy(newWrite, writeBuffer_, writeFill_);
  delete[] readBuffer_;
  delete[] writeBuffer_;
  readBuffer_ = newRead;
  writeBuffer_ = newWrite;
  readCursor_ = readBuffer_;
  bufSize_ = size;
  bufCapacity_ = size;
  return 0;
}

// Reads one line without its ending. Returns 1 for a line, even an empty one, 0 at the end of the
// file, and -1 on an error or when the line was cut. A last line without a newline still counts as
// a line.
int ZBFile::getLine(char* buffer, uint32_t size) {
  if (size == 0) {
    lastError_ = -1;
    return -1;
  }
  uint32_t stored = 0;
  bool cut = false;
  bool heldCr = false;
  auto store = [&](char c) {
    // One place is kept for the terminating null. With size 4 the line "abcdef" stores "abc" and
    // returns -1 with error -2; the rest is still consumed, so the next call starts on the next
    // line.
    if (stored + 1 < size) {
      buffer[stored++] = c;
    } else {
      cut = true;
    }
  };
  for (;;) {
    if (available_ == 0) {
      const int got = read(readBuffer_, bufSize_);
      if (got < 0) {
        buffer[0] = '\0';
        return -1;
      }
      if (got == 0) {
        buffer[stored] = '\0';
        if (stored == 0 && !cut) return 0;
        break;
      }
      readCursor_ = readBuffer_;
      available_ = static_cast<uint32_t>(got);
    }
    const char c = *readCursor_++;
    --available_;
    if (c == '\n') break;
    // A carriage return is held back until the next character shows whether it belongs to the line
    // ending. "a\rb\r\n" gives "a\rb": the first is stored once 'b' arrives, the second is
    // dropped.
    if (heldCr) store('\r');
    heldCr = c == '\r';
    if (!heldCr) store(c);
  }
  buffer[stored] = '\0';
  if (cut) {
    lastError_ = -2;
    return -1;
  }
  return 1;
}

// Ends each line with CR LF on every platform; getLine strips both again. Without flush the line
// may stay in the buffer.
int ZBFile::putLine(const char* text, bool flush) {
  if (bufWrite(text, static_cast<uint32_t>(strlen(text))) < 0) return -1;
  if (bufWrite("\r\n", 2) < 0) return -1;
  if (flush && bufWriteFlush() != 0) return -1;
  return 0;
}

int ZBFile::seek(int64_t offset, SeekMode_t mode) {
  if (!open_) {
    lastError_ = -1;
    return -1;
  }
  // Waiting bytes belong at the old position, so they are written before the offset moves.
  if (bufWriteFlush() != 0) return -1;
  if (mode != SEEK_FROM_BEGIN && mode != SEEK_FROM_CURRENT && mode != SEEK_FROM_END) {
    lastError_ = -1;
    return -1;
  }
  int64_t at = 0;
  uint32_t rc = zb::os::SeekFile(mainHandle_, offset, static_cast<int>(mode), &at);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return -1;
  }
  // Taken from the platform's answer, so it is right for seeks from the end too. The read buffer
  // is dropped only now: a failed seek leaves its bytes usable.
  position_ = at;
  bufReadFlush();
  return 0;
}

// position_ tracks the file's own offset; this gives the caller's. After a 4096-byte refill of
// which 100 were taken, 3996 are unread and the result is 100. With 50 bytes waiting at position
// 200 it is 250.
int64_t ZBFile::getCurOffset() const {
  if (writeFill_ > 0) return position_ + writeFill_;
  return position_ - available_;
}

int ZBFile::truncate() {
  if (!open_) {
    lastError_ = -1;
    return -1;
  }
  // Empties the file. Going to the start first flushes waiting bytes and drops those read ahead,
  // so neither outlives the cut, and the next write begins at offset 0.
  if (seek(0, SEEK_FROM_BEGIN) != 0) return -1;
  uint32_t rc = zb::os::TruncateFile(mainHandle_, 0);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return -1;
  }
  return 0;
}

// Returns 1 when the lock was taken, 0 when others held it for the whole wait, and -1 on misuse or
// another error. A second lock on the same object is misuse.
int ZBFile::lock(LockMode_t mode, uint32_t seconds) {
  if (!open_ || locked_ || (mode != LOCK_EXCLUSIVE && mode != LOCK_SHARED)) {
    lastError_ = -1;
    return -1;
  }
  // Five tries a second, 200 ms apart: 2 seconds gives a limit of 10, so 11 tries with 10 pauses.
  // With 0 seconds there is one try and no pause. The 64-bit product cannot overflow.
  const uint64_t limit = static_cast<uint64_t>(seconds) * 5;
  for (uint64_t failed = 0;;) {
    uint32_t rc = zb::os::LockOpenFile(mainHandle_, mode == LOCK_EXCLUSIVE);
    if (rc == ERROR_SUCCESS) {
      locked_ = true;
      return 1;
    }
    if (rc != ERROR_LOCK_VIOLATION) {
      lastError_ = static_cast<int32_t>(rc);
      return -1;
    }
    if (++failed > limit) {
      lastError_ = static_cast<int32_t>(ERROR_LOCK_VIOLATION);
      return 0;
    }
    hx::Sleep(200);
  }
}

int ZBFile::unlock() {
  if (!locked_) {
    lastError_ = -1;
    return -1;
  }
  uint32_t rc = zb::os::UnlockOpenFile(mainHandle_);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return -1;
  }
  locked_ = false;
  return 0;
}

// Keeps one view at a time: a new call, close() and the destructor end the previous one, and
// pointers into it must not be used afterwards.
const char* ZBFile::mapViewOfFile() {
  if (releaseMapping() != 0) return nullptr;
  if (!open_ || readHandle_ == kNoHandle) {
    lastError_ = -1;
    return nullptr;
  }
  const void* view = nullptr;
  uint64_t size = 0;
  uint32_t rc = zb::os::MapReadOnly(readHandle_, &view, &size);
  if (rc != ERROR_SUCCESS) {
    lastError_ = static_cast<int32_t>(rc);
    return nullptr;
  }
  view_ = view;
  viewSize_ = size;
  return static_cast<const char*>(view);
}

// Returns 0 or the error code itself, not -1, and sets size only on success. The size is the
// offset reached by seeking to the end, so the file must be readable.
int ZBFile::getFileSize(const char* name, int64_t* size) {
  ZBFile file;
  if (file.open(name, OPEN_READ, 0) != 0) return file.getLastError();
  if (file.seek(0, SEEK_FROM_END) != 0) return file.getLastError();
  *size = file.getCurOffset();
  (void)file.close();
  return 0;
}

// 1 for a regular file, 0 for another kind such as a folder, -1 when the kind cannot be told; a
// plain truth test would take -1 for yes.
int ZBFile::isFile(const char* name) {
  switch (zb::os::StatPath(name)) {
    case zb::os::PathKind::kUnknown:
      return -1;
    case zb::os::PathKind::kRegular:
      return 1;
    default:
      return 0;
  }
}

// --- ZBTempFile -------------------------------------------------------------------

ZBTempFile::ZBTempFile() { snprintf(name_, sizeof(name_), "%s", "Uninitialized"); }

// Creates and opens a new file under a name made from folder, prefix, process id and a counter.
// Without a folder the configured temporary folder is used, then the system's. Returns 0, or -1
// with the error set.
int ZBTempFile::create(const char* folder, const char* prefix) {
  snprintf(name_, sizeof(name_), "%s", "Error");
  std::string where;
  if (folder != nullptr && *folder != '\0') {
    where = folder;
  } else {
    char buffer[1026] = {};
    ZBPI_Base().getSolmiraTempDirectory(buffer, sizeof(buffer));
    where = buffer;
    if (where.empty()) {
      where = zb::os::TempFolder();
    }
  }
  ZBProcessId self;
  self.thisProcess();
  const char* id = self.getIdString();
  if (id == nullptr) {
    setLastError(-2000);
    return -1;
  }
  std::string idText(id);
  for (char& c : idText) {
    // The id text is "pid/high/low"; its slashes would otherwise name folders.
    if (c == '/') c = '_';
  }
  if (prefix == nullptr) prefix = "";
  char base[1032];
  int used = snprintf(base, sizeof(base), "%s%c%s_%s", where.c_str(), '/', prefix, idText.c_str());
  // A name that would not fit the buffer is refused, never cut.
  if (used < 0 || static_cast<size_t>(used) + 8 >= sizeof(name_)) {
    setLastError(static_cast<int32_t>(ERROR_FILENAME_EXCED_RANGE));
    return -1;
  }
  for (int i = 0; i < 1000000; ++i) {
    snprintf(name_, sizeof(name_), "%s_%d", base, i);
    // Create-only mode makes the test for a free name and the claim on it one step, so two users
    // cannot get the same file. "/tmp", "x" and the id 42/0/777 first give "/tmp/x_42_0_777_0". A
    // taken or denied name moves on to the next number; another error ends the search.
    if (open(name_, OPEN_CREATE_ONLY, 0) == 0) return 0;
    const int error = getLastError();
    if (error != static_cast<int>(ERROR_FILE_EXISTS) &&
        error != static_cast<int>(ERROR_ACCESS_DENIED)) {
      return -1;
    }
  }
  return -1;
}

// --- ZBProcessId ------------------------------------------------------------------

ZBProcessId::ZBProcessId() { setDebugPrefix("PROCESSID"); }

// Records only the process id; the start time is fetched when getIdString() needs it.
void ZBProcessId::thisProcess() {
  pid_ = zb::os::GetCurrentProcessId();
  initialized_ = true;
  thisProcess_ = true;
}

// Gives "pid/high/low", where high and low are the halves of the 64-bit start time. The text lies
// in this object and is overwritten by the next call. Returns null when no id is set or the start
// time cannot be read.
const char* ZBProcessId::getIdString() {
  if (!initialized_) {
    debug(1, "getIdString: not initialized\n");
    return nullptr;
  }
  if (thisProcess_) {
    uint64_t start = 0;
    if (!zb::os::GetProcessStartTime(pid_, &start)) {
      debug(1, "getIdString: GetProcessTimes pid %u failed with code %u\n", pid_,
            zb::os::GetLastError());
      return nullptr;
    }
    timeLow_ = static_cast<uint32_t>(start);
    // A start time of 4294967301 splits into high 1 and low 5.
    timeHigh_ = static_cast<uint32_t>(start >> 32);
  }
  snprintf(idText_, sizeof(idText_), "%u/%u/%u", pid_, timeHigh_, timeLow_);
  return idText_;
}

int ZBProcessId::setIdString(const char* text) {
  unsigned int pid = 0;
  unsigned int high = 0;
  unsigned int low = 0;
  // Parsed into locals, so a text with fewer than three numbers does not leave a half-changed id;
  // the object merely counts as not initialized.
  if (text != nullptr && sscanf(text, "%u/%u/%u", &pid, &high, &low) == 3) {
    pid_ = pid;
    timeHigh_ = high;
    timeLow_ = low;
    initialized_ = true;
    // Cleared even if the text names this very process, so the parsed start time is kept and
    // isRunning() compares it.
    thisProcess_ = false;
    return 0;
  }
  initialized_ = false;
  debug(1, "setIdString: invalid id string %s\n", text != nullptr ? text : "(null)");
  return -1;
}

// 1 when the process with this id still runs, 0 when it is gone, -1 when that cannot be told.
// Process ids are reused, so the start time must match as well.
int ZBProcessId::isRunning() {
  if (!initialized_) {
    debug(1, "getIdString: not initialized\n");
    return -1;
  }
  if (thisProcess_) return 1;
  const uint32_t state = zb::os::QueryProcessRunning(pid_);
  if (state == ERROR_FILE_NOT_FOUND) return 0;
  // Access denied still shows that the process exists, so the check goes on to its start time.
  if (state != ERROR_SUCCESS && state != ERROR_ACCESS_DENIED) {
    debug(1, "isRunning: OpenProcess pid %u failed, code %u\n", pid_, state);
    return -1;
  }
  uint64_t start = 0;
  if (!zb::os::GetProcessStartTime(pid_, &start)) {
    // Ended between the two looks.
    if (zb::os::QueryProcessRunning(pid_) == ERROR_FILE_NOT_FOUND) return 0;
    debug(1, "isRunning: GetProcessTimes pid %u failed with code %u\n", pid_,
          zb::os::GetLastError());
    return -1;
  }
  const uint64_t stored = (static_cast<uint64_t>(timeHigh_) << 32) | timeLow_;
  // For the stored id 42/1/5, a process 42 with any other start time is a later one, and the
  // answer is 0.
  return start == stored ? 1 : 0;
}
