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

// The cancellable sleeps go through this pointer: glibc declares syscall()
// as never throwing, so a direct call would be left out of the unwind tables
// and a cancellation unwinding through it would stop the process instead of
// running the caller's clean-up.
long (*const volatile g_sleeping_syscall)(long, ...) = syscall;

// The sleeping system call, the only code that runs with asynchronous
// cancellation. A cancellation may land at any instruction of it; inside a
// frame with clean-ups, one landing between calls (where that frame's table
// lists none) would stop the process. This frame has nothing to clean up,
// so it has no such table and the unwind passes through it to its caller's
// call of it, where the caller's clean-up runs.
[[gnu::noinline]] long SleepingSyscall(long nr, long a, long b, long c, long d, long e, long f) {
  pthread_testcancel();
  int previous = PTHREAD_CANCEL_DEFERRED;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
  const long rc = g_sleeping_syscall(nr, a, b, c, d, e, f);
  const int error = errno;
  pthread_setcanceltype(previous, nullptr);
  errno = error;
  return rc;
}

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
  const long rc = SleepingSyscall(SYS_futex, reinterpret_cast<long>(word), WaitOp(scope), expected,
                                  timeout_ns < 0 ? 0 : reinterpret_cast<long>(&rel), 0, 0);
  if (rc == 0) return 0;
  return errno == EAGAIN ? 0 : errno;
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
  const long rc = SleepingSyscall(SYS_futex_waitv, reinterpret_cast<long>(w), n, 0,
                                  deadline_ns == kFutexNever ? 0 : reinterpret_cast<long>(&abs),
                                  CLOCK_MONOTONIC, 0);
  if (rc < 0 && errno == ENOSYS) g_no_waitv.store(true, std::memory_order_relaxed);
}

}  // namespace zb::os
