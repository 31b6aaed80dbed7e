// Futexes: sleep while a 32-bit word holds a value, wake sleepers of a word,
// and sleep on several words at once.
//
// A word is private when only threads of this process use it (cheaper), or
// shared when it lives in memory that other processes map (kernel objects).
// Timeouts are relative nanoseconds (kFutexNoTimeout: none); deadlines are
// absolute nanoseconds of CLOCK_MONOTONIC (kFutexNever: none). A wait may end
// early (a wake, a signal, a value already changed): callers always look at
// their state again. Every function may be called from any thread, and the
// plain wait and the wake from a signal handler.
//
// The cancellable forms are cancellation points for a terminate
// (pthread_cancel, see thread.h): the sleep itself runs with asynchronous
// cancellation and only the sleep, so a caller that holds no lock across the
// call unwinds cleanly from it (its destructors run).
#pragma once

#include <atomic>
#include <cstdint>

namespace zb::os {

enum class FutexScope { kPrivate, kShared };

inline constexpr int64_t kFutexNoTimeout = -1;
inline constexpr int64_t kFutexNever = INT64_MAX;

// Sleeps while `*word == expected`, at most `timeout_ns`. Returns 0 when woken
// or when the word did not hold `expected`, else the errno (ETIMEDOUT, EINTR).
int FutexWait(uint32_t* word, uint32_t expected, FutexScope scope,
              int64_t timeout_ns = kFutexNoTimeout);

// FutexWait as a cancellation point (see above).
int FutexWaitCancellable(uint32_t* word, uint32_t expected, FutexScope scope, int64_t timeout_ns);

// Wakes up to `count` sleepers of `word` (INT32_MAX: all); the number woken.
int FutexWake(uint32_t* word, int32_t count, FutexScope scope);

// Sleeps until one of `n` (at most 128) words moves away from its `expected`
// value or `deadline_ns` passes; a cancellation point. Uses futex_waitv; on a
// kernel without it, sleeps on the first word in short slices instead, so a
// change of another word is seen within 10 ms.
void FutexWaitAny(uint32_t* const* words, const uint32_t* expected, uint32_t n, FutexScope scope,
                  int64_t deadline_ns);
// The same with a scope for each word.
void FutexWaitAny(uint32_t* const* words, const uint32_t* expected, const FutexScope* scopes,
                  uint32_t n, int64_t deadline_ns);

// The word of a 32-bit atomic, for the calls above.
template <typename T>
uint32_t* FutexWordOf(std::atomic<T>* word) {
  static_assert(sizeof(std::atomic<T>) == sizeof(uint32_t) && std::atomic<T>::is_always_lock_free);
  return reinterpret_cast<uint32_t*>(word);
}

}  // namespace zb::os
