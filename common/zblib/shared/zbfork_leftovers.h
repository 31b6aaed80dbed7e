// What a forked child does with the parent's threads' state: it leaves it.
//
// A copy made by fork() may hold a lock taken by a thread that does not exist
// in the child, or a container a parent thread was changing. The pools, their
// monitor, the periodic task manager and the metrics state never work through
// such state in a child: they check `ForkedSince` and, to let an object go,
// `Abandon` its members: the bytes of the old value are kept for the life of
// the process (reachable, so a leak checker stays quiet) and never read or
// freed, and the member is made anew, empty, so its destructor frees nothing
// of the parent's. Private to common/zblib/shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "platform/os/fork.h"

namespace zbfork {

// True in a process forked after `generation` was read (zb::os::ForkGeneration).
inline bool ForkedSince(uint32_t generation) { return zb::os::ForkGeneration() != generation; }

struct Kept {
  Kept* next;
  // The bytes follow.
};

inline std::atomic<Kept*>& KeptList() {
  static std::atomic<Kept*> head{nullptr};
  return head;
}

// Keeps the bytes of `member` for good and makes it anew with `args`.
template <typename T, typename... Args>
void Abandon(T& member, Args&&... args) {
  auto* kept = static_cast<Kept*>(::operator new(sizeof(Kept) + sizeof(T)));
  std::memcpy(static_cast<void*>(kept + 1), static_cast<const void*>(&member), sizeof(T));
  std::atomic<Kept*>& head = KeptList();
  kept->next = head.load(std::memory_order_relaxed);
  while (!head.compare_exchange_weak(kept->next, kept, std::memory_order_release,
                                     std::memory_order_relaxed)) {
  }
  ::new (static_cast<void*>(&member)) T(std::forward<Args>(args)...);
}

}  // namespace zbfork
