// Private to the read cache: the watch of the way to a hive's file on the
// road that answers from the mapped index, kept by one thread of the process
// so that a hit asks the kernel at most once per 50 µs in the process.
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
// nobody found it so within the last 50 µs, the hit looks at the queue
// itself (one FIONREAD) and at whether the thread holds events it has not
// applied yet. So a read that starts 50 µs or more after another process's
// rename on the way has been made answers for the new file, however late the
// thread runs. The quiet road, which must see a write at once, keeps its way
// on its own descriptor and asks it per hit.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace zb::os::regcache::way {

// A hive's word: bit 0 set while its way is watched and no event was seen
// since it was armed; each event adds 2 and clears bit 0.
using Word = std::atomic<uint64_t>;

// The inotify events of a way's folder that may lead the name elsewhere.
extern const uint32_t kWayEvents;

inline bool Holds(const Word* word) { return (word->load(std::memory_order_acquire) & 1) != 0; }

// How long a look that found the watcher caught up vouches for hits.
inline constexpr int64_t kCaughtUpForNs = 50'000;
// When a look last found the watcher caught up (monotonic clock, ns).
extern std::atomic<int64_t> g_caught_up_ns;

// Looks at the queue and the thread; records the time when caught up.
bool LookCaughtUp(int64_t now_ns);

// Whether every event queued before the last 50 µs has been applied to the
// words. Call between two loads of a word: load, CaughtUp, load again.
inline bool CaughtUp() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  if (now - g_caught_up_ns.load(std::memory_order_acquire) < kCaughtUpForNs) return true;
  return LookCaughtUp(now);
}

// Clears bit 0; the value returned is what Arm compares with.
uint64_t Disarm(Word* word);

// Sets bit 0 when no event came since Disarm returned `since`.
bool Arm(Word* word, uint64_t since);

// Watches `folder` for `name` on behalf of `word`. False when the kernel will
// not (no instance or watch left, the process ending).
bool Watch(Word* word, const std::string& folder, const std::string& name);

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
