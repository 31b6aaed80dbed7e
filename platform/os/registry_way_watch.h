// Private to the read cache: the watch of the way to a hive's file on the
// road that answers from the mapped index, kept by one thread of the process
// so that a hit asks the kernel at most once per 40 µs in the process.
//
// Each folder a hive's name is looked up in (links followed) is watched for
// the name looked up in it, on one inotify instance for the whole process.
// A watcher thread blocks on it: started at the first watch, ended when the
// library is unloaded or the process exits, stopped over each fork and
// started again by the parent (a forked child starts its own at its first
// watch). Each event that may lead the name elsewhere (the name made,
// removed or renamed, the folder itself moved or removed) and an overflow of
// the queue disarm the hive's word. A hit checks the word with one load.
// Where no watcher can run, Watch fails and the caller asks a descriptor of
// its own per hit.
//
// The watcher may lag (a machine with no free CPU leaves it unscheduled for
// milliseconds), so a hit also asks whether it is caught up (CaughtUp): when
// nobody found it so within the last 40 µs, the hit looks at the queue
// itself (one FIONREAD) and at whether the thread holds events it has not
// applied yet. So a read that starts 50 µs or more after another process's
// rename on the way has been made answers for the new file, however late the
// thread runs. The quiet road, which must see a write at once, keeps its way
// on its own descriptor and asks it per hit.
//
// The hit's clock is the processor's time-stamp counter, read in user space
// in a few cycles, where the kernel keeps its own monotonic clock on that
// counter (the clock source "tsc": a counter of constant rate, in step on
// every processor). Its rate is learnt against the monotonic clock by the
// looks themselves, each of which makes a system call anyway; until it is
// known, or once a look finds the counter no steady clock, hits read the
// monotonic clock. A count of hits would not do: a thread that reads, waits
// a second and reads again would carry the first look's word across a
// rename made meanwhile.
#pragma once

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/os/clock_internal.h"

namespace zb::os::regcache::way {

// A hive's word: bit 0 set while its way is watched and no event was seen
// since it was armed; each event adds 2 and clears bit 0.
using Word = std::atomic<uint64_t>;

// The inotify events of a way's folder that may lead the name elsewhere.
extern const uint32_t kWayEvents;

inline bool Holds(const Word* word) { return (word->load(std::memory_order_acquire) & 1) != 0; }

// How long a look that found the watcher caught up vouches for hits: the
// bound (50 µs), less a margin for a counter read ahead of its place and a
// rate learnt a little wrong.
inline constexpr int64_t kCaughtUpForNs = 40'000;

// The words every hit reads, on a cache line of their own: nothing another
// thread writes for other reasons lies beside them.
struct alignas(64) HitWords {
  // When a look last found the watcher caught up: monotonic ns, and the
  // counter's ticks (both read before the look asked the kernel).
  std::atomic<int64_t> caught_up_ns{INT64_MIN / 2};
  std::atomic<uint64_t> caught_up_ticks{0};
  // kCaughtUpForNs in ticks of the counter; 0 while the hits read the clock.
  std::atomic<uint64_t> window_ticks{0};
};
extern HitWords g_hit;

// The counter now: 0 where there is none to read.
inline uint64_t Ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// Looks at the queue and the thread; records when it found them caught up.
bool LookCaughtUp();
// The same for a caller that read the monotonic clock just before (an
// earlier time only vouches for less).
bool LookCaughtUp(int64_t now_ns);

// The start of a hit: the counter's reading where hits go by the counter
// (`ns` 0), else the monotonic clock's (`ticks` 0). One read either way,
// which the hit also paces its other looks by.
struct HitTime {
  uint64_t ticks;
  int64_t ns;
};
inline HitTime HitNow() {
  if (g_hit.window_ticks.load(std::memory_order_relaxed) != 0) return {Ticks(), 0};
  return {0, clock_internal::NowNs()};
}

// Whether every event queued 40 µs before `at` (HitNow at the start of the
// read) has been applied to the words. Call between two loads of a word:
// load, CaughtUp, load again. A read judged by the time it started is
// judged right: a look after that is later still.
inline bool CaughtUp(HitTime at) {
  if (at.ticks != 0) {
    // Unsigned: a look recorded ahead of this processor's counter is no
    // vouch either.
    if (at.ticks - g_hit.caught_up_ticks.load(std::memory_order_acquire) <
        g_hit.window_ticks.load(std::memory_order_relaxed))
      return true;
  } else if (at.ns - g_hit.caught_up_ns.load(std::memory_order_acquire) < kCaughtUpForNs) {
    // One clock for every CPU: a look recorded after the read began
    // vouches too.
    return true;
  }
  return LookCaughtUp();
}

// How the counter's rate is learnt and its window found, apart for tests:
// each reading of the counter taken between two readings of the monotonic
// clock (a bracket wider than 5 µs is dropped). The window is known once the
// readings span 20 ms: kCaughtUpForNs at the slowest rate the brackets
// allow. A counter that goes back, or runs more than 10% off that rate over
// any stretch of a millisecond or more, is no steady clock: the window is 0
// from then on.
class TickRate {
 public:
  struct Reading {
    uint64_t ticks;
    int64_t ns_before, ns_after;
  };
  // The window after `r`; 0 while unknown or given up.
  uint64_t Take(const Reading& r);

 private:
  bool started_ = false, given_up_ = false;
  Reading first_{}, last_{};
  double rate_ = 0;  // ticks per ns, the slowest the first stretch allows
  uint64_t window_ = 0;
};

// Clears bit 0; the value returned is what Arm compares with.
uint64_t Disarm(Word* word);

// Sets bit 0 when no event came since Disarm returned `since`.
bool Arm(Word* word, uint64_t since);

// Watches `folder` for `name` on behalf of `word`. False when the kernel will
// not (no instance or watch left, the process ending).
bool Watch(Word* word, const std::string& folder, const std::string& name);

// Watches the file at `path` itself (no link followed) on behalf of `word`:
// any change of its size, content, mode, owner or links disarms it.
bool WatchFile(Word* word, const std::string& path);

// Drops every watch made for `word`; a folder another word still needs stays
// watched.
void Forget(Word* word);

// Tests only: while held, the thread takes no event off the queue (as a
// thread the scheduler leaves waiting would not).
void HoldWatcherForTesting(bool held);

// Called from the read cache's fork handlers, in its order. The child owns
// no watch and no thread; every word it knew is disarmed.
void ForkPrepare();
void ForkParent();
void ForkChild();

}  // namespace zb::os::regcache::way
