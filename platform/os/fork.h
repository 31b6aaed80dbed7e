// The fork service: what a forked child must know and redo.
//
// - ForkGeneration() is bumped in every forked child, so state cached before
//   a fork (thread ids, descriptors shared with the parent) can tell it is
//   stale.
// - CurrentThreadId() is the caller's kernel thread id without a system call
//   each time, and right in a forked child.
// - AddForkHandlers registers callbacks run around every fork() of the
//   process, in pthread_atfork's order: prepare callbacks in reverse order of
//   registration, parent and child callbacks in order. In the child the
//   generation is bumped before any child callback runs.
// - Before the prepare callbacks, the service itself notes the offset from
//   UTC in effect, which LocalTimeOf (local_time.h) uses in the child.
//
// The service registers its one pthread_atfork handler at the first use of
// any of these functions, never through a guarded static and never when the
// library loads: a process that uses none of them forks as if the library
// were not there (no callback runs, no page of ours is written around the
// fork, so the fork copies and faults no more than before). Every function is
// thread-safe; callbacks run in the forking thread (in the child: its only
// thread) and must not register further callbacks.
//
// The rule for a lock of ours that a forked child may reach: the prepare
// step takes it (waiting only for a bounded step, TakeForFork) and parent
// and child let it go, or the child replaces it and what it guards. A
// function-local static whose first use loads a module or calls out is such
// a lock too (a child forked during the load would wait for it for ever):
// such a first use is kept behind a gate the prepare step closes.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "platform/os/thread_annotations.h"

namespace zb::os {

uint32_t ForkGeneration();

int32_t CurrentThreadId();

using ForkCallback = void (*)();

// The library's lock order, as the prepare step takes the locks it holds
// across fork: outermost first, so a holder of one that goes on to take a
// later one finishes rather than waits for the fork. An entry's `order`:
//   below 0  sections held over calls into other facilities (logging, the
//            store, named objects, the QoS door), taken first, before the
//            gate of the steps closes, in ascending order;
//   0        the gate of the steps (ForkStep) closes and the steps under way
//            end, then the facilities' own callbacks (named objects, the
//            logger, the store, metrics) and platform/os's leaf locks run, in
//            reverse order of registration;
//   above 0  sections held only for a copy or a map's change, taken last.
inline constexpr int kForkOrderQos = -50;         // FXQos: the QoS door and log lines inside
inline constexpr int kForkOrderDebugFile = -40;   // the debug file: its folder, opens, writes
inline constexpr int kForkOrderLoggerList = -30;  // evdebug's logger list: store reads, logs
inline constexpr int kForkOrderOverrides = -20;   // run-time overrides: held over store reads
inline constexpr int kForkOrderHandlers = 0;
inline constexpr int kForkOrderComponentLeaf = 10;  // evdebug's texts, verified users, log writers
inline constexpr int kForkOrderRefCounts = 20;      // reference counts: inside every other

// Any callback may be null. False when the table (64 entries) is full.
// `order` places the prepare callback in the lock order above; parent and
// child callbacks run in order of registration.
bool AddForkHandlers(ForkCallback prepare, ForkCallback parent, ForkCallback child,
                     int order = kForkOrderHandlers);

// For a prepare callback: tries `try_take` until it succeeds or `bound_ms`
// has passed, so a fork waits for a holder only as long as a bounded step
// holds the lock. False when it was still held then: the child must not
// trust the lock nor what it guards.
bool TakeForFork(bool (*try_take)(), int bound_ms);

// How long a fork waits for a step of ours under way (a module's load, a
// call into ICU) before the child does without it.
inline constexpr int kForkStepBoundMs = 2000;

// A step of ours that calls into code whose locks we cannot take (the
// dynamic loader's while a module loads or goes, ICU's in any ICU call), or
// that holds a lock of ours across such a call. Before the prepare callbacks
// the fork service closes a gate and waits for the steps under way, at most
// kForkStepBoundMs; a step begun meanwhile waits for the fork to end (steps
// nest freely in one thread, and one the forking thread is in counts as
// ended). So no thread of the parent is inside such code at the fork. In a
// child forked while a step was still under way ok() is false, in every
// later step of that child and of its own children: the caller refuses with
// its error rather than meet a lock held for ever. A few atomic operations;
// not copyable.
//
//   const zb::os::ForkStep step;
//   if (!step.ok()) return ERROR_NOT_SUPPORTED;  // and why
class ForkStep {
 public:
  ForkStep();
  ~ForkStep();
  ForkStep(const ForkStep&) = delete;
  ForkStep& operator=(const ForkStep&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_;
};

namespace fork_internal {
// The three kinds of lock of the library: std::mutex, zb::os::Mutex and
// ZbCriticalSection (which re-enters for its holder).
// The analysis cannot follow a lock handed between the fork's callbacks.
template <typename Lock>
bool TryTake(Lock* lock) ZB_NO_THREAD_SAFETY_ANALYSIS {
  if constexpr (requires { lock->enter(false); }) {
    return lock->enter(false);
  } else if constexpr (requires { lock->TryLock(); }) {
    return lock->TryLock();
  } else {
    return lock->try_lock();
  }
}
template <typename Lock>
void Give(Lock* lock) ZB_NO_THREAD_SAFETY_ANALYSIS {
  if constexpr (requires { lock->leave(); }) {
    lock->leave();
  } else {
    lock->unlock();
  }
}
}  // namespace fork_internal

// A leaf lock of ours (held only across bounded steps: a copy, a map's
// change, a call that waits for nothing): registers, once, handlers that
// take it before the fork (TakeForFork, so a holder that itself waits for
// the fork costs the bound, not a hang) and let it go in parent and child,
// so the child's copy is free and what it guards whole. Still held after the
// bound, the child gets it anew. Call it before each take (after the first,
// a look at a static). Registered at the first take, not when the library
// loads: a process that never takes it pays nothing at its forks. `kLock` is
// a global zb::os::Mutex or ZbCriticalSection; `kOrder` its place in the lock
// order (kForkOrder...).
template <auto* kLock, int kOrder = kForkOrderHandlers>
void HoldAcrossFork() {
  // The forking thread's own: two threads may fork at once.
  static thread_local bool taken = false;
  static const bool added = AddForkHandlers(
      [] { taken = TakeForFork([] { return fork_internal::TryTake(kLock); }, kForkStepBoundMs); },
      [] {
        if (taken) fork_internal::Give(kLock);
      },
      [] {
        if (taken) {
          fork_internal::Give(kLock);
        } else {
          new (kLock) std::remove_pointer_t<decltype(kLock)>();
        }
      },
      kOrder);
  (void)added;
}

// A lock of ours held across long steps (file reads, waits, store calls),
// whose guarded state stays whole at every point a holder may stop (flags
// set after what they announce): registers, once, a child handler that
// makes the lock anew, so a child never waits for a parent thread's hold.
// Call it before each take. `kLock` is a global, default-constructible.
template <auto* kLock>
void ReplaceLockInChild() {
  static const bool added = AddForkHandlers(nullptr, nullptr, [] {
    using Lock = std::remove_pointer_t<decltype(kLock)>;
    new (kLock) Lock();
  });
  (void)added;
}

// The why of a refused step, for the callers' error texts.
inline constexpr char kForkStepRefused[] =
    "refused in a process forked while another thread was loading a module or inside ICU "
    "(their locks may stay held in it for ever); run a new program instead";

}  // namespace zb::os
