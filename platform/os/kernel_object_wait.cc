// Waits on kernel objects: one object, any of several, all of several; the
// futex sleep between looks and the wake that ends it.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/os/clock_internal.h"
#include "platform/os/error.h"
#include "platform/os/futex.h"
#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/kernel_object_segment.h"

namespace zb::os {
namespace kobj {
namespace {

constexpr uint32_t kMaxWaitObjects = 64;  // MAXIMUM_WAIT_OBJECTS
// Longest sleep of a wait that includes a mutex: an owner's death wakes
// nobody, so such waits look again this often.
constexpr int64_t kMutexPollNs = 20'000'000;
// Longest sleep of any other wait. The wake word and the count of sleepers
// lie in memory others may write (a swallowed wake), and a file cut short
// under a sleeper never wakes it: a wait looks again this often, so either
// costs a bounded delay or a failed call.
constexpr int64_t kRecheckNs = 100'000'000;
// Longest sleep of a lock wait on a semaphore between two looks for a
// holder that died.
constexpr int64_t kLockPollNs = 100'000'000;

// --- Waking -----------------------------------------------------------------

// Counts the caller in `waiters` of each segment for one look-and-sleep round.
class WaiterMarks {
 public:
  WaiterMarks(Segment* const* segs, uint32_t n) : segs_(segs), n_(n) {
    for (uint32_t i = 0; i < n_; ++i) A(segs_[i]->waiters).fetch_add(1, std::memory_order_seq_cst);
  }
  ~WaiterMarks() {
    for (uint32_t i = 0; i < n_; ++i) A(segs_[i]->waiters).fetch_sub(1, std::memory_order_seq_cst);
  }
  WaiterMarks(const WaiterMarks&) = delete;
  WaiterMarks& operator=(const WaiterMarks&) = delete;

 private:
  Segment* const* segs_;
  uint32_t n_;
};

// Counts the caller among the threads of this process that met a mutex's
// record held or claimed by another thread of it, for one sleep, and keeps
// the mapping's private word as it was: a claim dropped without a hold
// bumps that word, and wakes only such sleepers.
class ClaimWatch {
 public:
  ClaimWatch() = default;
  ~ClaimWatch() {
    for (uint32_t i = 0; i < n_; ++i) {
      impls_[i]->claim_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
  }
  ClaimWatch(const ClaimWatch&) = delete;
  ClaimWatch& operator=(const ClaimWatch&) = delete;

  // False when the record is free again by now: the caller looks again
  // instead of sleeping.
  bool Add(KernelObjectImpl* impl) {
    impl->claim_sleepers.fetch_add(1, std::memory_order_seq_cst);
    impls_[n_] = impl;
    snaps_[n_] = impl->claim_seq.load(std::memory_order_seq_cst);
    ++n_;
    return impl->holder.load(std::memory_order_seq_cst) != 0;
  }

  // Appends the private words to a sleep's words.
  uint32_t AppendTo(uint32_t** words, uint32_t* snaps, FutexScope* scopes) const {
    for (uint32_t i = 0; i < n_; ++i) {
      words[i] = FutexWordOf(&impls_[i]->claim_seq);
      snaps[i] = snaps_[i];
      scopes[i] = FutexScope::kPrivate;
    }
    return n_;
  }

 private:
  KernelObjectImpl* impls_[kMaxWaitObjects];
  uint32_t snaps_[kMaxWaitObjects];
  uint32_t n_ = 0;
};

using clock_internal::NowNs;

// A monotonic deadline, as FutexWaitAny takes it; kNever when the wait has
// no limit.
constexpr int64_t kNever = kFutexNever;

int64_t DeadlineFor(uint32_t timeout_ms) {
  if (timeout_ms == kInfinite) return kNever;
  return NowNs(CLOCK_MONOTONIC) + static_cast<int64_t>(timeout_ms) * 1'000'000;
}

// --- Taking one object ------------------------------------------------------

// kBusyHere: a mutex held, or being claimed, by another thread of this
// process.
enum class Take { kTaken, kAbandoned, kBusy, kBusyHere, kFailed };

// LockSegment that leaves its error as the thread's last error.
bool Lock(Segment* seg) {
  const uint32_t code = kobj::LockSegment(seg);
  if (code != ERROR_SUCCESS) SetLastError(code);
  return code == ERROR_SUCCESS;
}

// Takes a mutex if it is free, the caller's own, or abandoned: its owner
// word alone, no segment lock.
Take TakeMutexIfFree(KernelObjectImpl* impl, bool patient) {
  if (A(impl->seg->magic).load(std::memory_order_relaxed) != kMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Take::kFailed;
  }
  switch (kobj::TakeMutex(impl, nullptr, patient)) {
    case MutexLook::kBusy:
      return Take::kBusy;
    case MutexLook::kBusyHere:
      return Take::kBusyHere;
    case MutexLook::kAbandoned:
      return Take::kAbandoned;
    default:
      return Take::kTaken;
  }
}

// Whether a wait will sleep and look again before its deadline: its looks
// may then take a new hold for live without looking into its holder.
bool Patient(int64_t deadline) {
  return deadline == kNever || deadline - NowNs(CLOCK_MONOTONIC) > kJudgeAfterNs;
}

// The end of the next sleep of a wait: its deadline, or sooner.
int64_t NextLook(int64_t deadline, bool has_mutex) {
  return std::min(deadline, NowNs(CLOCK_MONOTONIC) + (has_mutex ? kMutexPollNs : kRecheckNs));
}

// Takes the object if it is signalled now.
Take TryTake(KernelObjectImpl* impl, bool patient) {
  Segment* seg = impl->seg;
  if (impl->kind != ObjectKind::kMutex && impl->kind != ObjectKind::kEvent &&
      impl->kind != ObjectKind::kSemaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Take::kFailed;
  }
  if (impl->kind == ObjectKind::kMutex) return TakeMutexIfFree(impl, patient);
  if (!Lock(seg)) return Take::kFailed;
  Take take = Take::kBusy;
  switch (impl->kind) {
    case ObjectKind::kEvent:
      if (Get(seg->signalled) != 0) {
        if (Get(seg->manual_reset) == 0) Put(seg->signalled, 0);
        take = Take::kTaken;
      }
      break;
    default:
      if (const int32_t count = kobj::SemaphoreCount(seg); count < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        take = Take::kFailed;
      } else if (count > 0) {
        kobj::ForgetLockHolder(seg);
        Put(seg->count, count - 1);
        take = Take::kTaken;
      }
      break;
  }
  kobj::UnlockSegment(seg);
  return take;
}

// Sleeps until one of the words moves away from its snapshot or the monotonic
// deadline passes (the time-out is reported by the caller's next look). A
// terminate takes effect here as in the C library's waits: no lock is held
// across the sleep, so an unwinding thread leaves every segment lock free,
// and the waiter marks are taken back by their guards on the way out.
void SleepOnWords(Segment* const* segs, const uint32_t* snaps, uint32_t n, int64_t deadline,
                  const ClaimWatch* claims = nullptr) {
  uint32_t* words[2 * kMaxWaitObjects];
  uint32_t values[2 * kMaxWaitObjects];
  FutexScope scopes[2 * kMaxWaitObjects];
  for (uint32_t i = 0; i < n; ++i) {
    words[i] = &segs[i]->seq;
    values[i] = snaps[i];
    scopes[i] = FutexScope::kShared;
  }
  if (claims != nullptr) n += claims->AppendTo(words + n, values + n, scopes + n);
  FutexWaitAny(words, values, scopes, n, deadline == kNever ? kFutexNever : deadline);
}

// Takes the first object (in order) that is signalled now; false when none
// is, else true with the result. `here[i]` tells, when none is, whether a
// mutex was busy for another thread of this process.
bool TakeFirst(KernelObjectImpl* const* objs, uint32_t n, uint32_t* result, bool* here,
               bool patient) {
  for (uint32_t i = 0; i < n; ++i) {
    here[i] = false;
    switch (TryTake(objs[i], patient)) {
      case Take::kTaken:
        *result = kWaitObject0 + i;
        return true;
      case Take::kAbandoned:
        *result = kWaitAbandoned0 + i;
        return true;
      case Take::kFailed:
        *result = kWaitFailed;
        return true;
      case Take::kBusyHere:
        here[i] = true;
        break;
      case Take::kBusy:
        break;
    }
  }
  return false;
}

// Tells releasers of the mutexes among `objs` that a sleeper waits: set
// before the look that precedes the sleep, so a release after that look
// wakes one (see Segment::contended).
void MarkContended(KernelObjectImpl* const* objs, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (objs[i]->kind == ObjectKind::kMutex) {
      A(objs[i]->seg->contended).store(1, std::memory_order_seq_cst);
    }
  }
}

// A waiter that took `obj` after it slept: when it is a mutex others still
// sleep on, its release wakes the next.
void PassWakeOn(KernelObjectImpl* obj) {
  // The caller's own mark is still counted.
  if (obj->kind == ObjectKind::kMutex && A(obj->seg->waiters).load(std::memory_order_seq_cst) > 1) {
    A(obj->seg->contended).store(1, std::memory_order_seq_cst);
  }
}

// Watches the mutexes that were busy for another thread of this process;
// false when one of them is free again and the caller should look again.
bool WatchClaims(KernelObjectImpl* const* objs, const bool* here, uint32_t n, ClaimWatch* claims) {
  bool sleep = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (here[i] && !claims->Add(objs[i])) sleep = false;
  }
  return sleep;
}

// `looked`: the caller has just found every object busy.
bool WaitAny(KernelObjectImpl* const* objs, uint32_t n, int64_t deadline, uint32_t* result,
             bool looked = false) {
  bool here[kMaxWaitObjects];
  // A first look needs no waiter marks: they only matter before a sleep.
  if (!looked && TakeFirst(objs, n, result, here, Patient(deadline))) return true;
  Segment* segs[kMaxWaitObjects];
  uint32_t snaps[kMaxWaitObjects];
  bool has_mutex = false;
  for (uint32_t i = 0; i < n; ++i) {
    segs[i] = objs[i]->seg;
    has_mutex = has_mutex || objs[i]->kind == ObjectKind::kMutex;
  }
  for (;;) {
    const WaiterMarks marks(segs, n);
    for (uint32_t i = 0; i < n; ++i) snaps[i] = A(segs[i]->seq).load(std::memory_order_seq_cst);
    MarkContended(objs, n);
    if (TakeFirst(objs, n, result, here, Patient(deadline))) {
      if (*result != kWaitFailed) {
        PassWakeOn(objs[*result - (*result >= kWaitAbandoned0 ? kWaitAbandoned0 : kWaitObject0)]);
      }
      return true;
    }
    if (deadline != kNever && NowNs(CLOCK_MONOTONIC) >= deadline) {
      *result = kWaitTimeout;
      return true;
    }
    ClaimWatch claims;
    if (!WatchClaims(objs, here, n, &claims)) continue;
    SleepOnWords(segs, snaps, n, NextLook(deadline, has_mutex), &claims);
  }
}

bool WaitAll(KernelObjectImpl* const* objs, uint32_t n, int64_t deadline, uint32_t* result) {
  Segment* segs[kMaxWaitObjects];
  uint32_t snaps[kMaxWaitObjects];
  bool has_mutex = false;
  // Segment locks are taken in the order of the segments' ids, the same in
  // every process, so two wait-alls never deadlock.
  // Each id is read once: others may change it meanwhile, and a sort whose
  // comparisons disagree with each other runs past its array.
  uint32_t order[kMaxWaitObjects];
  uint64_t ids[kMaxWaitObjects];
  for (uint32_t i = 0; i < n; ++i) {
    segs[i] = objs[i]->seg;
    order[i] = i;
    ids[i] = A(segs[i]->id).load(std::memory_order_relaxed);
    has_mutex = has_mutex || objs[i]->kind == ObjectKind::kMutex;
  }
  std::sort(order, order + n, [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
  for (uint32_t i = 1; i < n; ++i) {
    if (segs[order[i]] == segs[order[i - 1]] || ids[order[i]] == ids[order[i - 1]]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      *result = kWaitFailed;
      return true;
    }
  }
  for (;;) {
    const WaiterMarks marks(segs, n);
    for (uint32_t i = 0; i < n; ++i) snaps[i] = A(segs[i]->seq).load(std::memory_order_seq_cst);
    const bool patient = Patient(deadline);
    MarkContended(objs, n);
    uint32_t locked = 0;
    while (locked < n && Lock(segs[order[locked]])) ++locked;
    if (locked < n) {
      for (uint32_t k = locked; k > 0; --k) kobj::UnlockSegment(segs[order[k - 1]]);
      *result = kWaitFailed;
      return true;
    }

    // Everything is looked at first and taken only when all can be.
    Take taken[kMaxWaitObjects];
    bool here[kMaxWaitObjects];
    int32_t counts[kMaxWaitObjects];  // of semaphores, as looked at
    bool all = true;
    bool failed = false;
    for (uint32_t i = 0; i < n; ++i) {
      taken[i] = Take::kBusy;
      here[i] = false;
      if (objs[i]->kind == ObjectKind::kMutex) {
        const MutexLook look = kobj::LookAtMutex(objs[i], patient);
        here[i] = look == MutexLook::kBusyHere;
        if (look != MutexLook::kBusy && look != MutexLook::kBusyHere) {
          taken[i] = look == MutexLook::kAbandoned ? Take::kAbandoned : Take::kTaken;
        }
      } else if (objs[i]->kind == ObjectKind::kEvent) {
        taken[i] = Get(segs[i]->signalled) != 0 ? Take::kTaken : Take::kBusy;
      } else if (objs[i]->kind == ObjectKind::kSemaphore &&
                 (counts[i] = kobj::SemaphoreCount(segs[i])) >= 0) {
        taken[i] = counts[i] > 0 ? Take::kTaken : Take::kBusy;
      } else {
        SetLastError(ERROR_INVALID_HANDLE);
        taken[i] = Take::kFailed;
      }
      if (taken[i] == Take::kFailed) failed = true;
      if (taken[i] != Take::kTaken && taken[i] != Take::kAbandoned) all = false;
    }
    uint32_t abandoned_index = UINT32_MAX;
    // Mutexes are taken first, by their owner words: a taker that needs no
    // segment lock may have come between the look and the take, and then
    // what was taken goes back and nothing else changes.
    MutexLook took[kMaxWaitObjects];
    uint64_t previous[kMaxWaitObjects];
    bool given_back = false;
    if (all) {
      uint32_t got = 0;
      for (; got < n; ++got) {
        if (objs[got]->kind != ObjectKind::kMutex) continue;
        took[got] = kobj::TakeMutex(objs[got], &previous[got], patient);
        if (took[got] == MutexLook::kBusy || took[got] == MutexLook::kBusyHere) {
          here[got] = took[got] == MutexLook::kBusyHere;
          break;
        }
        if (took[got] == MutexLook::kAbandoned && abandoned_index == UINT32_MAX) {
          abandoned_index = got;
        }
      }
      if (got < n) {
        all = false;
        abandoned_index = UINT32_MAX;
        for (uint32_t i = 0; i < got; ++i) {
          if (objs[i]->kind != ObjectKind::kMutex) continue;
          given_back = kobj::UndoTakeMutex(objs[i], took[i], previous[i]) || given_back;
        }
      }
    }
    if (all) {
      for (uint32_t i = 0; i < n; ++i) {
        if (objs[i]->kind == ObjectKind::kEvent && Get(segs[i]->manual_reset) == 0) {
          Put(segs[i]->signalled, 0);
        }
        if (objs[i]->kind == ObjectKind::kSemaphore) {
          kobj::ForgetLockHolder(segs[i]);
          Put(segs[i]->count, counts[i] - 1);
        }
      }
    }
    for (uint32_t k = n; k > 0; --k) kobj::UnlockSegment(segs[order[k - 1]]);
    if (given_back) {
      for (uint32_t i = 0; i < n; ++i) {
        if (objs[i]->kind == ObjectKind::kMutex) Bump(segs[i]);
      }
    }

    bool done = true;
    if (all) {
      *result = abandoned_index == UINT32_MAX ? kWaitObject0 : kWaitAbandoned0 + abandoned_index;
      for (uint32_t i = 0; i < n; ++i) PassWakeOn(objs[i]);
    } else if (failed) {
      *result = kWaitFailed;
    } else if (deadline != kNever && NowNs(CLOCK_MONOTONIC) >= deadline) {
      *result = kWaitTimeout;
    } else {
      done = false;
      ClaimWatch claims;
      if (WatchClaims(objs, here, n, &claims)) {
        SleepOnWords(segs, snaps, n, NextLook(deadline, has_mutex), &claims);
      }
    }
    if (done) return true;
  }
}
// Takes a semaphore of maximum 1 as a lock, or the count of a holder that
// died with it; kWaitObject0, kWaitAbandoned0, kWaitTimeout, or kWaitFailed
// with the last error set.
uint32_t WaitLock(KernelObjectImpl* impl, int64_t deadline) {
  Segment* seg = impl->seg;
  const int32_t self = getpid();
  const uint64_t ticks = kobj::SelfStartTicks();
  for (;;) {
    const WaiterMarks marks(&seg, 1);
    const uint32_t snap = A(seg->seq).load(std::memory_order_seq_cst);
    uint32_t result = kWaitTimeout;
    if (!Lock(seg)) return kWaitFailed;
    const int32_t count = kobj::SemaphoreCount(seg);
    if (count < 0) {
      kobj::UnlockSegment(seg);
      SetLastError(ERROR_INVALID_HANDLE);
      return kWaitFailed;
    }
    const int32_t holder = Get(seg->lock_pid);
    bool gone = false;
    if (holder == self) {
      // This process, unless an earlier image of it (before an exec) or an
      // ended process that had its id.
      gone = Get(seg->lock_start_ticks) != ticks || Get(seg->lock_image) != kobj::ImageTag();
    } else if (holder != 0) {
      gone = !kobj::ProcessAlive(holder, Get(seg->lock_start_ticks)) ||
             !kobj::HolderMapsObject(holder, impl);
    }
    if (count > 0 || gone) {
      Put(seg->lock_pid, self);
      Put(seg->lock_image, kobj::ImageTag());
      Put(seg->lock_start_ticks, ticks);
    }
    if (count > 0) {
      Put(seg->count, count - 1);
      result = kWaitObject0;
    } else if (gone) {
      // The ended holder's count passes to this taker.
      result = kWaitAbandoned0;
    }
    kobj::UnlockSegment(seg);
    if (result != kWaitTimeout) return result;
    if (deadline != kNever && NowNs(CLOCK_MONOTONIC) >= deadline) return kWaitTimeout;
    // A holder's death wakes nobody: look again now and then.
    SleepOnWords(&seg, &snap, 1, std::min(deadline, NowNs(CLOCK_MONOTONIC) + kLockPollNs));
  }
}

}  // namespace

// Tells sleepers that something changed; call after the change is made.
// A waiter counts itself in `waiters` before it looks at the state, and the
// signaller looks at `waiters` after changing the state: with a full fence on
// both sides one of them sees the other, so skipping the wake at 0 is safe.
void Bump(Segment* seg, int32_t wake) {
  // Every change before it ends with a sequentially consistent
  // read-modify-write (a compare and swap of the owner or the lock word),
  // and waiters count themselves with one, so a sequentially consistent
  // load is enough here.
  if (A(seg->waiters).load(std::memory_order_seq_cst) != 0) {
    A(seg->seq).fetch_add(1, std::memory_order_seq_cst);
    FutexWake(&seg->seq, wake, FutexScope::kShared);
  }
}

}  // namespace kobj

using kobj::DeadlineFor;
using kobj::kMaxWaitObjects;
using kobj::WaitAll;
using kobj::WaitAny;

// --- Waits --------------------------------------------------------------------

uint32_t WaitForObject(const Handle& object, uint32_t timeout_ms) {
  KernelObjectImpl* impl = object.impl();
  if (impl == nullptr || impl->kind == ObjectKind::kSharedMemory ||
      impl->kind == ObjectKind::kNone) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kWaitFailed;
  }
  // A free mutex, the common case, is taken without the wait's machinery.
  bool looked = false;
  if (impl->kind == ObjectKind::kMutex) {
    // Patient when the wait lasts past kJudgeAfterNs (no clock read here:
    // this is the uncontended road).
    const bool patient = timeout_ms > kobj::kJudgeAfterNs / 1'000'000;
    switch (kobj::TakeMutexIfFree(impl, patient)) {
      case kobj::Take::kTaken:
        SetLastError(ERROR_SUCCESS);
        return kWaitObject0;
      case kobj::Take::kAbandoned:
        SetLastError(ERROR_SUCCESS);
        return kWaitAbandoned0;
      case kobj::Take::kFailed:
        return kWaitFailed;
      case kobj::Take::kBusy:
      case kobj::Take::kBusyHere:
        looked = true;
        break;
    }
  }
  KernelObjectImpl* objs[1] = {impl};
  uint32_t result = kWaitFailed;
  WaitAny(objs, 1, DeadlineFor(timeout_ms), &result, looked);
  if (result != kWaitFailed) SetLastError(ERROR_SUCCESS);
  return result;
}

uint32_t WaitForSemaphoreAsLock(const Handle& semaphore, uint32_t timeout_ms) {
  KernelObjectImpl* impl = semaphore.impl();
  if (impl == nullptr || impl->kind != ObjectKind::kSemaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return kWaitFailed;
  }
  if (kobj::Get(impl->seg->maximum) != 1) return WaitForObject(semaphore, timeout_ms);
  const uint32_t result = kobj::WaitLock(impl, DeadlineFor(timeout_ms));
  if (result != kWaitFailed) SetLastError(ERROR_SUCCESS);
  return result;
}

uint32_t WaitForObjects(const Handle* const* objects, uint32_t count, bool wait_all,
                        uint32_t timeout_ms) {
  if (objects == nullptr || count == 0 || count > kMaxWaitObjects) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  KernelObjectImpl* objs[kMaxWaitObjects];
  for (uint32_t i = 0; i < count; ++i) {
    KernelObjectImpl* impl = objects[i] == nullptr ? nullptr : objects[i]->impl();
    if (impl == nullptr || impl->kind == ObjectKind::kSharedMemory ||
        impl->kind == ObjectKind::kNone) {
      SetLastError(ERROR_INVALID_HANDLE);
      return kWaitFailed;
    }
    objs[i] = impl;
  }
  uint32_t result = kWaitFailed;
  const int64_t deadline = DeadlineFor(timeout_ms);
  if (wait_all) {
    WaitAll(objs, count, deadline, &result);
  } else {
    WaitAny(objs, count, deadline, &result);
  }
  if (result != kWaitFailed) SetLastError(ERROR_SUCCESS);
  return result;
}
}  // namespace zb::os
