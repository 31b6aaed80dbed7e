// The memory behind one kernel object, named or not, and the table of the
// processes that have it open.
//
// A named object is a file in /dev/shm (what shm_open uses) called
// "<namespace>.o.<escaped name>". The file is built complete under no name
// (O_TMPFILE) and then linked into place, so no process ever sees a
// half-made object. An unnamed object is the same layout in anonymous memory.
//
// Layout (native, one machine only): the Segment header, page-aligned, then
// the caller's bytes for shared memory. Every field after `lock` changes only
// under `lock` unless it is an atomic word noted below.
//
// Whoever can write the file can write any of it, so it holds plain integers
// only: no process follows a pointer kept there (glibc's robust mutexes keep
// two, which is why none is used), and every field is checked before use.
// The lock word and a mutex's owner name a thread by its id and its start
// time (a "holder word"), so an id the system gave again to another thread
// is never taken for the holder: a waiter sleeps on the word with a futex,
// and takes it over when the thread it names has ended (or, for a mutex,
// when its process runs another program since and no longer maps the
// object). A stranger who writes the lock word can make calls fail after a
// bounded wait; one who writes a mutex's owner word can mislead other
// processes about who holds it, while inside one process the mapping's own
// record decides (kernel_object_impl.h). No waiter trusts a word others
// write to wake it: waits look again now and then.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os/kernel_object.h"

namespace zb::os::kobj {

inline constexpr uint32_t kMagic = 0x4A424F4Bu;  // "KOBJ"
inline constexpr uint16_t kLayoutVersion = 6;
inline constexpr uint32_t kMaxOpeners = 1024;
// Windows names are at most MAX_PATH characters; 4 UTF-8 bytes each.
inline constexpr size_t kMaxNameBytes = 1040;
inline constexpr size_t kMaxNameChars = 260;

// One entry per mapping of the object in a process: `mapping` tells which
// (the number AddOpener gave it, counted up in each process, so the newest
// is the largest), and its close takes out that entry alone.
struct Opener {
  int32_t pid;  // 0: free slot
  uint32_t reserved;
  uint64_t start_ticks;  // the process's start time, against pid reuse
  uint64_t mapping;
};

struct Segment {
  uint32_t magic;  // written last when the segment is built
  uint16_t version;
  uint8_t kind;      // ObjectKind
  uint8_t unlinked;  // a hint only: whether the name leads here is asked of the name
  uint64_t id;       // random; orders locks for wait-all
  uint64_t data_size;
  uint64_t data_offset;
  // A holder word (see SelfHolderWord): the low half (the futex word) is the holder's
  // thread id, 0 when free; the high half the low bits of its start time.
  // A take-over compares and swaps the whole word, so it never races a new
  // holder (whose word differs).
  uint64_t lock;
  uint32_t lock_waiters;  // threads sleeping on `lock` (atomic)
  uint32_t padding;

  // Wake-up word (futex, atomic): bumped after every change a waiter waits for.
  uint32_t seq;
  // Threads sleeping on `seq` (atomic); a signaller skips the wake at 0
  // (others may write it: sleepers look again now and then anyway).
  uint32_t waiters;

  // Mutex: the owning thread's holder word (0: none) and the number of
  // takes ever made, one 16-byte pair changed together by compare and swap
  // without the segment lock; it tells other processes who holds it. The
  // count makes every hold a new value: a waiter that judged a hold gone
  // takes over only that very hold, never one its holder took again since.
  // How often the owner took it recursively is kept in the owner's process.
  // An owner that has ended leaves the mutex abandoned: the next taker is
  // told so.
  alignas(16) uint64_t owner;
  uint64_t owner_takes;
  // Set by a mutex waiter before it looks and sleeps, and by a taker that
  // slept while others still sleep; a release wakes one sleeper only when it
  // finds it set, and clears it (atomic). So a mutex handed between running
  // threads costs no wake, and each woken taker passes the wake on.
  uint32_t contended;
  uint32_t contended_reserved;

  // Event.
  uint32_t manual_reset;
  uint32_t signalled;

  // Semaphore.
  int32_t count;
  int32_t maximum;
  // A semaphore of maximum 1 taken as a lock: the process whose take made
  // the count 0 (pid 0: none, or a plain take). Written before the count
  // changes, so a taker that dies between the two leaves a record of a dead
  // process over a count that it never took, which a lock waiter only clears.
  int32_t lock_pid;
  uint32_t lock_image;  // ImageTag() of the taker: an exec since makes another
  uint64_t lock_start_ticks;

  uint32_t name_len;
  char name[kMaxNameBytes];

  uint32_t opener_high;  // slots [0, opener_high) have been used
  Opener openers[kMaxOpeners];
};

// A semaphore's count, or -1 when it and the maximum are not ones it can
// have (under lock): others may write them, and a count out of its range
// could never be signalled again.
int32_t SemaphoreCount(Segment* seg);

// Forgets who took a semaphore of maximum 1 as a lock: its count changed by
// a plain take or a release (under lock).
void ForgetLockHolder(Segment* seg);

// The calling thread's holder word: its id, with the low 32 bits of its
// start time above it. Cached per thread: the fork handler of the kernel
// objects, registered before any segment exists, calls ForgetSelfHolderWord
// in a forked child.
uint64_t SelfHolderWord();
void ForgetSelfHolderWord();
// True while the thread a holder word names runs and started when the word
// says (a word without a start time is judged by the id alone).
bool HolderLives(uint64_t word);

// A mutex's owner as a taker of this process sees it: the mapping's own
// record of which thread here holds it first, then the shared owner pair.
// Needs no segment lock: both change by compare and swap only. kBusyHere:
// another live thread of this process holds it, or is claiming it just now
// (its claim may be dropped again: see ClaimWatch in the waits).
enum class MutexLook { kFree, kOwn, kAbandoned, kBusy, kBusyHere };
//
// A patient look (one of a wait that will sleep and look again) takes a
// hold it has not met before for live without looking into its holder, and
// looks only once the same hold has lasted kJudgeAfterNs: under contention
// holds are short, and a dead holder is found a poll later.
inline constexpr int64_t kJudgeAfterNs = 10'000'000;
MutexLook LookAtMutex(KernelObjectImpl* impl, bool patient = false);
// Takes the mutex for the calling thread when it is free, its own (one more
// take) or abandoned: kFree, kOwn or kAbandoned as it found it (the owner
// word found in *previous); kBusy or kBusyHere when a live thread owns it.
// A hold is judged gone only by a compare and swap of the very pair judged,
// so a holder that gave it back and took it again meanwhile keeps it. An
// owner word that names the calling thread while this process's record does
// not (left by the image before an exec, or written by another process) is
// abandoned.
MutexLook TakeMutex(KernelObjectImpl* impl, uint64_t* previous = nullptr, bool patient = false);
// Gives back one take of the calling thread. False when this process's
// record does not name it; *freed tells whether the mutex is free now.
bool GiveBackMutex(KernelObjectImpl* impl, bool* freed);
// Undoes a TakeMutex that found `look`: an abandoned mutex is left
// abandoned again, as it was. True when the owner word changed back, so
// sleepers should be told.
bool UndoTakeMutex(KernelObjectImpl* impl, MutexLook look, uint64_t dead_owner);
// Forgets which thread of this process holds the mapping's mutex: a forked
// child's only thread holds nothing its parent's threads took.
void ForgetHoldersHere(KernelObjectImpl* impl);
// True while a live thread of this process holds the mutex (no lock needed).
bool MutexHeldHere(KernelObjectImpl* impl);

// Rounds the header up to whole pages.
size_t HeaderSize();

// Locks a segment's `lock`, taking it over when its holder has ended. Anyone
// who can write the segment can leave the lock held for ever, so the wait is
// bounded (kSegmentLockLimitMs): ERROR_TIMEOUT after it, ERROR_INVALID_HANDLE
// for a segment that is no longer one of ours (its magic gone, e.g. after
// its file was cut under the mapping); ERROR_SUCCESS when locked.
inline constexpr uint32_t kSegmentLockLimitMs = 10'000;
[[nodiscard]] uint32_t LockSegment(Segment* seg);
void UnlockSegment(Segment* seg);
// Sets the bound of LockSegment for tests (milliseconds; 0: the default).
void SetSegmentLockLimitForTesting(uint32_t ms);

// A random tag of this program image of the process, never 0: an exec
// keeps the process's ids and start time, not this.
uint32_t ImageTag();

// This process's start time in clock ticks since boot (from /proc).
uint64_t SelfStartTicks();
// The calling thread's start time, the same way.
uint64_t ThreadStartTicks();
// Whether the process of `pid` (a process or a thread id) still maps the
// named object: a holder that executed another program keeps its ids and
// start time, and maps the object no more. True for an unnamed object, for
// this process, and when the process cannot be looked into (another
// account's, unless the caller is root); a finding of true is kept a few
// tens of milliseconds per thread.
bool HolderMapsObject(int32_t pid, const KernelObjectImpl* impl);
// True when `pid` runs and started at `start_ticks` (zombies count as dead;
// a start of 0 is not known, and the pid alone decides).
bool ProcessAlive(int32_t pid, uint64_t start_ticks);

// Adds an entry of this process for a new mapping of the object (under
// lock): the mapping's number, which its RemoveOpener names, or 0 when the
// table is full even after dead openers and surplus entries were pruned.
uint64_t AddOpener(Segment* seg);
// Removes this process's entry of `mapping`, and no other (under lock).
void RemoveOpener(Segment* seg, uint64_t mapping);
// Drops the entries of dead processes, copies of an entry, and a process's
// entries past its kEntriesKept newest, and returns how many live processes
// remain (under lock). An entry counts only with the start time its process
// has: others may write the table. A process has one mapping of an object
// at a time, made after every other it had: its newest entry is that
// mapping's, and older ones are of mappings on their way out, which a
// process has more than a few of only when others wrote them.
inline constexpr uint32_t kEntriesKept = 16;
uint32_t PruneOpeners(Segment* seg);

// Whether the segment file open at `fd` names no live opener, read with
// pread only: for a file this process does not trust enough to map (its
// owner may shrink it under a mapping, or hold its lock forever). A file of
// another layout version, whose table this build cannot read, has none when
// no process maps it (NoProcessMaps).
bool NoLiveOpenerInFile(int fd);
// True when no process maps the file `dev`/`ino`, from every process's
// /proc/<pid>/maps; false when some process may (one this process may not
// look into counts as one that does).
bool NoProcessMaps(uint64_t dev, uint64_t ino);

// The file name in /dev/shm for an object name, or an error number.
uint32_t SegmentFileName(const char* name, std::string* stripped, std::string* file);

}  // namespace zb::os::kobj
