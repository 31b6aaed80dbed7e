// What the kernel-object files share; not for callers. A handle's mapping
// (KernelObjectImpl) and the wake that every change of an object's state
// ends with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/os/kernel_object.h"
#include "platform/os/kernel_object_segment.h"

namespace zb::os {

// One mapping of one object in this process. Every open of the same named
// object shares it, in a forked child too. `refs` counts handles (changed
// under g_map_mu). A mutex that a live thread of this process still holds
// when its last handle goes is "parked": the mapping, and with it this
// process's opener entry, stays until the hold ends, so the object outlives
// the handle as on Windows.
//
// A named mapping holds one opener entry of its process, made by the one
// thread that "joins" it once it is in the process's table (threads that
// found it there meanwhile wait for that); a mapping that lost the race to
// the table never makes one. A forked child's inherited mappings hold its
// parent's entries: its first open of one joins it for the child.
struct KernelObjectImpl {
  int32_t refs = 1;
  bool parked = false;
  ObjectKind kind = ObjectKind::kNone;
  bool named = false;
  // The process whose opener entry this mapping holds (0: none yet;
  // kParentsEntry: a forked child's inherited one, whose entry is another
  // process's), and which entry (the number AddOpener gave). Written by the
  // joining thread under g_map_mu.
  static constexpr int32_t kParentsEntry = -1;
  int32_t pid = 0;
  uint64_t entry = 0;
  // 1 while a thread adds this process's entry for the mapping; threads
  // that share it meanwhile sleep on this private word.
  std::atomic<uint32_t> joining{0};
  uint64_t dev = 0;  // of the segment file
  uint64_t ino = 0;
  uint32_t owner_uid = 0;  // of the segment file when opened
  std::string name;        // without namespace and prefix
  std::string file;        // in /dev/shm
  kobj::Segment* seg = nullptr;
  size_t map_size = 0;
  uint64_t data_size = 0;  // shared memory: its size, fixed when mapped
  // Mutex: which thread of this process holds it (its holder word, 0: none)
  // and how often it took it (written by that thread only). What decides
  // take, recursion and release here; the segment's owner word only tells
  // other processes.
  std::atomic<uint64_t> holder{0};
  uint32_t holds = 0;
  // The shared take count of that hold, which its give-back swaps against.
  uint64_t hold_takes = 0;
  // The take count last seen, a first guess for the next take's swap.
  std::atomic<uint64_t> takes_seen{0};
  // Threads of this process that found the record claimed by another thread
  // of it sleep on this private word too; a claim dropped without a hold
  // bumps it when any sleep there, and nobody else is woken.
  std::atomic<uint32_t> claim_seq{0};
  std::atomic<uint32_t> claim_sleepers{0};
  // The last busy pair a patient taker here met, and since when (monotonic
  // ns): a hold is looked into (its thread's life, its process's maps) only
  // once it has lasted a while. Threads may race on these; a torn record
  // costs one more look, never a verdict (the pair's swap decides).
  std::atomic<uint64_t> seen_word{0};
  std::atomic<uint64_t> seen_takes{0};
  std::atomic<int64_t> seen_since{0};
};

namespace kobj {

template <typename T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}

// Fields of a segment are read and written as relaxed atomics, each read
// once before it is judged: the segment lock orders this process's threads,
// but whoever may write the segment can break that lock, and then two
// threads of ours meet on one field.
template <typename T>
T Get(T& v) {
  return A(v).load(std::memory_order_relaxed);
}
template <typename T>
void Put(T& v, std::type_identity_t<T> value) {
  A(v).store(value, std::memory_order_relaxed);
}

// The lock of the read-only views' table, held across fork() by the kernel
// objects' fork handlers (kernel_object_view.cc).
void LockViewsForFork();
void UnlockViewsForFork();

// For tests: runs in every open between mapping an object and putting the
// mapping in this process's table (nullptr: nothing), so that threads racing
// a first open can be made to meet there every time.
void SetOpenRaceHookForTesting(void (*hook)());

// Tells sleepers of the segment that something changed; call after the
// change is made (kernel_object_wait.cc). `wake` sleepers are woken (a
// released mutex wakes one: it can be taken by one only, and every other
// sleeper looks again within its poll anyway); the word changes for all.
void Bump(Segment* seg, int32_t wake = INT32_MAX);

}  // namespace kobj
}  // namespace zb::os
