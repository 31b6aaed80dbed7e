// The logger's inner state and the line record its files share; private to
// the logger (not installed).
//
// The logger's code, one file per purpose:
//   hx_logger.cc        the public API: settings, Initialize, the fork hooks
//   hx_logger_line.cc   line assembly: the fields, the quick formatter,
//                       control characters spelled out
//   hx_logger_queue.cc  the shared write queue: group commit between threads
//   hx_logger_file.cc   the open file: appends, checks, the killed-writer
//                       check, rotation and pruning
//   hx_logger_writers.cc the record of the processes writing one file, which
//                       lets a writer alone with its file skip that check
//
// Locks: fileMu guards the open file and the names; a holder may take infoMu
// (the header's information). The queue's words are atomics and need no lock.
#pragma once

#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/hxutils/hx_logger.h"
#include "platform/hxutils/hx_time.h"
#include "platform/os/file.h"
#include "platform/os/kernel_object.h"
#include "platform/os/mutex.h"
#include "platform/os/thread_annotations.h"

namespace hx_logger_internal {

// Milliseconds on the coarse monotonic clock: cheap, for intervals.
inline int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The process id, made once per process (the fork hooks set the child's).
int32_t CurrentPid();

// The time now in Unix seconds and the milliseconds past them.
inline void NowUnix(int64_t& seconds, int32_t& millis) {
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

// Whether an entry at the log file's name (as StatEntryAt gave it) was put
// there by an account other than root and this one: only its owner can
// have made a link, a FIFO or a device node.
inline bool PlantedByAnother(const zb::os::FileStatus& st) {
  return st.owner != 0 && st.owner != zb::os::EffectiveUserId();
}

}  // namespace hx_logger_internal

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
  zb::os::Mutex infoMu;
  // The eleven values, pid as text.
  std::vector<std::string> platformInfo ZB_GUARDED_BY(infoMu);
  std::string processorInfo ZB_GUARDED_BY(infoMu);

  // Names, set by Initialize under fileMu.
  std::atomic<bool> initialized{false};
  std::string name ZB_GUARDED_BY(fileMu);
  std::string folder ZB_GUARDED_BY(fileMu);
  std::string base ZB_GUARDED_BY(fileMu);
  std::string ext ZB_GUARDED_BY(fileMu);
  std::string file ZB_GUARDED_BY(fileMu);  // base + ext, the file's name in the folder
  std::string path ZB_GUARDED_BY(fileMu);
  // The log folder as it was checked (zb::os::OpenLogFolder): every file of
  // the log is made, opened, renamed and removed through it, never by a
  // path, which may lead elsewhere later. Invalid until a check passed.
  zb::os::ScopedFd folderFd ZB_GUARDED_BY(fileMu);

  // Group commit; each hot word on its own cache line.
  zb::os::Mutex queueMu;                                  // held only across fork
  alignas(64) std::atomic<LineWriter*> pending{nullptr};  // newest first
  alignas(64) std::atomic<bool> leading{false};
  // Bumped after every batch and when a leader hands off; waiters sleep on it.
  alignas(64) std::atomic<uint32_t> epoch{0};
  alignas(64) std::atomic<uint32_t> sleepers{0};
  // Whether the holder of fileMu sits in a line's write(2), which may not end
  // soon (a pipe nobody reads, a hung share): see WriteOpenToFork.
  static constexpr uint32_t kNoWrite = 0;
  static constexpr uint32_t kInWrite = 1;
  static constexpr uint32_t kForkGoesOn = 2;  // a fork went on without fileMu
  alignas(64) std::atomic<uint32_t> writeGate{kNoWrite};
  alignas(64) char padEnd = 0;

  // How the last fork's prepare left this logger; the forking thread's.
  enum class ForkHold : uint8_t { kLocked, kPastAWrite, kNotHeld };
  ForkHold forkHold = ForkHold::kLocked;

  // The file; used by the batch leader and CloseLogFile under fileMu. A
  // holder of fileMu may take infoMu (for a header); fork takes fileMu (unless
  // its holder sits in a write, see WriteOpenToFork), then queueMu.
  zb::os::Mutex fileMu ZB_ACQUIRED_BEFORE(infoMu, queueMu);
  int fd ZB_GUARDED_BY(fileMu) = -1;
  uint64_t dev ZB_GUARDED_BY(fileMu) = 0;
  uint64_t ino ZB_GUARDED_BY(fileMu) = 0;
  uint32_t forkGeneration ZB_GUARDED_BY(fileMu) = 0;
  int64_t lastPathCheckMs ZB_GUARDED_BY(fileMu) = 0;
  // Lines written into fd since its last check. Should the check find the
  // file deleted (pruned by another process's rotation, or removed), they are
  // written again into the current file. Only ever lines of this fd.
  std::string unchecked ZB_GUARDED_BY(fileMu);
  // The size at the last check plus our writes since.
  uint64_t knownSize ZB_GUARDED_BY(fileMu) = 0;
  // Where our last write to fd ended (kUnknownEnd: not known); whether fd
  // may be read (see KeepLineStart).
  static constexpr uint64_t kUnknownEnd = UINT64_MAX;
  uint64_t ourEnd ZB_GUARDED_BY(fileMu) = kUnknownEnd;
  bool readable ZB_GUARDED_BY(fileMu) = false;
  // Our last append to this file was seen to start a line, and we have been
  // counted in its writers record since: with nobody else counted after the
  // next append, that one starts a line too (see hx_logger_writers.cc).
  bool chained ZB_GUARDED_BY(fileMu) = false;
  // The writers record of the file we write (dev, ino); `writers` points into
  // it, null when we could not join one.
  zb::os::Handle writersMemory ZB_GUARDED_BY(fileMu);
  uint32_t* writers ZB_GUARDED_BY(fileMu) = nullptr;
  uint64_t writersDev ZB_GUARDED_BY(fileMu) = 0;
  uint64_t writersIno ZB_GUARDED_BY(fileMu) = 0;
  uint32_t writersGeneration ZB_GUARDED_BY(fileMu) = 0;
  // The record is our account's own.
  bool writersTrusted ZB_GUARDED_BY(fileMu) = false;
  // A write of ours went wrong or in pieces: we stay counted until we exit.
  bool tainted ZB_GUARDED_BY(fileMu) = false;
  // Bytes of another writer were found that no record announced: no more
  // skipping for this file.
  bool strangerSeen ZB_GUARDED_BY(fileMu) = false;
  // Since the last check an append found others counted (or no record); the
  // record's arrivals at that check.
  bool othersSinceCheck ZB_GUARDED_BY(fileMu) = true;
  uint32_t arrivalsAtCheck ZB_GUARDED_BY(fileMu) = 0;
  int64_t lastCheckMs ZB_GUARDED_BY(fileMu) = 0;
  bool openFailed ZB_GUARDED_BY(fileMu) = false;
  int64_t lastOpenFailMs ZB_GUARDED_BY(fileMu) = 0;
  int64_t lastRotateFailMs ZB_GUARDED_BY(fileMu) = INT64_MIN / 2;
  uint64_t tempCounter ZB_GUARDED_BY(fileMu) = 0;

  uint64_t LimitBytes() const {
    const uint64_t bytes = sizeBytes.load(std::memory_order_relaxed);
    if (bytes != 0) return bytes;
    uint64_t mb = sizeMB.load(std::memory_order_relaxed);
    if (mb == 0) mb = defaultSizeMB.load(std::memory_order_relaxed);
    if (mb == 0) mb = kBuiltinLogFileSizeMB;
    return mb > (UINT64_MAX >> 20) ? UINT64_MAX : mb << 20;
  }

  void Commit(const char* data, size_t length) ZB_EXCLUDES(fileMu);
  void Lead() ZB_EXCLUDES(fileMu);
  void Announce();
  void WriteBatch(zb::os::IoSlice* iov, int count) ZB_REQUIRES(fileMu);
  // Writes lines to `f` as zb::os::WriteAll does (true: all written), letting
  // a fork go on meanwhile without fileMu.
  bool WriteOpenToFork(int f, zb::os::IoSlice* iov, int count, int* calls) ZB_REQUIRES(fileMu);
  bool AppendLines(zb::os::IoSlice* iov, int count, const char* data, size_t bytes)
      ZB_REQUIRES(fileMu);
  bool FollowsLineEnd(uint64_t start) ZB_REQUIRES(fileMu);
  bool KeepLineStart(const char* data, size_t bytes) ZB_REQUIRES(fileMu);
  void JoinWriters(const zb::os::FileStatus& st) ZB_REQUIRES(fileMu);
  void LeaveWriters() ZB_REQUIRES(fileMu);
  // At exit: no logger joins a record any more.
  static void StopJoiningWriters();
  bool CountedAlone() ZB_REQUIRES(fileMu);
  void NoteCheck(uint64_t size) ZB_REQUIRES(fileMu);
  void WriteFallback(zb::os::IoSlice* iov, int count);
  void WriteFallback(const char* data, size_t length);
  void Settle(int64_t now) ZB_REQUIRES(fileMu);
  bool EnsureOpen(int64_t now) ZB_REQUIRES(fileMu);
  void Adopt(int f, const zb::os::FileStatus& st) ZB_REQUIRES(fileMu);
  int OpenCurrent(int& err) ZB_REQUIRES(fileMu);
  // Checks the folder's name again and keeps what passes; 0 or errno.
  int OpenFolder(std::string* why = nullptr) ZB_REQUIRES(fileMu);
  // `note` goes into the new file's header.
  int CreateCurrent(int& err, const std::string& note = std::string()) ZB_REQUIRES(fileMu);
  bool MoveAside(std::string* note, int& err) ZB_REQUIRES(fileMu);
  std::string HeaderText() ZB_REQUIRES(fileMu) ZB_EXCLUDES(infoMu);
  void CloseFile() ZB_REQUIRES(fileMu);
  void SettleAndClose(bool syncToDisk = false) ZB_REQUIRES(fileMu);
  void Rotate(bool force) ZB_REQUIRES(fileMu);
  void EndLastLine() ZB_REQUIRES(fileMu);
  struct Backup {
    std::string stamp;  // YYYYMMDDhhmmss
    uint64_t serial;    // the number after an equal stamp, 0 for none
    std::string name;
  };
  void ListBackups(std::vector<Backup>& backups) ZB_REQUIRES(fileMu);
  void PruneBackups(std::vector<Backup>& backups) ZB_REQUIRES(fileMu);
  void EndBackupLines(const std::vector<Backup>& backups) ZB_REQUIRES(fileMu);
};
