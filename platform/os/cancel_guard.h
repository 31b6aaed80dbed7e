// Holds off a terminate (TerminateThread, see thread.h) for one scope.
//
// The library's own critical sections (a log write, a pool member, a lock of
// ours) must run whole: a thread ended in the middle would leave a flag set or
// a queue half-updated, and every later caller would wait for ever. Put one
// guard on entry to such a section, never one per line of work inside it (a
// guard costs two calls). A terminate requested meanwhile acts at the thread's
// first cancellation point after the outermost guard ends. Guards nest: each
// puts back what it found. Not copyable, not movable; thread-local by nature.
//
//   {
//     const zb::os::CancelGuard no_terminate;
//     WriteBatch();  // a write(2) here no longer ends the thread midway
//   }
#pragma once

#include "platform/os/thread.h"

namespace zb::os {

class CancelGuard {
 public:
  CancelGuard() : was_terminable_(SetThreadTerminable(false)) {}
  ~CancelGuard() {
    if (was_terminable_) SetThreadTerminable(true);
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  const bool was_terminable_;
};

}  // namespace zb::os
