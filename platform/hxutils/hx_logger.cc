// CHxLogger over POSIX files: O_APPEND writes, flock for rotation, group commit
// between threads. This file holds the public API (Initialize, the settings,
// the file's names) and the hooks that carry the loggers across fork;
// hx_logger_state.h lists the files that hold the rest.
#include "platform/hxutils/hx_logger.h"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/hxutils/hx_logger_state.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/error.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/kernel_object.h"
#include "platform/os/local_time.h"
#include "platform/os/mutex.h"
#include "platform/os/process_identity.h"

using hx_logger_internal::MonotonicMs;

namespace {

// Descriptors opened before a fork (zb::os::ForkGeneration) are shared with
// the parent, and so is their flock: the child opens its own.
std::atomic<int32_t> g_pid{0};

}  // namespace

namespace hx_logger_internal {

int32_t CurrentPid() {
  int32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(zb::os::GetCurrentProcessId());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace hx_logger_internal

namespace {

CHxError ErrnoError(const char* function, int err, const char* what, const std::string& path) {
  return FXErrorUtil::ErrorErrno(FXCodeLocation(__FILE__, function, __LINE__), zb::os::Errno(err),
                                 what, path);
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

}  // namespace

// Loggers alive in the process, so that fork can take their locks.
namespace {
// Taken by the loggers' fork prepare step (ForkPrepare) and let go after.
zb::os::Mutex g_registryMu;
std::vector<CHxLogger::State*>* g_registry ZB_GUARDED_BY(g_registryMu) = nullptr;

// How long a fork waits for a logger's file lock. Its holders work in
// bounded steps, except a line's write, which the fork does not wait for; a
// step that takes longer than this (an open or a rename on a hung share)
// leaves the child a logger that has forgotten its file.
constexpr int64_t kForkWaitMs = 1000;

// Takes `s`'s file lock for a fork, unless its holder sits in a line's write
// (then the gate is closed behind the fork) or kForkWaitMs pass.
CHxLogger::State::ForkHold TakeForFork(CHxLogger::State* s) ZB_NO_THREAD_SAFETY_ANALYSIS {
  using State = CHxLogger::State;
  const int64_t end = MonotonicMs() + kForkWaitMs;
  for (;;) {
    if (s->fileMu.TryLock()) return State::ForkHold::kLocked;
    uint32_t expected = State::kInWrite;
    if (s->writeGate.compare_exchange_strong(expected, State::kForkGoesOn,
                                             std::memory_order_acq_rel)) {
      return State::ForkHold::kPastAWrite;
    }
    if (MonotonicMs() >= end) return State::ForkHold::kNotHeld;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// The fork hooks take every logger's locks before fork and release them in
// the parent and the child: a lock held across calls, which the analysis
// cannot follow.
void ForkPrepare() ZB_NO_THREAD_SAFETY_ANALYSIS {
  g_registryMu.Lock();
  if (!g_registry) return;
  for (auto* s : *g_registry) {
    s->forkHold = TakeForFork(s);
    s->queueMu.Lock();
  }
}

void ForkParent() ZB_NO_THREAD_SAFETY_ANALYSIS {
  using State = CHxLogger::State;
  if (g_registry) {
    for (auto* s : *g_registry) {
      s->queueMu.Unlock();
      if (s->forkHold == State::ForkHold::kLocked) {
        s->fileMu.Unlock();
      } else if (s->forkHold == State::ForkHold::kPastAWrite) {
        // The writer may come back from its write now.
        s->writeGate.store(State::kInWrite, std::memory_order_seq_cst);
        zb::os::FutexWake(zb::os::FutexWordOf(&s->writeGate), INT32_MAX,
                          zb::os::FutexScope::kPrivate);
      }
    }
  }
  g_registryMu.Unlock();
}

void ForkChild() ZB_NO_THREAD_SAFETY_ANALYSIS {
  using State = CHxLogger::State;
  g_pid.store(static_cast<int32_t>(zb::os::GetCurrentProcessId()), std::memory_order_relaxed);
  if (g_registry) {
    for (auto* s : *g_registry) {
      if (s->forkHold != State::ForkHold::kLocked) {
        // The file lock stays with a thread the child does not have: the
        // child gets a lock of its own (the old one is left as it is), and no
        // open file. Past a write the rest is whole and the descriptor ours
        // to close; otherwise a step was under way, and what it may have
        // been changing is forgotten, not freed.
        new (&s->fileMu) zb::os::Mutex();
        s->writeGate.store(State::kNoWrite, std::memory_order_relaxed);
        s->fileMu.Lock();
        if (s->forkHold == State::ForkHold::kPastAWrite) {
          s->CloseFile();
        } else {
          s->fd = -1;
          new (&s->unchecked) std::string();
        }
      }
      // Waiting lines belong to the parent's threads; the parent writes them.
      s->pending.store(nullptr, std::memory_order_relaxed);
      s->leading.store(false, std::memory_order_relaxed);
      s->sleepers.store(0, std::memory_order_relaxed);
      s->unchecked.clear();
      s->queueMu.Unlock();
      s->fileMu.Unlock();
      s->forkHold = State::ForkHold::kLocked;
    }
  }
  g_registryMu.Unlock();
}

// At exit every logger lets go of its writers record, so that the last
// process out removes it. Other threads may still append until the process
// is gone, so each stays counted (as a writer that dies does): the others
// keep looking back. A logger busy writing in another thread keeps the
// record open; the next user of the record finds us gone and takes it over.
void LeaveWritersAtExit() ZB_NO_THREAD_SAFETY_ANALYSIS {
  CHxLogger::State::StopJoiningWriters();
  if (!g_registryMu.TryLock()) return;
  if (g_registry) {
    for (auto* s : *g_registry) {
      if (!s->fileMu.TryLock()) continue;
      s->tainted = true;
      s->LeaveWriters();
      s->fileMu.Unlock();
    }
  }
  g_registryMu.Unlock();
}

void Register(CHxLogger::State* s) {
  // A logger creates shared memory under its file lock: the named-object
  // table's prepare handler must run after this one, so it registers first.
  // A registration, as the library's others are (see platform/os/fork.h).
  static const bool registered = [] {
    zb::os::EnsureKernelObjectForkHandlers();
    // A forked child's lines take local time from the offset noted at the fork.
    zb::os::EnsureLocalTimeForkHandlers();
    zb::os::AddForkHandlers(ForkPrepare, ForkParent, ForkChild);
    std::atexit(LeaveWritersAtExit);
    return true;
  }();
  (void)registered;
  zb::os::MutexHold l(&g_registryMu);
  if (!g_registry) g_registry = new std::vector<CHxLogger::State*>();
  g_registry->push_back(s);
}

void Unregister(CHxLogger::State* s) {
  zb::os::MutexHold l(&g_registryMu);
  if (g_registry) std::erase(*g_registry, s);
}
}  // namespace

// A line's write may block for as long as its reader or file system likes.
// The logger's state is whole meanwhile, so a fork need not wait for it: the
// writer opens a gate, a fork's prepare that finds it open closes it behind
// itself (TakeForFork), and the writer, back from its write, waits only for
// that fork to end.
bool CHxLogger::State::WriteOpenToFork(int f, zb::os::IoSlice* iov, int count, int* calls) {
  // Release: a fork that sees the mark sees every change made before it.
  writeGate.store(kInWrite, std::memory_order_release);
  const bool written = zb::os::WriteAll(f, iov, count, calls) == 0;
  for (uint32_t expected = kInWrite;
       !writeGate.compare_exchange_strong(expected, kNoWrite, std::memory_order_acq_rel);
       expected = kInWrite) {
    zb::os::FutexWait(zb::os::FutexWordOf(&writeGate), kForkGoesOn, zb::os::FutexScope::kPrivate);
  }
  return written;
}

CHxLogger::CHxLogger() : state_(std::make_unique<State>()) {
  state_->owner = this;
  Register(state_.get());
}

CHxLogger::~CHxLogger() {
  Unregister(state_.get());
  const zb::os::CancelGuard noTerminate;
  zb::os::MutexHold l(&state_->fileMu);
  state_->SettleAndClose();
  state_->LeaveWriters();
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
  // Closing and opening the file are cancellation points; a terminate waits
  // until the names and the file agree again.
  const zb::os::CancelGuard noTerminate;
  zb::os::MutexHold l(&s.fileMu);
  s.SettleAndClose();
  s.name = name;
  s.folder = TrimFolder(folder);
  SplitName(name, s.base, s.ext);
  s.file = s.base + s.ext;
  s.path = s.folder + "/" + s.file;
  s.folderFd.reset();
  s.openFailed = false;
  s.debugLevel.store(level);
  s.initialized.store(true, std::memory_order_release);

  // The folder is checked once, from "/" down, and kept open: the log's
  // files are reached through it from now on.
  std::string why;
  if (int err = s.OpenFolder(&why); err != 0) {
    return ErrnoError(fn, err,
                      err == EACCES ? "Log folder may not be trusted" : "Cannot create log folder",
                      why.empty() ? s.folder : why);
  }
  if (int err = zb::os::CheckWriteAccessAt(s.folderFd.get(), ".", true); err != 0) {
    return ErrnoError(fn, err, "Cannot write to log folder", s.folder);
  }
  zb::os::FileStatus st;
  // Whatever another account put at the file's name (a link, a FIFO, a
  // folder, in a folder his group or an access list lets him write) goes
  // aside when the file is opened, rather than stop root's log; one of
  // root's or ours is a choice made with our rights, and is refused.
  if (zb::os::StatEntryAt(s.folderFd.get(), s.file.c_str(), &st) == 0 &&
      !hx_logger_internal::PlantedByAnother(st)) {
    if (st.IsLink()) {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_ACCESS_DENIED,
                                     "Log file [%s] is a symbolic link", s.path.c_str());
    }
    if (!st.IsRegular()) {
      return FXErrorUtil::ErrorWin32(FX_CODE_LOCATION(fn), ERROR_ACCESS_DENIED,
                                     "Log file [%s] is not a plain file", s.path.c_str());
    }
    // A file that another process rotated away since the look above is
    // made anew in the folder checked before.
    if (int err = zb::os::CheckWriteAccessAt(s.folderFd.get(), s.file.c_str(), false);
        err != 0 && err != ENOENT) {
      return ErrnoError(fn, err, "Cannot write to log file", s.path);
    }
  }
  // Only a file of ours is rotated: what another account put there goes
  // aside at the open, and the new file it leaves is not rotated again.
  const bool rotate = rotateAtStart &&
                      zb::os::StatEntryAt(s.folderFd.get(), s.file.c_str(), &st) == 0 &&
                      st.IsRegular() && !hx_logger_internal::PlantedByAnother(st) && st.size > 0;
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

bool CHxLogger::GetKeepLogFileOpen() const { return state_->keepOpen.load(); }
void CHxLogger::SetRetryOnLogOpenFail(bool retry) { state_->retryOnOpenFail.store(retry); }

void CHxLogger::SetPlatformInformation(
    const std::string& hostName, const std::string& physicalHostName, const std::string& clientName,
    const std::string& tsHostName, const std::string& tsClientName, const std::string& osText,
    const std::string& addressText, const std::string& productVersion, const std::string& instance,
    const std::string& processName, uint32_t processId) {
  zb::os::MutexHold l(&state_->infoMu);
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
  zb::os::MutexHold l(&state_->infoMu);
  state_->processorInfo = std::move(text);
}

void CHxLogger::SetSyslogCallback(HxSyslogCallback callback) {
  state_->syslogCallback.store(callback);
}

void CHxLogger::CloseLogFile(bool syncToDisk) {
  const zb::os::CancelGuard noTerminate;
  zb::os::MutexHold l(&state_->fileMu);
  state_->SettleAndClose(syncToDisk);
  state_->openFailed = false;
}

bool CHxLogger::CanUserWriteToLog() const {
  // Asked of the folder that was checked, by the caller's (perhaps an
  // impersonated user's) rights.
  State& s = *state_;
  zb::os::MutexHold l(&s.fileMu);
  if (!s.initialized.load() || !s.folderFd.valid()) return false;
  if (zb::os::CheckWriteAccessAt(s.folderFd.get(), ".", true) != 0) return false;
  zb::os::FileStatus st;
  if (const int err = zb::os::StatEntryAt(s.folderFd.get(), s.file.c_str(), &st); err != 0) {
    return err == ENOENT;
  }
  return st.IsRegular() && zb::os::CheckWriteAccessAt(s.folderFd.get(), s.file.c_str(), false) == 0;
}

// Initialize sets the name before the logger is shared, and the caller keeps
// a reference that no lock could cover.
const std::string& CHxLogger::GetAppName() const ZB_NO_THREAD_SAFETY_ANALYSIS {
  return state_->name;
}

std::string CHxLogger::GetLogFilePath() const {
  zb::os::MutexHold l(&state_->fileMu);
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
    zb::os::MutexHold l(&state_->fileMu);
    name = state_->name;
    folder = state_->folder;
  }
  std::string lockName;
  GetLockName(name, folder, lockName);
  return lockName;
}
