#include "platform/os/fork.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace zb::os {
namespace {

constexpr uint32_t kMaxHandlers = 16;

struct Entry {
  ForkCallback prepare;
  ForkCallback parent;
  ForkCallback child;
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

void Prepare() {
  for (uint32_t i = Used(); i > 0; --i) {
    Entry& e = g_entries[i - 1];
    if (e.ready.load(std::memory_order_acquire) && e.prepare != nullptr) e.prepare();
  }
}

void Parent() {
  const uint32_t used = Used();
  for (uint32_t i = 0; i < used; ++i) {
    Entry& e = g_entries[i];
    if (e.ready.load(std::memory_order_acquire) && e.parent != nullptr) e.parent();
  }
}

void Child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  const uint32_t used = Used();
  for (uint32_t i = 0; i < used; ++i) {
    Entry& e = g_entries[i];
    if (e.ready.load(std::memory_order_acquire) && e.child != nullptr) e.child();
  }
}

void EnsureRegistered() {
  static const bool registered = [] { return pthread_atfork(Prepare, Parent, Child) == 0; }();
  (void)registered;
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

bool AddForkHandlers(ForkCallback prepare, ForkCallback parent, ForkCallback child) {
  EnsureRegistered();
  const uint32_t slot = g_claimed.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= kMaxHandlers) return false;
  Entry& e = g_entries[slot];
  e.prepare = prepare;
  e.parent = parent;
  e.child = child;
  e.ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace zb::os
