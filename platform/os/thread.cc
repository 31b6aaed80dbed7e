#include "platform/os/thread.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/os/cancel_guard.h"
#include "platform/os/credentials.h"
#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/mutex.h"

namespace zb::os {
namespace {

constexpr int32_t kMaxSuspendCount = 127;      // Windows' MAXIMUM_SUSPEND_COUNT
constexpr uint32_t kErrorSignalRefused = 156;  // ERROR_SIGNAL_REFUSED

// What a thread and all its handles share. The thread holds one reference
// until it has ended, each handle one more.
struct ThreadState {
  ThreadRoutine routine = nullptr;
  void* arg = nullptr;

  Mutex mu;
  std::condition_variable_any cv;
  // While `ended` is false the thread exists, so `pthread` may be signalled
  // or cancelled under mu.
  pthread_t pthread ZB_GUARDED_BY(mu){};
  uint32_t tid ZB_GUARDED_BY(mu) = 0;
  bool ended ZB_GUARDED_BY(mu) = false;
  uint32_t exit_code ZB_GUARDED_BY(mu) = STILL_ACTIVE;
  bool terminate_requested ZB_GUARDED_BY(mu) = false;
  uint32_t terminate_code ZB_GUARDED_BY(mu) = 0;

  // Changed under mu; the parked thread sleeps on it as a futex word.
  std::atomic<int32_t> suspend_count{0};
};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
              std::atomic<int32_t>::is_always_lock_free);

struct HandleRec {
  std::shared_ptr<ThreadState> state;
};

// Every open handle, so that a closed or foreign value is refused rather than
// followed. Never destroyed: threads may still end while the process exits.
// A leaf lock, taken by the fork's prepare step: a child's thread calls
// find the table whole.
Mutex g_table_mu;

struct HandleTable {
  std::unordered_set<HandleRec*> open ZB_GUARDED_BY(g_table_mu);
};

HandleTable& Handles() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

std::shared_ptr<ThreadState> Lookup(ThreadHandle handle) {
  HandleTable& table = Handles();
  {
    HoldAcrossFork<&g_table_mu>();
    MutexHold lock(&g_table_mu);
    auto it = table.open.find(static_cast<HandleRec*>(handle));
    if (it != table.open.end()) return (*it)->state;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

ThreadHandle NewHandle(std::shared_ptr<ThreadState> state) {
  auto* rec = new HandleRec{std::move(state)};
  HandleTable& table = Handles();
  HoldAcrossFork<&g_table_mu>();
  MutexHold lock(&g_table_mu);
  table.open.insert(rec);
  return rec;
}

// The state of the thread that runs, for the suspend handler. Lock-free, so
// the handler may read it.
thread_local std::atomic<ThreadState*> t_self{nullptr};

void OnSuspendSignal(int) {
  const int saved_errno = errno;
  ThreadState* self = t_self.load(std::memory_order_acquire);
  if (self != nullptr) {
    int32_t count;
    while ((count = self->suspend_count.load(std::memory_order_acquire)) > 0) {
      FutexWait(FutexWordOf(&self->suspend_count), static_cast<uint32_t>(count),
                FutexScope::kPrivate);
    }
  }
  errno = saved_errno;
}

void InstallSuspendHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_handler = OnSuspendSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SuspendSignalNumber(), &action, nullptr);
  });
}

void WakeParked(ThreadState* state) {
  FutexWake(FutexWordOf(&state->suspend_count), INT32_MAX, FutexScope::kPrivate);
}

// Records the end of the thread both when the routine returns and when a
// cancellation unwinds it.
struct ThreadEnd {
  ThreadState* state;
  uint32_t code = 0;
  ~ThreadEnd() {
    int old_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
    t_self.store(nullptr, std::memory_order_release);
    MutexHold lock(&state->mu);
    state->exit_code = state->terminate_requested ? state->terminate_code : code;
    state->ended = true;
    state->cv.notify_all();
  }
};

void* ThreadEntry(void* param) {
  auto* boxed = static_cast<std::shared_ptr<ThreadState>*>(param);
  std::shared_ptr<ThreadState> state = std::move(*boxed);
  delete boxed;
  t_self.store(state.get(), std::memory_order_release);
  StartThreadAsProcess();
  {
    MutexHold lock(&state->mu);
    state->tid = GetCurrentThreadId();
    state->cv.notify_all();
  }
  ThreadEnd end{state.get()};
  end.code = state->routine(state->arg);
  return nullptr;
}

}  // namespace

int SuspendSignalNumber() { return SIGRTMIN + 5; }

uint32_t StartThread(ThreadRoutine routine, void* arg, ThreadHandle* handle, uint32_t* thread_id) {
  if (routine == nullptr || handle == nullptr) {
    errno = EINVAL;
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  // Whole or not at all: a terminate in the wait for the new thread would
  // leave it running with no handle, and its owner could not stop it.
  const CancelGuard no_terminate;
  auto state = std::make_shared<ThreadState>();
  state->routine = routine;
  state->arg = arg;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* boxed = new std::shared_ptr<ThreadState>(state);
  uint32_t tid = 0;
  {
    MutexHold lock(&state->mu);
    const int rc = pthread_create(&state->pthread, &attr, ThreadEntry, boxed);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete boxed;
      errno = rc;
      return SetLastErrorFromErrno(Errno(rc));
    }
    // The id is the kernel's, known only once the thread runs.
    while (state->tid == 0) state->cv.wait(state->mu);
    tid = state->tid;
  }
  *handle = NewHandle(std::move(state));
  if (thread_id != nullptr) *thread_id = tid;
  return ERROR_SUCCESS;
}

bool CloseThreadHandle(ThreadHandle handle) {
  auto* rec = static_cast<HandleRec*>(handle);
  HandleTable& table = Handles();
  {
    HoldAcrossFork<&g_table_mu>();
    MutexHold lock(&g_table_mu);
    if (table.open.erase(rec) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
  }
  delete rec;
  return true;
}

uint32_t DuplicateThreadHandle(ThreadHandle handle, ThreadHandle* out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return ERROR_INVALID_HANDLE;
  *out = NewHandle(std::move(state));
  return ERROR_SUCCESS;
}

uint32_t WaitForThread(ThreadHandle handle, uint32_t timeout_ms) {
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return kWaitFailed;
  MutexHold lock(&state->mu);
  if (timeout_ms == kInfinite) {
    while (!state->ended) state->cv.wait(state->mu);
    return kWaitObject0;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!state->ended) {
    if (state->cv.wait_until(state->mu, deadline) == std::cv_status::timeout) {
      return state->ended ? kWaitObject0 : kWaitTimeout;
    }
  }
  return kWaitObject0;
}

bool GetThreadExitCode(ThreadHandle handle, uint32_t* code) {
  if (code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return false;
  MutexHold lock(&state->mu);
  *code = state->ended ? state->exit_code : STILL_ACTIVE;
  return true;
}

uint32_t GetThreadId(ThreadHandle handle) {
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return 0;
  MutexHold lock(&state->mu);
  return state->tid;
}

bool TerminateThread(ThreadHandle handle, uint32_t exit_code) {
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return false;
  MutexHold lock(&state->mu);
  if (state->ended || state->terminate_requested) return true;
  const int rc = pthread_cancel(state->pthread);
  if (rc != 0) {
    SetLastErrorFromErrno(Errno(rc));
    return false;
  }
  state->terminate_requested = true;
  state->terminate_code = exit_code;
  // A parked thread could never reach its cancellation point.
  if (state->suspend_count.exchange(0, std::memory_order_release) > 0) WakeParked(state.get());
  return true;
}

uint32_t SuspendThread(ThreadHandle handle) {
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return UINT32_MAX;
  InstallSuspendHandler();
  MutexHold lock(&state->mu);
  const int32_t previous = state->suspend_count.load(std::memory_order_relaxed);
  if (previous >= kMaxSuspendCount) {
    SetLastError(kErrorSignalRefused);
    return UINT32_MAX;
  }
  state->suspend_count.store(previous + 1, std::memory_order_release);
  if (previous == 0 && !state->ended && !state->terminate_requested) {
    const int rc = pthread_kill(state->pthread, SuspendSignalNumber());
    if (rc != 0) {
      state->suspend_count.store(previous, std::memory_order_release);
      SetLastErrorFromErrno(Errno(rc));
      return UINT32_MAX;
    }
  }
  return static_cast<uint32_t>(previous);
}

uint32_t ResumeThread(ThreadHandle handle) {
  std::shared_ptr<ThreadState> state = Lookup(handle);
  if (!state) return UINT32_MAX;
  MutexHold lock(&state->mu);
  const int32_t previous = state->suspend_count.load(std::memory_order_relaxed);
  if (previous > 0) {
    state->suspend_count.store(previous - 1, std::memory_order_release);
    if (previous == 1) WakeParked(state.get());
  }
  return static_cast<uint32_t>(previous);
}

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(CurrentThreadId()); }

bool SetThreadTerminable(bool on) {
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(on ? PTHREAD_CANCEL_ENABLE : PTHREAD_CANCEL_DISABLE, &previous);
  return previous == PTHREAD_CANCEL_ENABLE;
}

namespace {
thread_local int t_chosen_waits = 0;
}  // namespace

void EnterChosenWait() {
  ++t_chosen_waits;
  SetThreadTerminable(true);
}

void LeaveChosenWait() {
  SetThreadTerminable(false);
  --t_chosen_waits;
}

bool InChosenWait() { return t_chosen_waits > 0; }

}  // namespace zb::os
