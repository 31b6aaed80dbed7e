#include "platform/os/fork.h"

#include <pthread.h>
#include <unistd.h>

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "platform/os/cancel_guard.h"
#include "platform/os/local_time_internal.h"

namespace zb::os {
namespace {

constexpr uint32_t kMaxHandlers = 64;

struct Entry {
  ForkCallback prepare;
  ForkCallback parent;
  ForkCallback child;
  int order;
  std::atomic<bool> ready;
};

// Filled without a lock, so that a fork handler never waits for a
// registration (a registrant may hold a lock that a prepare callback takes).
// A slot counts once `ready` is set; a fork during a registration simply
// runs without the entry being filled.
Entry g_entries[kMaxHandlers];
std::atomic<uint32_t> g_claimed{0};
std::atomic<uint32_t> g_generation{0};

uint32_t Used() { return std::min(g_claimed.load(std::memory_order_acquire), kMaxHandlers); }

// The gate of ForkStep. A step counts itself in, then looks at the gate; the
// fork closes the gate, then waits for the count to fall to what the forking
// thread holds itself.
std::atomic<uint32_t> g_steps{0};
// Forks under way that closed the gate: two threads may fork at once (the
// C library runs their prepare handlers side by side), and the gate opens
// when the last of them is done.
std::atomic<uint32_t> g_gate_closed{0};
thread_local bool t_steps_drained = true;  // of this thread's fork
std::atomic<bool> g_steps_cut{false};      // in a child: a step was under way
thread_local uint32_t t_step_depth = 0;

bool StepsDrained() {
  return g_steps.load(std::memory_order_seq_cst) == (t_step_depth > 0 ? 1u : 0u);
}

// A child that took over a registration its parent had finished meanwhile
// has the handlers twice: each fork runs them once. The mark is the forking
// thread's own: the C library lets go of its fork lock while it runs each
// handler, so two threads' forks run their handlers side by side, and
// each must run all of them.
thread_local bool t_in_fork = false;

// Runs the prepare callbacks whose order lies in [from, to]: ascending
// order, and within one order the latest registered first. No allocation:
// a pass per order present (the table is small).
void PrepareRange(uint32_t used, int from, int to) {
  int next = from;
  for (;;) {
    bool any = false;
    int order = to;
    for (uint32_t i = 0; i < used; ++i) {
      const Entry& e = g_entries[i];
      if (!e.ready.load(std::memory_order_acquire) || e.prepare == nullptr) continue;
      if (e.order >= next && e.order <= order) {
        order = e.order;
        any = true;
      }
    }
    if (!any) return;
    for (uint32_t i = used; i > 0; --i) {
      Entry& e = g_entries[i - 1];
      if (e.ready.load(std::memory_order_acquire) && e.prepare != nullptr && e.order == order) {
        e.prepare();
      }
    }
    if (order == to) return;
    next = order + 1;
  }
}

void Prepare() {
  if (t_in_fork) return;
  // The callbacks join, read and write: no terminate acts inside a fork.
  const CancelGuard no_terminate;
  t_in_fork = true;
  const uint32_t used = Used();
  // Sections held over calls into other facilities first: their holders may
  // still begin a step or take a facility's lock on their way out.
  PrepareRange(used, INT32_MIN, kForkOrderHandlers - 1);
  g_gate_closed.fetch_add(1, std::memory_order_seq_cst);
  t_steps_drained = TakeForFork(StepsDrained, kForkStepBoundMs);
  // Whatever facility registered the service, a child converts local time
  // with the offset of its fork (the C library's lock may stay held there).
  NoteLocalTimeForFork();
  PrepareRange(used, kForkOrderHandlers, INT32_MAX);
}

void Parent() {
  if (!t_in_fork) return;
  const CancelGuard no_terminate;
  t_in_fork = false;
  g_gate_closed.fetch_sub(1, std::memory_order_seq_cst);
  const uint32_t used = Used();
  for (uint32_t i = 0; i < used; ++i) {
    Entry& e = g_entries[i];
    if (e.ready.load(std::memory_order_acquire) && e.parent != nullptr) e.parent();
  }
}

void Child() {
  if (!t_in_fork) return;
  const CancelGuard no_terminate;
  t_in_fork = false;
  g_generation.fetch_add(1, std::memory_order_relaxed);
  // The other threads' steps ended with them, done or not.
  g_steps.store(t_step_depth > 0 ? 1 : 0, std::memory_order_relaxed);
  if (!t_steps_drained) g_steps_cut.store(true, std::memory_order_relaxed);
  g_gate_closed.store(0, std::memory_order_seq_cst);
  const uint32_t used = Used();
  for (uint32_t i = 0; i < used; ++i) {
    Entry& e = g_entries[i];
    if (e.ready.load(std::memory_order_acquire) && e.child != nullptr) e.child();
  }
}

// The service's one pthread_atfork, made at the first use of the service
// (not at load: every fork of a process that never uses it would run the
// callbacks and write their pages, which the fork then copies and faults).
// pthread_atfork waits for a fork under way and the C library lets its fork
// lock go in the child, so a registration racing a fork is safe. No guarded
// static: a child forked while a thread waited inside a static's first use
// would wait on the guard for ever. The word is 0 (none), -1 (done) or the
// pid of the process registering it, which in a child forked meanwhile is a
// stale registration the child takes over.
std::atomic<int64_t> g_registration{0};

void EnsureRegistered() {
  if (g_registration.load(std::memory_order_acquire) == -1) return;
  const int64_t self = getpid();
  for (;;) {
    int64_t seen = g_registration.load(std::memory_order_acquire);
    if (seen == -1) return;
    if (seen == 0) {
      if (g_registration.compare_exchange_strong(seen, self, std::memory_order_acq_rel)) {
        pthread_atfork(Prepare, Parent, Child);
        g_registration.store(-1, std::memory_order_release);
        return;
      }
    } else if (seen != self) {
      g_registration.compare_exchange_strong(seen, 0, std::memory_order_acq_rel);
    } else {
      sched_yield();
    }
  }
}

}  // namespace

uint32_t ForkGeneration() {
  EnsureRegistered();
  return g_generation.load(std::memory_order_relaxed);
}

int32_t CurrentThreadId() {
  thread_local uint32_t generation __attribute__((tls_model("initial-exec"))) = UINT32_MAX;
  thread_local int32_t tid __attribute__((tls_model("initial-exec"))) = 0;
  const uint32_t now = ForkGeneration();
  if (generation != now) {
    tid = static_cast<int32_t>(gettid());
    generation = now;
  }
  return tid;
}

ForkStep::ForkStep() {
  EnsureRegistered();
  if (t_step_depth++ == 0) {
    for (;;) {
      g_steps.fetch_add(1, std::memory_order_seq_cst);
      if (g_gate_closed.load(std::memory_order_seq_cst) == 0) break;
      // A fork is waiting for the steps under way: this one waits for it.
      g_steps.fetch_sub(1, std::memory_order_seq_cst);
      const CancelGuard no_terminate;
      while (g_gate_closed.load(std::memory_order_seq_cst) != 0) {
        const struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
      }
    }
  }
  ok_ = !g_steps_cut.load(std::memory_order_relaxed);
}

ForkStep::~ForkStep() {
  if (--t_step_depth == 0) g_steps.fetch_sub(1, std::memory_order_seq_cst);
}

bool TakeForFork(bool (*try_take)(), int bound_ms) {
  // The pauses are cancellation points; fork() must not unwind.
  const CancelGuard no_terminate;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (try_take()) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t passed_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (passed_ms >= bound_ms) return false;
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

bool AddForkHandlers(ForkCallback prepare, ForkCallback parent, ForkCallback child, int order) {
  EnsureRegistered();
  const uint32_t slot = g_claimed.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxHandlers) return false;
  Entry& e = g_entries[slot];
  e.prepare = prepare;
  e.parent = parent;
  e.child = child;
  e.order = order;
  e.ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace zb::os
