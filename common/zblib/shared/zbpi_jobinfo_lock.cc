// The lock of the job-status records (RecordLock, zbpi_jobinfo_internal.h).
//
// The outermost hold of a thread takes three locks in this order, and lets
// them go in the reverse order:
// 1. the process's own lock (an unnamed mutex, so that its wait is one a
//    terminate ends): one thread of the process at a time;
// 2. the lock file beside the store ("<store>.jobstatus.lock", lock_file.h):
//    one process at a time. Only root (or the store's own account) can open
//    it, so no other account can hold it or break it, and a holder that dies
//    lets go;
// 3. the named mutex Laptop2JobStatus::kPhaseMutexName, for programs that
//    know only the name, when its owner may be trusted (kernel_object.h).
//    When another account made the name first it is left out: the lock file
//    still orders every writer of this library, so he turns nothing off.
// A part that cannot be had is said in the log once per process, not at
// every write. Without the lock file the hold is refused (RecordWritesRefused):
// the named mutex alone is a name another account can make first and hold
// or leave unguarded, so record writes fail then instead of racing other
// processes. The lock file lies beside the store; a store's folder others may
// write keeps it only when sticky (lock_file.h), and one whose name another
// account made first is refused.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "named_object_log.h"
#include "platform/os/cancel_guard.h"
#include "platform/os/file.h"
#include "platform/os/fork.h"
#include "platform/os/kernel_object.h"
#include "platform/os/lock_file.h"
#include "platform/os/settings.h"
#include "platform/os/thread.h"
#include "platform/os/winerror.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/laptop2jobstatus.h"
#include "zbpi_jobinfo_internal.h"

namespace jobinfo {

// One per process: a forked child makes its own, since the parent's mutex
// may be held by a thread the child does not have and its lock file's open
// is shared with the parent (a lock taken or let go through it would be the
// parent's).
struct ProcessRecordLock {
  explicit ProcessRecordLock(uint32_t fork) : forkGeneration(fork) {}
  const uint32_t forkGeneration;
  // Made at the first hold (see ProcessLockOf); never freed.
  std::atomic<zb::os::Handle*> lock{nullptr};
  // The rest only with `lock` held.
  zb::os::ScopedFd file;
  std::string store;  // the store `file` lies beside
  uint64_t settingsGeneration = UINT64_MAX;
  bool fileHeld = false;
  const zb::os::Handle* named = nullptr;  // held when not null
  // What this process has said in the log.
  bool saidFile = false;
  bool saidName = false;
};

}  // namespace jobinfo

using jobinfo::ProcessRecordLock;

namespace {

constexpr const char* kWho = "ZBPI_Jobinfo";
constexpr const char* kLockSuffix = ".jobstatus.lock";

ProcessRecordLock* CurrentProcessLock() {
  static std::atomic<ProcessRecordLock*> current{nullptr};
  const uint32_t generation = zb::os::ForkGeneration();
  ProcessRecordLock* seen = current.load(std::memory_order_acquire);
  while (seen == nullptr || seen->forkGeneration != generation) {
    // The parent's is left as it is (kept, never freed): it may be held.
    auto* fresh = new ProcessRecordLock(generation);
    if (current.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
  }
  return seen;
}

// The lock file beside the store the settings name now; reopened when they
// name another, and tried again at every hold while it cannot be had (a
// thread that took on a user meanwhile may have been refused). A folder not
// made yet is made as the store makes its own.
void RefreshLockFile(ProcessRecordLock& p) {
  const uint64_t generation = zb::os::SettingsGeneration();
  if (p.file.valid() && generation == p.settingsGeneration) return;
  p.settingsGeneration = generation;
  std::string store(zb::os::SettingValue(zb::os::Setting::kRegistry));
  if (p.file.valid() && store == p.store) return;
  p.file.reset();
  p.store = std::move(store);
  std::string why;
  uint32_t rc = zb::os::OpenLockFileBeside(p.store.c_str(), kLockSuffix, &p.file, &why);
  const size_t slash = p.store.find_last_of('/');
  if ((rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) && slash != std::string::npos &&
      slash > 0) {
    zb::os::MakeFoldersOptions options;
    options.exact_mode = true;
    options.no_follow = options.follow_trusted_links = true;
    if (zb::os::MakeFolders(p.store.substr(0, slash), options) == 0) {
      rc = zb::os::OpenLockFileBeside(p.store.c_str(), kLockSuffix, &p.file, &why);
    }
  }
  if (rc != ERROR_SUCCESS && !p.saidFile) {
    p.saidFile = true;
    EvDebug().Error(kWho,
                    "The job-status records' lock file cannot be used (%s): this process "
                    "refuses to write job-status records",
                    why.c_str());
  }
}

// The thread's handle of the named mutex, opened once per thread and again
// in a forked child or when the settings (the objects' namespace among them)
// may have changed: opening a named object costs more than the writes it
// guards. A refused name is not asked again until then. A handle inherited
// through fork() is left open, never closed: closing it in the child would
// take the parent's place among the object's openers.
struct ThreadRecordMutex {
  zb::os::Handle* handle = nullptr;
  bool asked = false;
  uint32_t forkGeneration = 0;
  uint64_t settingsGeneration = 0;
  ~ThreadRecordMutex() { drop(); }
  void drop() {
    if (forkGeneration == zb::os::ForkGeneration()) delete handle;
    handle = nullptr;
    asked = false;
  }
};

const zb::os::Handle* RecordMutex(ProcessRecordLock& p) {
  thread_local ThreadRecordMutex mine;
  const uint32_t forkGeneration = zb::os::ForkGeneration();
  const uint64_t settingsGeneration = zb::os::SettingsGeneration();
  if (mine.asked && mine.forkGeneration == forkGeneration &&
      mine.settingsGeneration == settingsGeneration) {
    return mine.handle;
  }
  mine.drop();
  mine.asked = true;
  mine.forkGeneration = forkGeneration;
  mine.settingsGeneration = settingsGeneration;
  zb::os::Handle fresh;
  bool existed = false;
  if (zb::os::CreateMutexObject(Laptop2JobStatus::kPhaseMutexName, false,
                                zb::os::kDefaultObjectMode, &fresh, &existed) != ERROR_SUCCESS) {
    uint32_t owner = 0;
    if (zb::os::LastRefusedObjectOwner(&owner) && !p.saidName) {
      p.saidName = true;
      LogRefusedNamedObject(kWho, Laptop2JobStatus::kPhaseMutexName);
    }
    return nullptr;
  }
  mine.handle = new zb::os::Handle(std::move(fresh));
  return mine.handle;
}

// The process's lock, made on first use; null while it cannot be made (no
// memory or descriptor free): the hold is then refused, as without the
// lock file, and the next one tries again.
const zb::os::Handle* ProcessLockOf(ProcessRecordLock& p) {
  zb::os::Handle* made = p.lock.load(std::memory_order_acquire);
  if (made != nullptr) return made;
  auto fresh = std::make_unique<zb::os::Handle>();
  bool existed = false;
  if (zb::os::CreateMutexObject(nullptr, false, 0600, fresh.get(), &existed) != ERROR_SUCCESS) {
    return nullptr;
  }
  if (p.lock.compare_exchange_strong(made, fresh.get(), std::memory_order_acq_rel)) {
    return fresh.release();
  }
  return made;  // another thread's came first
}

// The thread's holds: how deep, in which process's lock.
struct ThreadHold {
  ProcessRecordLock* process = nullptr;
  int depth = 0;
  bool processHeld = false;    // false: the hold is refused
  bool wasTerminable = false;  // put back when the outermost hold ends
};

// The parts of an outermost hold taken so far. A terminate that ends a wait
// for the next part unwinds through here, and what was taken is let go; so
// is it when anything else throws.
struct Taking {
  ProcessRecordLock& p;
  const bool wasTerminable;
  const zb::os::Handle* process = nullptr;
  bool whole = false;
  ~Taking() {
    if (whole) return;
    // The other parts are this thread's only under the process's lock.
    if (process != nullptr) {
      if (p.named != nullptr) (void)zb::os::ReleaseMutexObject(*p.named);
      p.named = nullptr;
      if (p.fileHeld) (void)zb::os::UnlockWholeFile(p.file.get());
      p.fileHeld = false;
      (void)zb::os::ReleaseMutexObject(*process);
    }
    if (wasTerminable) zb::os::SetThreadTerminable(true);
  }
};
thread_local ThreadHold t_hold;
// Whether a write was refused since the thread's outermost hold began.
thread_local bool t_write_refused = false;

}  // namespace

namespace jobinfo {

RecordLock::RecordLock() : process_(CurrentProcessLock()) {
  ThreadHold& hold = t_hold;
  if (hold.process == process_ && hold.depth > 0) {
    ++hold.depth;
    return;
  }
  ProcessRecordLock& p = *process_;
  // A terminate acts as the hold starts and in the waits to take each part
  // (another process or program may hold the lock file or the named mutex
  // for as long as it likes, and a thread of ours waiting for one of them
  // holds the process's lock meanwhile); a part taken before is let go as
  // it unwinds. Everywhere else terminates are held off, from here to the
  // end of the outermost hold: one landing in the lock file's open, say,
  // or once the hold is whole, would leave a lock held for ever.
  zb::os::TerminationPoint();
  Taking taking{p, zb::os::SetThreadTerminable(false)};
  const auto taken = [](uint32_t wait) {
    // A holder that died left the records whole: every write is one store
    // transaction.
    return wait == zb::os::kWaitObject0 || wait == zb::os::kWaitAbandoned0;
  };
  if (const zb::os::Handle* processLock = ProcessLockOf(p)) {
    const zb::os::TerminableWait open(taking.wasTerminable);
    if (taken(zb::os::WaitForObject(*processLock, zb::os::kInfinite))) taking.process = processLock;
  }
  if (taking.process != nullptr) {
    RefreshLockFile(p);
    if (p.file.valid()) {
      const zb::os::TerminableWait open(taking.wasTerminable);
      p.fileHeld = zb::os::LockWholeFile(p.file.get()) == 0;
    }
    const zb::os::Handle* named = RecordMutex(p);
    if (named != nullptr) {
      const zb::os::TerminableWait open(taking.wasTerminable);
      if (taken(zb::os::WaitForObject(*named, zb::os::kInfinite))) p.named = named;
    }
  }
  taking.whole = true;
  hold.process = process_;
  hold.depth = 1;
  hold.processHeld = taking.process != nullptr;
  hold.wasTerminable = taking.wasTerminable;
  t_write_refused = false;
}

bool RecordWritesRefused() {
  const ThreadHold& hold = t_hold;
  const bool refused =
      hold.process != nullptr && hold.depth > 0 && (!hold.processHeld || !hold.process->fileHeld);
  t_write_refused = t_write_refused || refused;
  return refused;
}

bool RecordWriteWasRefused() { return t_write_refused; }

void RecordLock::release() {
  if (process_ == nullptr) return;
  ProcessRecordLock& p = *process_;
  process_ = nullptr;
  ThreadHold& hold = t_hold;
  if (--hold.depth > 0) return;
  hold.process = nullptr;
  if (hold.processHeld) {
    // A child forked while its parent held the lock lets go of nothing the
    // parent holds (its copy of the process's lock holds nothing either).
    const bool ours = p.forkGeneration == zb::os::ForkGeneration();
    if (p.named != nullptr && ours) (void)zb::os::ReleaseMutexObject(*p.named);
    p.named = nullptr;
    if (p.fileHeld && ours) (void)zb::os::UnlockWholeFile(p.file.get());
    p.fileHeld = false;
    if (ours) (void)zb::os::ReleaseMutexObject(*p.lock.load(std::memory_order_relaxed));
  }
  hold.processHeld = false;
  if (hold.wasTerminable) zb::os::SetThreadTerminable(true);
}

}  // namespace jobinfo
