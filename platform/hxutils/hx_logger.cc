// CHxLogger over POSIX files: O_APPEND writes, flock for rotation, group commit
// between threads.
//
// Group commit: a caller that finds nobody writing and nothing waiting writes
// its own line at once. Otherwise it pushes the line onto a lock-free list and
// tries to become the leader; the leader takes the whole list, writes it with
// one writev and marks each line done. A caller that is not the leader spins
// briefly, then sleeps on the logger's epoch word, which the leader bumps after
// every batch and wakes only when somebody sleeps. A leader that steps down
// looks at the list once more, so no line is left without a writer. (Measured
// against a file mutex that every caller takes: its futex hand-offs cost more
// than the writes on 8 threads and kept batches at one line.)
//
// How lines stay whole across processes: every batch goes to the file in one
// writev on an O_APPEND descriptor, so the kernel appends it in one piece.
// Rotation renames the current file under an exclusive flock on that file and
// only once it has reached the limit; the rotated file therefore keeps being
// at or over the limit. A writer checks its file (statx of link count and
// size) every kCheckBytes or kCheckMs and whenever its own writes may have
// reached the limit; a writer still in a rotated file then sees it full, takes
// the lock, sees the path now names another file and reopens. The lines since
// the last check are kept, so when the check finds the file deleted (nlink 0:
// pruned by another writer's rotation, or removed) they go into the current
// file again. New current files are built under a temporary name with their
// header and moved into place without replacing (renameat2 RENAME_NOREPLACE),
// so the header is always first and two creators never clobber each other.
//
// A writer killed in the middle of a write is the exception: the kernel stops
// a write between pages once a fatal signal is pending, and the piece of line
// stays at the end of the file. After each append a writer therefore asks
// where its bytes ended (lseek); unless they came right after its own last
// append it reads the byte before them, and when that is no line feed it
// writes its first line again (KeepLineStart). A cross-process lock around the
// writes would not help: the killed holder leaves its piece all the same.
#include "platform/hxutils/hx_logger.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/hxutils/hx_logger_controls.h"
#include "platform/hxutils/hx_logger_format.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/process_identity.h"

namespace {

// Pieces of one batch; more waiting writers wait for the next batch.
constexpr size_t kMaxBatch = 512;
// Batches one leader writes before it hands the lead on and returns.
constexpr int kMaxLeadRounds = 64;
// How long a waiting caller spins before it sleeps, and after how long of it
// it yields the CPU between looks.
constexpr int64_t kSpinNs = 50000;
constexpr int64_t kYieldAfterNs = 5000;
// How often a writer that keeps its file open checks that the path still
// names that file (another process may have rotated a file below our limit).
constexpr int64_t kPathCheckMs = 1000;
// A writer checks its open file (link count and size) once it has written
// this many bytes, or this long after the last check, whichever comes first;
// and whenever its own lines may have taken the file to the size limit.
constexpr size_t kCheckBytes = 64 * 1024;
constexpr int64_t kCheckMs = 50;
// How long a failed open keeps the logger from trying again.
constexpr int64_t kOpenRetryMs = 1000;
// A temporary new file older than this was left by a crashed writer.
constexpr int64_t kStaleTempSeconds = 3600;
// Room on the stack for a line; longer lines go to the heap.
constexpr size_t kStackLine = 2048;

std::atomic<bool> g_showLogLevel{false};
std::atomic<HxLogMessageHook> g_hook{nullptr};

// Descriptors opened before a fork (zb::os::ForkGeneration) are shared with
// the parent, and so is their flock: the child opens its own.
std::atomic<int32_t> g_pid{0};

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int32_t CurrentPid() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(zb::os::GetCurrentProcessId());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

CHxError ErrnoError(const char* function, int err, const char* what, const std::string& path) {
  return FXErrorUtil::ErrorErrno(FXCodeLocation(__FILE__, function, __LINE__), zb::os::Errno(err),
                                 what, path);
}

// Appends text and numbers into a fixed buffer that is known to be big enough.
struct Appender {
  char* p;
  void Put(char c) { *p++ = c; }
  void Put(std::string_view s) {
    hx_logger_internal::CopyShort(p, s.data(), s.size());
    p += s.size();
  }
  template <typename T>
  void Num(T value) {
    p = std::to_chars(p, p + 24, value).ptr;
  }
  void Two(int value) {
    *p++ = static_cast<char>('0' + value / 10);
    *p++ = static_cast<char>('0' + value % 10);
  }
};

// "<pid> <tid> " of the calling thread, made once per thread and fork.
std::string_view IdText() {
  thread_local uint32_t generation = UINT32_MAX;
  thread_local char text[32];
  thread_local size_t length = 0;
  const uint32_t now = zb::os::ForkGeneration();
  if (generation != now) {
    Appender a{text};
    a.Num(CurrentPid());
    a.Put(' ');
    a.Num(zb::os::CurrentThreadId());
    a.Put(' ');
    length = static_cast<size_t>(a.p - text);
    generation = now;
  }
  return std::string_view(text, length);
}

// "MM/DD HH:MM:SS" of `seconds` in local time, cached per thread per second.
const char* LocalTimeText(int64_t seconds) {
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local char text[16];
  if (seconds != cachedSecond) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    localtime_r(&t, &tm);
    Appender a{text};
    a.Two(tm.tm_mon + 1);
    a.Put('/');
    a.Two(tm.tm_mday);
    a.Put(' ');
    a.Two(tm.tm_hour);
    a.Put(':');
    a.Two(tm.tm_min);
    a.Put(':');
    a.Two(tm.tm_sec);
    a.Put('\0');
    cachedSecond = seconds;
  }
  return text;
}

void NowUnix(int64_t& seconds, int32_t& millis) {
  const int64_t ticks = hx::NowAsFileTime() - hx::kUnixEpochAsFileTime;
  int64_t ms = ticks / hx::kTicksPerMillisecond;
  if (ticks < 0 && ticks % hx::kTicksPerMillisecond != 0) --ms;
  seconds = ms / 1000;
  millis = static_cast<int32_t>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
}

// "YYYYMMDDhhmmss" in local time.
std::string StampText(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Splits an application name into the file's base and extension.
void SplitName(const std::string& name, std::string& base, std::string& ext) {
  auto endsWith = [&](std::string_view suffix) {
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".log") || endsWith(".txt")) {
    base = name.substr(0, name.size() - 4);
    ext = name.substr(name.size() - 4);
  } else {
    base = name;
    ext = ".log";
  }
}

std::string TrimFolder(const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f;
}

// Absolute and free of ".", ".." and repeated "/"; symbolic links of an
// existing folder are resolved so that two spellings of one folder agree.
std::string NormaliseFolder(const std::string& folder) {
  if (char* real = realpath(folder.c_str(), nullptr)) {
    std::string result(real);
    free(real);
    return result;
  }
  std::string path = folder;
  if (path.empty() || path[0] != '/') {
    if (std::string cwd; zb::os::CurrentFolder(&cwd)) path = cwd + "/" + path;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string result;
  for (const auto& p : parts) result += "/" + p;
  return result.empty() ? "/" : result;
}

// mkdir -p with mode 0755; a level that exists must be a folder.
int MakeFolders(const std::string& folder) {
  const int err = zb::os::MakeFolders(folder, zb::os::MakeFoldersOptions{});
  return err == EEXIST ? ENOTDIR : err;
}

// Opens an existing log file for appending. Read access too where allowed:
// the writer reads back the byte before its lines (see KeepLineStart).
int OpenAppend(const char* path, int& err) {
  zb::os::OpenOptions options;
  options.access = zb::os::FileAccess::kReadWrite;
  options.append = true;
  options.non_blocking = true;
  options.no_controlling_terminal = true;
  options.links = zb::os::LinkPolicy::kNeverFollow;
  int f = -1;
  err = zb::os::OpenDescriptor(path, options, &f);
  if (err == EACCES) {
    options.access = zb::os::FileAccess::kWrite;
    err = zb::os::OpenDescriptor(path, options, &f);
  }
  return err == 0 ? f : -1;
}

// Every byte of the pieces; false on a failure.
bool WriteWhole(int fd, zb::os::IoSlice* iov, int count, int* calls = nullptr) {
  return zb::os::WriteAll(fd, iov, count, calls) == 0;
}

// Nanoseconds on a steady clock, cheap enough to read while spinning.
int64_t SpinClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A rotated file of the family: base "_" 14 digits ["_" digits] ext [".zip"].
bool ParseRotatedName(std::string_view name, std::string_view base, std::string_view ext,
                      std::string& stamp, uint64_t& serial) {
  if (name.size() < base.size() + 1 + 14 + ext.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '_') return false;
  std::string_view rest = name.substr(base.size() + 1);
  if (rest.size() >= 4 && rest.substr(rest.size() - 4) == ".zip") rest.remove_suffix(4);
  if (rest.size() < ext.size() || rest.substr(rest.size() - ext.size()) != ext) return false;
  rest.remove_suffix(ext.size());
  if (rest.size() < 14) return false;
  for (size_t i = 0; i < 14; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  stamp.assign(rest.substr(0, 14));
  serial = 0;
  rest.remove_prefix(14);
  if (rest.empty()) return true;
  if (rest[0] != '_' || rest.size() == 1 || rest.size() > 10) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
    serial = serial * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

// One caller's line waiting in the queue. The writer that puts it into the
// file sets `done` last and touches it no more, so the caller may return as
// soon as it sees the flag.
struct LineWriter {
  LineWriter(const char* d, size_t n) : data(d), length(n) {}
  const char* data;
  size_t length;
  LineWriter* next = nullptr;
  std::atomic<bool> done{false};
};

struct CHxLogger::State {
  CHxLogger* owner = nullptr;

  // Settings.
  std::atomic<int32_t> debugLevel{1};
  std::atomic<uint64_t> sizeMB{kBuiltinLogFileSizeMB};
  std::atomic<uint64_t> defaultSizeMB{kBuiltinLogFileSizeMB};
  std::atomic<uint64_t> sizeBytes{0};
  std::atomic<int32_t> maxVersions{kBuiltinMaxVersions};
  std::atomic<int32_t> defaultMaxVersions{kBuiltinMaxVersions};
  std::atomic<int64_t> retainSeconds{0};
  std::atomic<uint32_t> loggingMode{0};
  std::atomic<int> consoleFd{-1};  // 1 or 2: lines go there, not to the file
  std::atomic<bool> keepOpen{true};
  std::atomic<bool> retryOnOpenFail{false};
  std::atomic<HxSyslogCallback> syslogCallback{nullptr};

  // Header information.
  std::mutex infoMu;
  std::vector<std::string> platformInfo;  // the eleven values, pid as text
  std::string processorInfo;

  // Names, set by Initialize.
  std::atomic<bool> initialized{false};
  std::string name, folder, base, ext, path;

  // Group commit; each hot word on its own cache line.
  std::mutex queueMu;                                     // held only across fork
  alignas(64) std::atomic<LineWriter*> pending{nullptr};  // newest first
  alignas(64) std::atomic<bool> leading{false};
  // Bumped after every batch and when a leader hands off; waiters sleep on it.
  alignas(64) std::atomic<uint32_t> epoch{0};
  alignas(64) std::atomic<uint32_t> sleepers{0};
  alignas(64) char padEnd = 0;

  // The file; used by the batch leader and CloseLogFile under fileMu.
  std::mutex fileMu;
  int fd = -1;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t forkGeneration = 0;
  int64_t lastPathCheckMs = 0;
  // Lines written into fd since its last check. Should the check find the
  // file deleted (pruned by another process's rotation, or removed), they are
  // written again into the current file. Only ever lines of this fd.
  std::string unchecked;
  uint64_t knownSize = 0;  // the size at the last check plus our writes since
  // Where our last write to fd ended (kUnknownEnd: not known); whether fd
  // may be read (see KeepLineStart).
  static constexpr uint64_t kUnknownEnd = UINT64_MAX;
  uint64_t ourEnd = kUnknownEnd;
  bool readable = false;
  int64_t lastCheckMs = 0;
  bool openFailed = false;
  int64_t lastOpenFailMs = 0;
  int64_t lastRotateFailMs = INT64_MIN / 2;
  uint64_t tempCounter = 0;

  uint64_t LimitBytes() const {
    const uint64_t bytes = sizeBytes.load(std::memory_order_relaxed);
    if (bytes != 0) return bytes;
    uint64_t mb = sizeMB.load(std::memory_order_relaxed);
    if (mb == 0) mb = defaultSizeMB.load(std::memory_order_relaxed);
    if (mb == 0) mb = kBuiltinLogFileSizeMB;
    return mb > (UINT64_MAX >> 20) ? UINT64_MAX : mb << 20;
  }

  void Commit(const char* data, size_t length);
  void Lead();
  void Announce();
  void WriteBatch(zb::os::IoSlice* iov, int count);
  bool AppendLines(zb::os::IoSlice* iov, int count, const char* data, size_t bytes);
  bool FollowsLineEnd(uint64_t start);
  void KeepLineStart(const char* data, size_t bytes);
  void WriteFallback(zb::os::IoSlice* iov, int count);
  void WriteFallback(const char* data, size_t length);
  void Settle(int64_t now);
  bool EnsureOpen(int64_t now);
  void Adopt(int f, const zb::os::FileStatus& st);
  int OpenCurrent(int& err);
  int CreateCurrent(int& err);
  std::string HeaderText();
  void CloseFile();
  void SettleAndClose(bool syncToDisk = false);
  void Rotate(bool force);
  struct Backup {
    std::string stamp;  // YYYYMMDDhhmmss
    uint64_t serial;    // the number after an equal stamp, 0 for none
    std::string name;
  };
  void ListBackups(std::vector<Backup>& backups);
  void PruneBackups(std::vector<Backup>& backups);
};

// Loggers alive in the process, so that fork can take their locks.
namespace {
std::mutex g_registryMu;
std::vector<CHxLogger::State*>* g_registry = nullptr;

void ForkPrepare() {
  g_registryMu.lock();
  if (!g_registry) return;
  for (auto* s : *g_registry) {
    s->fileMu.lock();
    s->queueMu.lock();
  }
}

void ForkParent() {
  if (g_registry) {
    for (auto* s : *g_registry) {
      s->queueMu.unlock();
      s->fileMu.unlock();
    }
  }
  g_registryMu.unlock();
}

void ForkChild() {
  g_pid.store(static_cast<int32_t>(zb::os::GetCurrentProcessId()), std::memory_order_relaxed);
  if (g_registry) {
    for (auto* s : *g_registry) {
      // Waiting lines belong to the parent's threads; the parent writes them.
      s->pending.store(nullptr, std::memory_order_relaxed);
      s->leading.store(false, std::memory_order_relaxed);
      s->sleepers.store(0, std::memory_order_relaxed);
      s->unchecked.clear();
      s->queueMu.unlock();
      s->fileMu.unlock();
    }
  }
  g_registryMu.unlock();
}

void Register(CHxLogger::State* s) {
  static std::once_flag once;
  std::call_once(once, [] { zb::os::AddForkHandlers(ForkPrepare, ForkParent, ForkChild); });
  std::lock_guard<std::mutex> l(g_registryMu);
  if (!g_registry) g_registry = new std::vector<CHxLogger::State*>();
  g_registry->push_back(s);
}

void Unregister(CHxLogger::State* s) {
  std::lock_guard<std::mutex> l(g_registryMu);
  if (g_registry) std::erase(*g_registry, s);
}
}  // namespace

void CHxLogger::State::Commit(const char* data, size_t length) {
  // A lone caller writes its own line without queueing it.
  if (pending.load(std::memory_order_relaxed) == nullptr &&
      !leading.load(std::memory_order_relaxed) &&
      !leading.exchange(true, std::memory_order_seq_cst)) {
    {
      std::lock_guard<std::mutex> file(fileMu);
      zb::os::IoSlice iov{const_cast<char*>(data), length};
      WriteBatch(&iov, 1);
    }
    // Lines that came meanwhile found us leading: write them too.
    if (pending.load(std::memory_order_seq_cst) != nullptr) {
      Lead();
      return;
    }
    leading.store(false, std::memory_order_seq_cst);
    if (pending.load(std::memory_order_seq_cst) != nullptr &&
        !leading.exchange(true, std::memory_order_seq_cst)) {
      Lead();
    }
    return;
  }
  LineWriter w(data, length);
  LineWriter* head = pending.load(std::memory_order_relaxed);
  do {
    w.next = head;
  } while (!pending.compare_exchange_weak(head, &w, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  // A batch takes a microsecond or two, but a sleep and its wake cost tens of
  // microseconds (more in a virtual machine): spin, then yield, for a while
  // before sleeping. Measured on 8 threads: 20 us of spinning still slept
  // often and halved the rate; 50 us rarely sleeps.
  int64_t spinStart = 0;
  for (uint32_t spins = 0;; ++spins) {
    if (w.done.load(std::memory_order_acquire)) return;
    if (!leading.load(std::memory_order_relaxed) &&
        !leading.exchange(true, std::memory_order_seq_cst)) {
      Lead();
      continue;
    }
    if ((spins & 31) != 31) {
      __builtin_ia32_pause();
      continue;
    }
    const int64_t now = SpinClockNs();
    if (spinStart == 0) spinStart = now;
    if (now - spinStart < kSpinNs) {
      // Past the first microseconds, let other runnable threads have the CPU
      // (the leader among them when there are more threads than CPUs).
      if (now - spinStart > kYieldAfterNs) sched_yield();
      continue;
    }
    // Sleep until a batch or a hand-off bumps the epoch. The leader reads
    // `sleepers` after bumping the epoch, so either it wakes us or we see
    // the new epoch (or our line done, or nobody leading) here.
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t e = epoch.load(std::memory_order_seq_cst);
    if (!w.done.load(std::memory_order_acquire) && leading.load(std::memory_order_seq_cst)) {
      zb::os::FutexWait(zb::os::FutexWordOf(&epoch), e, zb::os::FutexScope::kPrivate);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    spinStart = 0;
  }
}

// Tells every sleeping caller that lines were written or the lead is free.
void CHxLogger::State::Announce() {
  epoch.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) != 0) {
    zb::os::FutexWake(zb::os::FutexWordOf(&epoch), INT32_MAX, zb::os::FutexScope::kPrivate);
  }
}

// Writes pending lines until none is left, or for a bounded number of
// batches, after which the lead goes to a waiting caller; the caller has set
// `leading`.
void CHxLogger::State::Lead() {
  LineWriter* batch[kMaxBatch];
  zb::os::IoSlice iov[kMaxBatch];
  for (;;) {
    int rounds = 0;
    {
      std::lock_guard<std::mutex> file(fileMu);
      while (rounds < kMaxLeadRounds) {
        LineWriter* list = pending.exchange(nullptr, std::memory_order_acquire);
        if (!list) break;
        // The list is newest first; write in the order the lines came.
        LineWriter* ordered = nullptr;
        while (list) {
          LineWriter* next = list->next;
          list->next = ordered;
          ordered = list;
          list = next;
        }
        while (ordered) {
          int count = 0;
          while (ordered && count < static_cast<int>(kMaxBatch)) {
            batch[count] = ordered;
            iov[count].data = const_cast<char*>(ordered->data);
            iov[count].size = ordered->length;
            ordered = ordered->next;
            ++count;
          }
          WriteBatch(iov, count);
          // The caller may return as soon as it sees `done`: touch nothing
          // of it afterwards.
          for (int i = 0; i < count; ++i) batch[i]->done.store(true, std::memory_order_release);
          ++rounds;
          Announce();
        }
      }
    }
    leading.store(false, std::memory_order_seq_cst);
    if (rounds >= kMaxLeadRounds) {
      // Hand the lead to a waiting caller so that ours returns.
      Announce();
      return;
    }
    // A line pushed after our last look may have found us leading.
    if (pending.load(std::memory_order_seq_cst) == nullptr ||
        leading.exchange(true, std::memory_order_seq_cst)) {
      return;
    }
  }
}

void CHxLogger::State::WriteFallback(zb::os::IoSlice* iov, int count) {
  if (retryOnOpenFail.load(std::memory_order_relaxed))
    WriteWhole(zb::os::kStandardError, iov, count);
}

void CHxLogger::State::WriteFallback(const char* data, size_t length) {
  zb::os::IoSlice iov{const_cast<char*>(data), length};
  WriteFallback(&iov, 1);
}

// Closes fd as it stands; the caller has settled or dropped `unchecked`.
void CHxLogger::State::CloseFile() {
  zb::os::CloseDescriptor(fd);
  fd = -1;
  unchecked.clear();
  if (unchecked.capacity() > 4 * kCheckBytes) std::string().swap(unchecked);
}

void CHxLogger::State::SettleAndClose(bool syncToDisk) {
  if (fd >= 0 && !unchecked.empty()) Settle(MonotonicMs());
  if (fd >= 0 && syncToDisk) (void)zb::os::SyncData(fd);
  CloseFile();
}

// Checks fd after writes: when it was deleted since the last check, the lines
// written since go into the current file again; when it reached the size
// limit, it is rotated. The caller holds fileMu.
void CHxLogger::State::Settle(int64_t now) {
  lastCheckMs = now;
  for (int attempt = 0; attempt < 3 && fd >= 0; ++attempt) {
    uint64_t links, size;
    if (zb::os::LinksAndSize(fd, &links, &size) != 0) break;
    if (links != 0) {
      unchecked.clear();
      knownSize = size;
      if (size >= LimitBytes()) Rotate(false);
      return;
    }
    std::string lines;
    lines.swap(unchecked);
    CloseFile();
    if (!EnsureOpen(now)) {
      WriteFallback(lines.data(), lines.size());
      return;
    }
    zb::os::IoSlice iov{lines.data(), lines.size()};
    if (!AppendLines(&iov, 1, lines.data(), lines.size())) {
      WriteFallback(lines.data(), lines.size());
      CloseFile();
      return;
    }
    knownSize += lines.size();
    unchecked.swap(lines);
  }
  unchecked.clear();
}

std::string CHxLogger::State::HeaderText() {
  std::vector<std::string> info;
  std::string processor;
  {
    std::lock_guard<std::mutex> l(infoMu);
    info = platformInfo;
    processor = processorInfo;
  }
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char when[40];
  snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string h = "# ======================================================================\n";
  h += "# Log [";
  hx_logger_internal::SpellOutControls(name, kMaxLineBytes, h);
  h += "] started " + std::string(when) + " by pid " + std::to_string(CurrentPid()) + " [";
  hx_logger_internal::SpellOutControls(program_invocation_short_name, kMaxLineBytes, h);
  h += "]\n";
  if (info.size() == 11) {
    h += "# Host [" + info[0] + "] [" + info[1] + "] Client [" + info[2] + "] TS host [" + info[3] +
         "] TS client [" + info[4] + "]\n";
    h += "# OS [" + info[5] + "] Address [" + info[6] + "] Version [" + info[7] + "]\n";
    h += "# Instance [" + info[8] + "] Process [" + info[9] + "] [" + info[10] + "]\n";
  }
  if (!processor.empty()) h += "# Processor " + processor + "\n";
  h += "# ======================================================================\n";
  return h;
}

// Builds a new current file with its header under a temporary name and moves
// it into place unless another process was quicker; returns the descriptor of
// whichever file is current then.
int CHxLogger::State::CreateCurrent(int& err) {
  const std::string header = HeaderText();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string temp = folder + "/." + base + ".new" + std::to_string(CurrentPid()) + "." +
                       std::to_string(++tempCounter);
    zb::os::OpenOptions options;
    options.access = zb::os::FileAccess::kReadWrite;
    options.append = options.create = options.exclusive = true;
    options.no_controlling_terminal = true;
    options.links = zb::os::LinkPolicy::kNeverFollow;
    int tfd = -1;
    int e = zb::os::OpenDescriptor(temp.c_str(), options, &tfd);
    if (e == ENOENT && MakeFolders(folder) == 0) {
      e = zb::os::OpenDescriptor(temp.c_str(), options, &tfd);
    }
    if (e != 0) {
      if (e == EEXIST) continue;
      err = e;
      return -1;
    }
    zb::os::IoSlice iov{const_cast<char*>(header.data()), header.size()};
    if (const int w = zb::os::WriteAll(tfd, &iov, 1); w != 0) {
      err = w;
      zb::os::CloseDescriptor(tfd);
      (void)zb::os::RtUnlink(temp.c_str());
      return -1;
    }
    e = zb::os::RenameNoReplace(temp.c_str(), path.c_str());
    if (e == 0) return tfd;
    zb::os::CloseDescriptor(tfd);
    (void)zb::os::RtUnlink(temp.c_str());
    if (e != EEXIST) {
      err = e;
      return -1;
    }
    // Another writer made the file meanwhile: use theirs.
    int fd2 = OpenAppend(path.c_str(), e);
    if (fd2 >= 0) return fd2;
    if (e != ENOENT) {
      err = e;
      return -1;
    }
  }
  err = EAGAIN;
  return -1;
}

int CHxLogger::State::OpenCurrent(int& err) {
  int f = OpenAppend(path.c_str(), err);
  if (f < 0 && err == ENOENT) return CreateCurrent(err);
  if (f < 0) return -1;
  zb::os::FileStatus st;
  if (zb::os::StatOpenFile(f, &st) != 0 || !st.IsRegular()) {
    err = st.IsDirectory() ? EISDIR : EINVAL;
    zb::os::CloseDescriptor(f);
    return -1;
  }
  return f;
}

// `now` is MonotonicMs() of the caller.
bool CHxLogger::State::EnsureOpen(int64_t now) {
  const uint32_t generation = zb::os::ForkGeneration();
  // The descriptor of the parent: its lines are the parent's to check.
  if (fd >= 0 && forkGeneration != generation) CloseFile();
  if (fd >= 0) {
    if (now - lastPathCheckMs >= kPathCheckMs) {
      lastPathCheckMs = now;
      zb::os::FileStatus st;
      if (zb::os::StatFile(path.c_str(), &st) != 0 || st.inode != ino || st.device != dev) {
        SettleAndClose();
      }
    }
  }
  if (fd >= 0) return true;
  if (openFailed && !retryOnOpenFail.load(std::memory_order_relaxed) &&
      now - lastOpenFailMs < kOpenRetryMs) {
    return false;
  }
  int err = 0;
  int f = OpenCurrent(err);
  if (f < 0) {
    openFailed = true;
    lastOpenFailMs = now;
    return false;
  }
  zb::os::FileStatus st;
  if (zb::os::StatOpenFile(f, &st) != 0) {
    zb::os::CloseDescriptor(f);
    openFailed = true;
    lastOpenFailMs = now;
    return false;
  }
  openFailed = false;
  Adopt(f, st);
  return true;
}

// Makes the open file `f` (described by `st`) the one lines go to.
void CHxLogger::State::Adopt(int f, const zb::os::FileStatus& st) {
  fd = f;
  dev = st.device;
  ino = st.inode;
  forkGeneration = zb::os::ForkGeneration();
  knownSize = st.size;
  lastPathCheckMs = lastCheckMs = MonotonicMs();
  ourEnd = kUnknownEnd;
  readable = zb::os::IsOpenForReadWrite(f);
}

// Appends whole lines: `iov` holds them, `data` the same bytes in one piece.
// The caller holds fileMu and fd is open.
bool CHxLogger::State::AppendLines(zb::os::IoSlice* iov, int count, const char* data,
                                   size_t bytes) {
  int calls = 0;
  if (!WriteWhole(fd, iov, count, &calls)) {
    ourEnd = kUnknownEnd;
    return false;
  }
  if (calls == 1) {
    KeepLineStart(data, bytes);
  } else {
    // Cut short and finished later (a full disk): where our lines start is
    // not known.
    ourEnd = kUnknownEnd;
  }
  return true;
}

// Whether the byte before `start` ends a line; true at the start of the file,
// right after our own last write, and when the byte cannot be read.
bool CHxLogger::State::FollowsLineEnd(uint64_t start) {
  if (start == 0 || start == ourEnd) return true;
  char c = 0;
  size_t got = 0;
  return zb::os::ReadAt(fd, &c, 1, start - 1, &got) != 0 || got != 1 || c == '\n';
}

// A writer killed in the middle of a write leaves a piece of a line at the
// end of the file (a write is cut short between pages by a fatal signal), and
// the next append continues that line. So after each append, unless it came
// right after our own last one, look at the byte before it; when that is not
// a line feed, write our first line again, on a line of its own. The lines
// after the first start after our own line feeds. Costs one lseek per write
// while alone with the file, and a pread more when other writers appended in
// between. `data` is the one-piece append that just ended.
void CHxLogger::State::KeepLineStart(const char* data, size_t bytes) {
  if (!readable) return;
  uint64_t end = 0;
  if (zb::os::CurrentPosition(fd, &end) != 0 || end < bytes) {
    ourEnd = kUnknownEnd;
    return;
  }
  bool whole = FollowsLineEnd(end - bytes);
  ourEnd = end;
  if (whole) return;
  const char* lf = static_cast<const char*>(memchr(data, '\n', bytes));
  const size_t first = lf ? static_cast<size_t>(lf - data) + 1 : bytes;
  char lineFeed = '\n';
  // Twice as it stands; should yet another piece come first each time, the
  // last try starts with a line feed of its own.
  for (int attempt = 0; attempt < 3 && !whole; ++attempt) {
    const bool ownBreak = attempt == 2;
    zb::os::IoSlice iov[2] = {{&lineFeed, 1}, {const_cast<char*>(data), first}};
    if (!WriteWhole(fd, ownBreak ? iov : iov + 1, ownBreak ? 2 : 1)) {
      ourEnd = kUnknownEnd;
      return;
    }
    if (zb::os::CurrentPosition(fd, &end) != 0 || end < first) {
      ourEnd = kUnknownEnd;
      return;
    }
    whole = ownBreak || FollowsLineEnd(end - first);
    ourEnd = end;
  }
}

// Writes one batch; the caller holds fileMu.
void CHxLogger::State::WriteBatch(zb::os::IoSlice* iov, int count) {
  if (const int console = consoleFd.load(std::memory_order_relaxed); console >= 0) {
    WriteWhole(console, iov, count);
    return;
  }
  if (!initialized.load(std::memory_order_acquire)) return;

  const int64_t now = MonotonicMs();
  if (!EnsureOpen(now)) {
    WriteFallback(iov, count);
    return;
  }
  // The batch joins the lines of fd that are not yet checked (WriteAll moves
  // through the pieces, so take them first).
  const size_t start = unchecked.size();
  for (int i = 0; i < count; ++i) {
    unchecked.append(static_cast<const char*>(iov[i].data), iov[i].size);
  }
  const size_t bytes = unchecked.size() - start;
  if (!AppendLines(iov, count, unchecked.data() + start, bytes)) {
    WriteFallback(unchecked.data() + start, bytes);
    unchecked.resize(start);
    SettleAndClose();
    return;
  }
  knownSize += bytes;
  if (loggingMode.load(std::memory_order_relaxed) != 0) (void)zb::os::SyncData(fd);
  // Checking after every write would double its cost; the lines since the
  // last check are kept, so a deleted file loses none of them.
  if (unchecked.size() >= kCheckBytes || knownSize >= LimitBytes() ||
      now - lastCheckMs >= kCheckMs || !keepOpen.load(std::memory_order_relaxed)) {
    Settle(now);
  }
  if (!keepOpen.load(std::memory_order_relaxed)) CloseFile();
}

// Moves the full current file aside; the caller holds fileMu and fd is open.
void CHxLogger::State::Rotate(bool force) {
  if (!force && MonotonicMs() - lastRotateFailMs < kOpenRetryMs) return;
  // Never wait for another writer's rotation: whoever holds the lock is
  // rotating this very file, and our next write finds the new one. Where the
  // file system has no flock, go on without it.
  if (zb::os::TryLockExclusive(fd) == EWOULDBLOCK) return;
  zb::os::FileStatus ours, current;
  if (zb::os::StatOpenFile(fd, &ours) != 0 ||
      zb::os::StatFile(path.c_str(), &current, false) != 0 || !current.SameFileAs(ours)) {
    // Another writer rotated it already: follow to the new file.
    CloseFile();
    return;
  }
  if (force ? ours.size == 0 : ours.size < LimitBytes()) {
    (void)zb::os::Unlock(fd);
    return;
  }
  // The new name sorts after every backup there is, also when the clock went
  // back (local time at the end of summer time): pruning goes by name.
  std::vector<Backup> backups;
  ListBackups(backups);
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  std::string stamp = StampText(seconds);
  uint64_t serial = 0;
  for (const Backup& b : backups) {
    if (b.stamp > stamp) {
      stamp = b.stamp;
      serial = b.serial + 1;
    } else if (b.stamp == stamp && b.serial >= serial) {
      serial = b.serial + 1;
    }
  }
  bool moved = false;
  for (int tries = 0; tries < 1000 && !moved; ++tries, ++serial) {
    std::string name = base + "_" + stamp;
    if (serial > 0) name += "_" + std::to_string(serial);
    name += ext;
    const std::string rotated = folder + "/" + name;
    const int rc = zb::os::RenameNoReplace(path.c_str(), rotated.c_str());
    if (rc == 0) {
      moved = true;
      backups.push_back(Backup{stamp, serial, name});
    } else if (rc != EEXIST) {
      break;
    }
  }
  if (!moved) {
    lastRotateFailMs = MonotonicMs();
    (void)zb::os::Unlock(fd);
    return;
  }
  PruneBackups(backups);
  // The old descriptor (still locked) goes; the next write opens or makes the
  // new current file. Make it now so that its header comes first.
  int err = 0;
  int f = CreateCurrent(err);
  CloseFile();
  if (f >= 0) {
    zb::os::FileStatus st;
    if (zb::os::StatOpenFile(f, &st) == 0) {
      Adopt(f, st);
    } else {
      zb::os::CloseDescriptor(f);
    }
  }
}

// Backups of this log in the folder; also removes new files that a crashed
// writer never moved into place.
void CHxLogger::State::ListBackups(std::vector<Backup>& backups) {
  backups.clear();
  zb::os::DirectoryReader dir;
  if (dir.OpenFolder(folder.c_str()) != 0) return;
  const std::string tempPrefix = "." + base + ".new";
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  std::string entry;
  int err = 0;
  while (dir.NextName(&entry, &err)) {
    if (entry.compare(0, tempPrefix.size(), tempPrefix) == 0) {
      zb::os::FileStatus st;
      if (dir.Status(entry.c_str(), &st) == 0 &&
          st.modify_time.seconds < seconds - kStaleTempSeconds) {
        (void)dir.Remove(entry.c_str(), false);
      }
      continue;
    }
    Backup b;
    if (ParseRotatedName(entry, base, ext, b.stamp, b.serial)) {
      b.name = entry;
      backups.push_back(std::move(b));
    }
  }
}

// Deletes backups beyond the backup count (oldest first) and backups older
// than the retention period.
void CHxLogger::State::PruneBackups(std::vector<Backup>& backups) {
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    if (a.serial != b.serial) return a.serial > b.serial;
    return a.name > b.name;
  });
  const size_t keep = static_cast<size_t>(std::max(0, maxVersions.load()));
  const int64_t retain = retainSeconds.load();
  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  for (size_t i = 0; i < backups.size(); ++i) {
    const std::string p = folder + "/" + backups[i].name;
    bool remove = i >= keep;
    if (!remove && retain > 0) {
      zb::os::FileStatus st;
      if (zb::os::StatFile(p.c_str(), &st, false) == 0 &&
          st.modify_time.seconds < seconds - retain) {
        remove = true;
      }
    }
    if (remove) (void)zb::os::RtUnlink(p.c_str());
  }
}

// ---------------------------------------------------------------------------

CHxLogger::CHxLogger() : state_(std::make_unique<State>()) {
  state_->owner = this;
  Register(state_.get());
}

CHxLogger::~CHxLogger() {
  Unregister(state_.get());
  std::lock_guard<std::mutex> l(state_->fileMu);
  state_->SettleAndClose();
}

CHxError CHxLogger::Initialize(const std::string& name, const std::string& folder, int32_t level,
                               bool rotateAtStart, bool openNow) {
  const char* fn = "CHxLogger::Initialize";
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_INVALID_PARAMETER,
                                   "Invalid log name [%s]", name.c_str());
  }
  if (folder.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_INVALID_PARAMETER,
                                   "Empty log folder for [%s]", name.c_str());
  }
  State& s = *state_;
  std::lock_guard<std::mutex> l(s.fileMu);
  s.SettleAndClose();
  s.name = name;
  s.folder = TrimFolder(folder);
  SplitName(name, s.base, s.ext);
  s.path = s.folder + "/" + s.base + s.ext;
  s.openFailed = false;
  s.debugLevel.store(level);
  s.initialized.store(true, std::memory_order_release);

  if (int err = MakeFolders(s.folder); err != 0) {
    return ErrnoError(fn, err, "Cannot create log folder", s.folder);
  }
  if (int err = zb::os::CheckWriteAccess(s.folder.c_str(), true); err != 0) {
    return ErrnoError(fn, err, "Cannot write to log folder", s.folder);
  }
  zb::os::FileStatus st;
  if (zb::os::StatFile(s.path.c_str(), &st, false) == 0) {
    if (st.IsLink()) {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_ACCESS_DENIED,
                                     "Log file [%s] is a symbolic link", s.path.c_str());
    }
    if (!st.IsRegular()) {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_ACCESS_DENIED,
                                     "Log file [%s] is not a plain file", s.path.c_str());
    }
    if (int err = zb::os::CheckWriteAccess(s.path.c_str(), false); err != 0) {
      return ErrnoError(fn, err, "Cannot write to log file", s.path);
    }
  }
  const bool rotate =
      rotateAtStart && zb::os::StatFile(s.path.c_str(), &st, false) == 0 && st.size > 0;
  if (rotate || openNow) {
    if (!s.EnsureOpen(MonotonicMs())) {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_ACCESS_DENIED,
                                     "Cannot open log file [%s]", s.path.c_str());
    }
    if (rotate) s.Rotate(true);
    if (!s.keepOpen.load()) s.CloseFile();
  }
  return CHxError::Success();
}

void CHxLogger::Submit(int32_t level, char* data, size_t length) {
  // Every line comes through here, whichever field carried a control
  // character: spell them out so that the line stays one line.
  std::string spelled;
  if (hx_logger_internal::FindControl(data, data + length - 1) != data + length - 1) {
    hx_logger_internal::SpellOutControls(std::string_view(data, length - 1), kMaxLineBytes - 1,
                                         spelled);
    spelled.push_back('\n');
    data = spelled.data();
    length = spelled.size();
  }
  // `data` ends in "\n"; the hook sees the line without it.
  if (HxLogMessageHook hook = g_hook.load(std::memory_order_acquire)) {
    data[length - 1] = '\0';
    const bool taken = hook(this, level, data);
    data[length - 1] = '\n';
    if (taken) return;
  }
  state_->Commit(data, length);
}

void CHxLogger::LogMessageV(int32_t level, int32_t tag, const char* function, uint32_t line,
                            int64_t jobId, const char* prefix, const char* format, va_list args) {
  const int32_t debugLevel = state_->debugLevel.load(std::memory_order_relaxed);
  if (level >= 0 && level > debugLevel) return;
  if (!format) format = "";

  char stack[kStackLine];
  std::unique_ptr<char[]> heap;
  char* buf = stack;
  size_t cap = sizeof stack;  // room for the line, its line feed and a NUL

  // The fixed fields never come near kStackLine except through a long
  // function name or prefix, which are cut to a quarter of the buffer each.
  auto cut = [](const char* s) {
    std::string_view v = s ? s : "";
    return v.substr(0, std::min<size_t>(v.size(), kStackLine / 4));
  };
  const std::string_view fnText = cut(function);
  const std::string_view prefixText = cut(prefix);

  int64_t seconds;
  int32_t millis;
  NowUnix(seconds, millis);
  Appender a{buf};
  a.Put(IdText());
  a.Put(std::string_view(LocalTimeText(seconds), 14));
  a.Put('.');
  a.Put(static_cast<char>('0' + millis / 100));
  a.Two(millis % 100);
  a.Put(' ');
  a.Num(jobId);
  a.Put(' ');
  if (g_showLogLevel.load(std::memory_order_relaxed)) {
    a.Put('[');
    a.Num(level);
    a.Put("] ");
  }
  if (tag != 0) {
    a.Put('{');
    a.Num(tag);
    a.Put("} ");
  }
  if (!fnText.empty()) {
    a.Put(fnText);
    if (line != 0) {
      a.Put(':');
      a.Num(line);
    }
    a.Put(' ');
  }
  if (!prefixText.empty()) {
    a.Put(prefixText);
    a.Put(' ');
  }
  const size_t head = static_cast<size_t>(a.p - buf);

  // Plain conversions are formatted here; anything else by vsnprintf.
  va_list copy;
  va_copy(copy, args);
  size_t plain = 0;
  const bool isPlain =
      hx_logger_internal::FormatPlain(buf + head, cap - head - 2, format, copy, plain);
  va_end(copy);
  int n = static_cast<int>(plain);
  if (!isPlain) {
    va_copy(copy, args);
    n = vsnprintf(buf + head, cap - head, format, copy);
    va_end(copy);
  }
  if (n < 0) n = 0;
  size_t end = head + static_cast<size_t>(n);
  if (end + 2 > cap) {
    // Too long for the stack: format again into a buffer of the full size.
    cap = std::min(end + 2, kMaxLineBytes + 1);
    heap.reset(new char[cap]);
    memcpy(heap.get(), buf, head);
    buf = heap.get();
    va_copy(copy, args);
    vsnprintf(buf + head, cap - head, format, copy);
    va_end(copy);
    if (end > kMaxLineBytes - 1) {
      // Cut so that the line with its line feed fits, at the start of a
      // UTF-8 sequence.
      end = kMaxLineBytes - 1;
      while (end > head && (static_cast<unsigned char>(buf[end]) & 0xC0) == 0x80) --end;
    }
  }
  while (end > head && (buf[end - 1] == '\n' || buf[end - 1] == '\r')) --end;
  if (end == head && end > 0 && buf[end - 1] == ' ') --end;
  buf[end] = '\n';
  buf[end + 1] = '\0';
  Submit(level, buf, end + 1);
}

void CHxLogger::LogMessageF(int32_t level, int32_t tag, const char* function, uint32_t line,
                            int64_t jobId, const char* prefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMessageV(level, tag, function, line, jobId, prefix, format, args);
  va_end(args);
}

void CHxLogger::LogMessage(const char* text) {
  std::string_view v = text ? text : "";
  if (v.size() > kMaxLineBytes - 1) {
    size_t end = kMaxLineBytes - 1;
    while (end > 0 && (static_cast<unsigned char>(v[end]) & 0xC0) == 0x80) --end;
    v = v.substr(0, end);
  }
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  std::string line;
  line.reserve(v.size() + 1);
  line.append(v);
  line.push_back('\n');
  Submit(0, line.data(), line.size());
}

void CHxLogger::LogMessageSyslog(const char* text) {
  if (HxSyslogCallback cb = state_->syslogCallback.load()) cb(text ? text : "");
  if (state_->initialized.load(std::memory_order_acquire)) LogMessage(text);
}

uint64_t CHxLogger::GetLogFileSize() const {
  const uint64_t bytes = state_->sizeBytes.load();
  return bytes != 0 ? bytes >> 20 : state_->sizeMB.load();
}
void CHxLogger::SetLogFileSize(uint64_t megabytes) {
  state_->sizeMB.store(megabytes);
  state_->sizeBytes.store(0);
}
uint64_t CHxLogger::GetDefaultLogFileSize() const { return state_->defaultSizeMB.load(); }
void CHxLogger::SetDefaultLogFileSize(uint64_t megabytes) {
  state_->defaultSizeMB.store(megabytes);
}
void CHxLogger::SetLogFileSizeBytes(uint64_t bytes) { state_->sizeBytes.store(bytes); }

int32_t CHxLogger::GetMaxVersions() const { return state_->maxVersions.load(); }
void CHxLogger::SetMaxVersions(int32_t versions) {
  state_->maxVersions.store(std::max(0, versions));
}
int32_t CHxLogger::GetDefaultMaxVersions() const { return state_->defaultMaxVersions.load(); }
void CHxLogger::SetDefaultMaxVersions(int32_t versions) {
  state_->defaultMaxVersions.store(std::max(0, versions));
}

int32_t CHxLogger::GetDebugLevel() const { return state_->debugLevel.load(); }
void CHxLogger::SetDebugLevel(int32_t level) { state_->debugLevel.store(level); }

void CHxLogger::SetRetainLogsTill(int64_t seconds) {
  state_->retainSeconds.store(std::max<int64_t>(0, seconds));
}
int64_t CHxLogger::GetRetainLogsTill() const { return state_->retainSeconds.load(); }

void CHxLogger::SetLoggingMode(uint32_t mode) {
  if (mode <= 2) state_->loggingMode.store(mode);
}
uint32_t CHxLogger::GetLoggingMode() const { return state_->loggingMode.load(); }

void CHxLogger::SetLogToStdout(bool toStdout) {
  state_->consoleFd.store(toStdout ? zb::os::kStandardOutput : -1);
}
void CHxLogger::SetLogToStderr(bool toStderr) {
  state_->consoleFd.store(toStderr ? zb::os::kStandardError : -1);
}
void CHxLogger::SetKeepLogFileOpen(bool keepOpen) {
  state_->keepOpen.store(keepOpen);
  if (!keepOpen) CloseLogFile(false);
}
void CHxLogger::SetRetryOnLogOpenFail(bool retry) { state_->retryOnOpenFail.store(retry); }

void CHxLogger::SetPlatformInformation(
    const std::string& hostName, const std::string& physicalHostName, const std::string& clientName,
    const std::string& tsHostName, const std::string& tsClientName, const std::string& osText,
    const std::string& addressText, const std::string& productVersion, const std::string& instance,
    const std::string& processName, uint32_t processId) {
  std::lock_guard<std::mutex> l(state_->infoMu);
  state_->platformInfo = {hostName,
                          physicalHostName,
                          clientName,
                          tsHostName,
                          tsClientName,
                          osText,
                          addressText,
                          productVersion,
                          instance,
                          processName,
                          std::to_string(processId)};
  // A value with a line feed must not break the header's lines.
  for (auto& v : state_->platformInfo) {
    std::replace(v.begin(), v.end(), '\n', ' ');
    std::replace(v.begin(), v.end(), '\r', ' ');
  }
}

void CHxLogger::SetProcessorInformation(const std::string& productType, const std::string& edition,
                                        uint32_t addressWidth) {
  std::string text =
      "[" + productType + "] [" + edition + "] [" + std::to_string(addressWidth) + "-bit]";
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::lock_guard<std::mutex> l(state_->infoMu);
  state_->processorInfo = std::move(text);
}

void CHxLogger::SetSyslogCallback(HxSyslogCallback callback) {
  state_->syslogCallback.store(callback);
}

void CHxLogger::CloseLogFile(bool syncToDisk) {
  std::lock_guard<std::mutex> l(state_->fileMu);
  state_->SettleAndClose(syncToDisk);
  state_->openFailed = false;
}

bool CHxLogger::CanUserWriteToLog() const {
  std::string folder, path;
  {
    std::lock_guard<std::mutex> l(state_->fileMu);
    if (!state_->initialized.load()) return false;
    folder = state_->folder;
    path = state_->path;
  }
  if (zb::os::CheckWriteAccess(folder.c_str(), true) != 0) return false;
  zb::os::FileStatus st;
  if (const int err = zb::os::StatFile(path.c_str(), &st, false); err != 0) return err == ENOENT;
  return st.IsRegular() && zb::os::CheckWriteAccess(path.c_str(), false) == 0;
}

const std::string& CHxLogger::GetAppName() const { return state_->name; }

std::string CHxLogger::GetLogFilePath() const {
  std::lock_guard<std::mutex> l(state_->fileMu);
  return state_->path;
}

CHxError CHxLogger::GetLockName(const std::string& name, const std::string& folder,
                                std::string& lockName) {
  lockName.clear();
  if (name.empty() || name.find('/') != std::string::npos || folder.empty()) {
    return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION("CHxLogger::GetLockName"),
                                   ERROR_INVALID_PARAMETER, "Invalid log name or folder");
  }
  std::string base, ext;
  SplitName(name, base, ext);
  std::string dir = NormaliseFolder(TrimFolder(folder));
  lockName = (dir == "/" ? "" : dir) + "/" + base + ext;
  return CHxError::Success();
}

std::string CHxLogger::GetLockName() const {
  std::string name, folder;
  {
    std::lock_guard<std::mutex> l(state_->fileMu);
    name = state_->name;
    folder = state_->folder;
  }
  std::string lockName;
  GetLockName(name, folder, lockName);
  return lockName;
}

void CHxLogger::SetShowLogLevel(bool show) { g_showLogLevel.store(show); }
bool CHxLogger::GetShowLogLevel() { return g_showLogLevel.load(); }
void CHxLogger::SetLogMessageHook(HxLogMessageHook hook) { g_hook.store(hook); }
