// Private to the read cache: the watch of the way to a hive's file on the
// road that answers from the mapped index, kept by one thread of the process
// so that a hit asks no system call.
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
// What it does not close: between another process's rename and the watcher
// taking the event off (microseconds, longer on a machine with no free CPU),
// a hit still answers for the old file. The quiet road, which must see a
// write at once, keeps its way on its own descriptor and asks it per hit.
#pragma once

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

// Called from the read cache's fork handlers, in its order. The child owns
// no watch and no thread; every word it knew is disarmed.
void ForkPrepare();
void ForkParent();
void ForkChild();

}  // namespace zb::os::regcache::way
