/*
 * Starts operating-system threads and manages them through owned handles. ZbThread holds one
 * handle; starting it passes a heap record to a trampoline in the new thread, which runs the
 * routine and then a process-wide list of exit callbacks. ZBThread wraps a heap-allocated ZbThread
 * and starts its own thunk as the routine, so its threads also run the callbacks but drop the
 * routine's result. A ZbThread must let go of its handle, by an untimed join, a terminate or an
 * end, before it can start another thread.
 */
#include "shared/zblib/zbthread.h"

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform/hxutils/fx_string.h"
#include "platform/os/error.h"
#include "platform/os/thread.h"
#include "shared/zblib/zbsync.h"

namespace {

// Carries the routine and its argument into the new thread. The creator owns it until the start
// succeeds; after that the new thread frees it.
struct StartRecord {
  ZbThreadRoutine routine;
  void* arg;
};

struct AtExitEntry {
  ZbAtExitCallback fn;
  void* arg;
};

// Made on first use and never destroyed, so that a thread ending late in the
// process (or during an unload) still finds it. The magic static makes the
// first use race-free.
struct AtExitList {
  ZbCriticalSection lock;
  std::vector<AtExitEntry> entries ZB_GUARDED_BY(lock);
};

AtExitList& atExitList() {
  static AtExitList* const list = new AtExitList;
  return *list;
}

// Made at load, like the rest of the library's process-wide state.
[[maybe_unused]] const bool g_atExitListMade = (atExitList(), true);

// An entry is the pair of function and argument. Adding (f, a) twice and (f, b) once leaves two
// entries, so f runs twice at each thread's end.
void addAtExitCallback(ZbAtExitCallback fn, void* arg) {
  if (fn == nullptr) return;
  AtExitList& list = atExitList();
  ZbCriticalSectionLock guard(&list.lock);
  for (const AtExitEntry& entry : list.entries) {
    if (entry.fn == fn && entry.arg == arg) return;
  }
  list.entries.push_back({fn, arg});
}

void delAtExitCallback(ZbAtExitCallback fn, void* arg) {
  if (fn == nullptr) return;
  AtExitList& list = atExitList();
  ZbCriticalSectionLock guard(&list.lock);
  for (auto it = list.entries.begin(); it != list.entries.end(); ++it) {
    if (it->fn == fn && it->arg == arg) {
      list.entries.erase(it);
      return;
    }
  }
}

// Runs on the ending thread and leaves the entries in place for the next one. The lock is held
// throughout, so a callback must not wait for another thread that is ending: that thread needs the
// same lock.
void runAtExitCallbacks() {
  AtExitList& list = atExitList();
  ZbCriticalSectionLock guard(&list.lock);
  // By index: a callback may append further entries, which then run too.
  for (size_t i = 0; i < list.entries.size(); ++i) {
    // Copied out first, because an append made by the callback can move the vector's storage.
    const AtExitEntry entry = list.entries[i];
    entry.fn(entry.arg);
  }
}

}  // namespace

// --- ZbThread ----------------------------------------------------------------

ZbThread::ZbThread(void* handle) : handle_(handle), threadId_(0) {}

// Closing the handle does not stop the thread, which runs on without this object.
ZbThread::~ZbThread() {
  if (handle_ != nullptr) zb::os::CloseThreadHandle(handle_);
}

// Each object closes its own duplicate of the handle. If duplication fails, the copy has the id
// but no handle, so it cannot join or control the thread.
ZbThread::ZbThread(const ZbThread& other) : handle_(nullptr), threadId_(other.threadId_) {
  if (other.handle_ != nullptr &&
      zb::os::DuplicateThreadHandle(other.handle_, &handle_) != ERROR_SUCCESS) {
    handle_ = nullptr;
  }
}

ZbThread& ZbThread::operator=(const ZbThread& other) {
  if (this == &other) return *this;
  // Duplicated before the old handle is closed. If that fails, the old handle is still given up
  // and this object ends with none.
  void* copy = nullptr;
  if (other.handle_ != nullptr &&
      zb::os::DuplicateThreadHandle(other.handle_, &copy) != ERROR_SUCCESS) {
    copy = nullptr;
  }
  if (handle_ != nullptr) zb::os::CloseThreadHandle(handle_);
  handle_ = copy;
  threadId_ = other.threadId_;
  return *this;
}

uint32_t ZbThread::threadTrampoline(void* param) {
  // Owned here so that a terminated thread, which unwinds, frees it too.
  std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(param));
  // A terminated thread unwinds from here, so it frees the record but runs no exit callbacks.
  const uint32_t result = record->routine(record->arg);
  runAtExitCallbacks();
  record.reset();
  return result;
}

// Returns the new handle, which stays owned by this object, or null on failure. A call while a
// handle is still held is refused without setting an error number.
void* ZbThread::createThread(ZbThreadRoutine routine, void* arg) {
  if (handle_ != nullptr) return nullptr;
  if (routine == nullptr) {
    errno = EINVAL;
    zb::os::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* record = new (std::nothrow) StartRecord{routine, arg};
  if (record == nullptr) {
    errno = ENOMEM;
    zb::os::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  threadId_ = 0;
  void* handle = nullptr;
  uint32_t threadId = 0;
  if (zb::os::StartThread(&ZbThread::threadTrampoline, record, &handle, &threadId) !=
      ERROR_SUCCESS) {
    // The trampoline never ran, so the record is still ours. After a successful start it must not
    // be touched, as the new thread may already have freed it.
    delete record;
    return nullptr;
  }
  handle_ = handle;
  threadId_ = threadId;
  return handle_;
}

// Waits without limit and closes the handle even if the wait fails, so the object can start
// another thread.
bool ZbThread::joinThread() {
  if (handle_ == nullptr) return false;
  const bool ended = zb::os::WaitForThread(handle_, zb::os::kInfinite) == zb::os::kWaitObject0;
  zb::os::CloseThreadHandle(handle_);
  handle_ = nullptr;
  return ended;
}

// Keeps the handle even when the thread has ended, so the exit code can still be read.
bool ZbThread::joinThread(uint32_t milliseconds) {
  if (handle_ == nullptr) return false;
  return zb::os::WaitForThread(handle_, milliseconds) == zb::os::kWaitObject0;
}

bool ZbThread::resumeThread() {
  // Only UINT32_MAX means failure; any other result, 0 included, counts as success.
  return handle_ != nullptr && zb::os::ResumeThread(handle_) != UINT32_MAX;
}

bool ZbThread::suspendThread() {
  return handle_ != nullptr && zb::os::SuspendThread(handle_) != UINT32_MAX;
}

bool ZbThread::terminateThread() {
  if (handle_ == nullptr) return false;
  const bool terminated = zb::os::TerminateThread(handle_, 0);
  zb::os::CloseThreadHandle(handle_);
  handle_ = nullptr;
  return terminated;
}

// Does not stop the thread: it only gives up the handle, after which the thread can no longer be
// joined from here.
bool ZbThread::endThread() {
  if (handle_ != nullptr) {
    zb::os::CloseThreadHandle(handle_);
    handle_ = nullptr;
  }
  return true;
}

bool ZbThread::GetThreadExitCode(uint32_t* exitCode) {
  return zb::os::GetThreadExitCode(handle_, exitCode);
}

void ZbThread::handleThread(void* handle) { handle_ = handle; }

uint32_t ZbThread::getCurrentThreadID() { return zb::os::GetCurrentThreadId(); }

void ZbThread::addAtExitCB(ZbAtExitCallback fn, void* arg) { addAtExitCallback(fn, arg); }

void ZbThread::delAtExitCB(ZbAtExitCallback fn, void* arg) { delAtExitCallback(fn, arg); }

// --- ZBThread ----------------------------------------------------------------

ZBThread::ZBThread() : thread_(nullptr) {}

ZBThread::~ZBThread() { delete thread_; }

ZBThread::ZBThread(const ZBThread& other)
    : thread_(other.thread_ != nullptr ? new ZbThread(*other.thread_) : nullptr) {}

ZBThread& ZBThread::operator=(const ZBThread& other) {
  if (this == &other) return *this;
  // Copied before the delete, so an allocation that throws leaves this object as it was.
  ZbThread* copy = other.thread_ != nullptr ? new ZbThread(*other.thread_) : nullptr;
  delete thread_;
  thread_ = copy;
  return *this;
}

uint32_t ZBThread::threadStartThunk(void* param) {
  auto* record = static_cast<StartRecord*>(param);
  // Copied out and freed before the routine runs, so a terminate during the routine leaves no
  // record behind.
  const StartRecord start = *record;
  delete record;
  start.routine(start.arg);
  return 0;
}

bool ZBThread::createThread(ZbThreadRoutine routine, void* arg) {
  if (threadInProgress()) return false;
  if (thread_ == nullptr) thread_ = new ZbThread();
  auto* record = new StartRecord{routine, arg};
  // The null test must come first: the inner call is given the thunk, never the routine, and could
  // not notice. Two records are in play, the inner call's own holding the thunk and this one
  // holding the routine. This one is freed here on failure and by the thunk otherwise.
  if (routine == nullptr || thread_->createThread(&ZBThread::threadStartThunk, record) == nullptr) {
    if (routine == nullptr) {
      errno = EINVAL;
      zb::os::SetLastError(ERROR_INVALID_PARAMETER);
    }
    delete record;
    return false;
  }
  return true;
}

bool ZBThread::createThread(ZbThreadRoutine routine, int /*unused*/, void* arg) {
  return createThread(routine, arg);
}

// The exit code is 0 whenever the routine returned, whatever its result, because the thunk returns
// 0. terminateThread also passes 0, so `exitedWithZero` does not tell the two apart.
bool ZBThread::joinThread(uint32_t milliseconds, bool* exitedWithZero) {
  if (thread_ == nullptr || !thread_->joinThread(milliseconds)) return false;
  if (exitedWithZero != nullptr) {
    uint32_t code = 1;
    *exitedWithZero = thread_->GetThreadExitCode(&code) && code == 0;
  }
  return true;
}

bool ZBThread::resumeThread() { return thread_ != nullptr && thread_->resumeThread(); }

bool ZBThread::suspendThread() { return thread_ != nullptr && thread_->suspendThread(); }

bool ZBThread::terminateThread() { return thread_ != nullptr && thread_->terminateThread(); }

bool ZBThread::detachThread() { return thread_ != nullptr && thread_->endThread(); }

// Describes the last error number, so call it right after the failure. With no system text for
// error 1234 the result is "ERROR:1234".
std::string ZBThread::getLastError() {
  const uint32_t error = zb::os::GetLastError();
  if (error == 0) return std::string();
  std::string text = zb::os::Win32ErrorText(error);
  if (text.empty()) text = FXString::Format("ERROR:%d", static_cast<int>(error));
  return text;
}

uint32_t ZBThread::getThreadID() const { return thread_ != nullptr ? thread_->getThreadID() : 0; }

uint32_t ZBThread::getCurrentThreadID() { return zb::os::GetCurrentThreadId(); }
