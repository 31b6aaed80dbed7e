// Holds off a terminate (TerminateThread, see thread.h) for one scope.
//
// The library's own critical sections (a log write, a pool member, a lock of
// ours) must run whole: a thread ended in the middle would leave a flag set or
// a queue half-updated, and every later caller would wait for ever. Put one
// guard on entry to such a section, never one per line of work inside it (a
// guard costs two calls). A terminate requested meanwhile acts at the thread's
// first cancellation point after the outermost guard ends; a section that
// used to be one (a log call writes) offers TerminationPoint() after its
// guard, so a job that does nothing else can still be ended. Guards nest:
// each puts back what it found. Not copyable, not movable.
//
//   {
//     const zb::os::CancelGuard no_terminate;
//     WriteBatch();  // a write(2) here no longer ends the thread midway
//   }
//   zb::os::TerminationPoint();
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
  // Whether the thread could be ended where the guard began (see
  // TerminableWait).
  bool was_terminable() const { return was_terminable_; }

 private:
  const bool was_terminable_;
};

// Inside a guarded section, one wait to take a lock (a named mutex, a lock
// file, an in-process lock another thread may hold across such a wait): a
// terminate acts in it when the thread could be ended where the section
// began. Waiting to take a lock holds nothing, so ending the thread there
// is safe once whatever the section took before is given back by the unwind
// (an owner's destructor, or a scope that lets go unless told the take is
// whole); everywhere else, from the first take to its release, terminates
// stay held off. A lock that others may hold for as long as they like is
// waited for this way, or a terminate of its waiter would wait as long.
//
//   const zb::os::CancelGuard no_terminate;
//   ScopedFd lock = OpenLock();
//   {
//     const zb::os::TerminableWait open(no_terminate.was_terminable());
//     if (LockWholeFile(lock.get()) != 0) return Fail();
//   }
class TerminableWait {
 public:
  explicit TerminableWait(bool was_terminable) : open_(was_terminable) {
    if (open_) EnterChosenWait();
  }
  ~TerminableWait() {
    if (open_) LeaveChosenWait();
  }
  TerminableWait(const TerminableWait&) = delete;
  TerminableWait& operator=(const TerminableWait&) = delete;

 private:
  const bool open_;
};

// Ends the calling thread here when a terminate is pending and the thread is
// terminable (its stack unwinds, see thread.h); otherwise returns at once.
void TerminationPoint();

namespace internal {
struct TerminationPointFirst {
  TerminationPointFirst() { TerminationPoint(); }
};
}  // namespace internal

// The guard of a public entry that takes a lock of ours or of an outside
// library: a terminate already pending acts on entry, before anything is
// taken, so a job made of nothing but such calls can still be ended; from
// there terminates are held off to the entry's end. Put it first in the
// entry, never in a destructor (the termination point would unwind out of
// it).
//
//   uint32_t LookUp(...) {
//     const zb::os::EntryGuard no_terminate;
//     ...
//   }
class EntryGuard : private internal::TerminationPointFirst {
 public:
  EntryGuard() = default;
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  bool was_terminable() const { return guard_.was_terminable(); }

 private:
  const CancelGuard guard_;
};

}  // namespace zb::os
