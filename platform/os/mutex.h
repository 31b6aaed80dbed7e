// An annotated process-private mutex and its scoped holder: std::mutex with
// the capability attributes that clang's -Wthread-safety reads. Use it for
// any lock that guards data, and mark the data ZB_GUARDED_BY(the mutex).
//
//   zb::os::Mutex mu;
//   int n ZB_GUARDED_BY(mu);
//   { zb::os::MutexHold hold(&mu); ++n; }
#pragma once

#include <mutex>

#include "platform/os/thread_annotations.h"

namespace zb::os {

class ZB_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZB_ACQUIRE() { mu_.lock(); }
  void Unlock() ZB_RELEASE() { mu_.unlock(); }
  bool TryLock() ZB_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // For std::condition_variable_any and std::unique_lock.
  void lock() ZB_ACQUIRE() { mu_.lock(); }
  void unlock() ZB_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class ZB_SCOPED_CAPABILITY MutexHold {
 public:
  explicit MutexHold(Mutex* mu) ZB_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexHold() ZB_RELEASE() { mu_->Unlock(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  Mutex* mu_;
};

}  // namespace zb::os
