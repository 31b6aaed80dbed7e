#include "platform/os/futex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os/clock_internal.h"

namespace zb::os {
namespace {

using clock_internal::NowNs;
using clock_internal::ToTimespec;

#ifndef SYS_futex_waitv
#define SYS_futex_waitv 449
#endif
constexpr uint32_t kFutex2SizeU32 = 0x02;
constexpr uint32_t kFutex2Private = 128;
constexpr uint32_t kMaxWaitv = 128;
// Slice of the fallback for several words.
constexpr int64_t kFallbackSliceNs = 10'000'000;

struct FutexWaitv {
  uint64_t val;
  uint64_t uaddr;
  uint32_t flags;
  uint32_t reserved;
};

std::atomic<bool> g_no_waitv{false};

int WaitOp(FutexScope scope) {
  return scope == FutexScope::kPrivate ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT;
}

// Only the sleeping system call runs with asynchronous cancellation.
class CancellableSleep {
 public:
  CancellableSleep() {
    pthread_testcancel();
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous_);
  }
  ~CancellableSleep() { pthread_setcanceltype(previous_, nullptr); }
  CancellableSleep(const CancellableSleep&) = delete;
  CancellableSleep& operator=(const CancellableSleep&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_DEFERRED;
};

// The cancellable sleeps go through this pointer: glibc declares syscall()
// as never throwing, so a direct call would be left out of the unwind tables
// and a cancellation unwinding through it would stop the process instead of
// running the caller's clean-up.
long (*const volatile g_sleeping_syscall)(long, ...) = syscall;

}  // namespace

int FutexWait(uint32_t* word, uint32_t expected, FutexScope scope, int64_t timeout_ns) {
  timespec rel = ToTimespec(timeout_ns < 0 ? 0 : timeout_ns);
  long rc = syscall(SYS_futex, word, WaitOp(scope), expected, timeout_ns < 0 ? nullptr : &rel,
                    nullptr, 0);
  if (rc == 0) return 0;
  return errno == EAGAIN ? 0 : errno;
}

int FutexWaitCancellable(uint32_t* word, uint32_t expected, FutexScope scope, int64_t timeout_ns) {
  timespec rel = ToTimespec(timeout_ns < 0 ? 0 : timeout_ns);
  long rc;
  int error;
  {
    CancellableSleep cancellable;
    rc = g_sleeping_syscall(SYS_futex, word, WaitOp(scope), expected,
                            timeout_ns < 0 ? nullptr : &rel, nullptr, 0);
    error = errno;
  }
  if (rc == 0) return 0;
  return error == EAGAIN ? 0 : error;
}

int FutexWake(uint32_t* word, int32_t count, FutexScope scope) {
  const int op = scope == FutexScope::kPrivate ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE;
  long rc = syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
  return rc < 0 ? 0 : static_cast<int>(rc);
}

void FutexWaitAny(uint32_t* const* words, const uint32_t* expected, uint32_t n, FutexScope scope,
                  int64_t deadline_ns) {
  FutexScope scopes[kMaxWaitv];
  n = std::min(n, kMaxWaitv);
  for (uint32_t i = 0; i < n; ++i) scopes[i] = scope;
  FutexWaitAny(words, expected, scopes, n, deadline_ns);
}

void FutexWaitAny(uint32_t* const* words, const uint32_t* expected, const FutexScope* scopes,
                  uint32_t n, int64_t deadline_ns) {
  if (n == 0) return;
  n = std::min(n, kMaxWaitv);
  if (n == 1 || g_no_waitv.load(std::memory_order_relaxed)) {
    int64_t left = deadline_ns == kFutexNever ? kFutexNoTimeout : deadline_ns - NowNs();
    if (deadline_ns != kFutexNever && left <= 0) return;
    if (n > 1) left = left < 0 ? kFallbackSliceNs : std::min(left, kFallbackSliceNs);
    FutexWaitCancellable(words[0], expected[0], scopes[0], left);
    return;
  }
  FutexWaitv w[kMaxWaitv];
  for (uint32_t i = 0; i < n; ++i) {
    w[i].val = expected[i];
    w[i].uaddr = reinterpret_cast<uintptr_t>(words[i]);
    w[i].flags = kFutex2SizeU32 | (scopes[i] == FutexScope::kPrivate ? kFutex2Private : 0);
    w[i].reserved = 0;
  }
  timespec abs = ToTimespec(deadline_ns == kFutexNever ? 0 : deadline_ns);
  long rc;
  int error;
  {
    CancellableSleep cancellable;
    rc = g_sleeping_syscall(SYS_futex_waitv, w, n, 0, deadline_ns == kFutexNever ? nullptr : &abs,
                            CLOCK_MONOTONIC);
    error = errno;
  }
  if (rc < 0 && error == ENOSYS) g_no_waitv.store(true, std::memory_order_relaxed);
}

}  // namespace zb::os
