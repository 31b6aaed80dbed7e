#include "platform/os/kernel_object_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/os/clock_internal.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/process_identity.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/settings.h"

namespace zb::os::kobj {
namespace {

using clock_internal::NowNs;
using clock_internal::ToTimespec;

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Keeps letters, digits, '_' and '-'; everything else becomes %XX, so '.'
// only ever separates the parts of a file name.
std::string Escape(const std::string& in) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

uint64_t Fnv1a64(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool StartsWithNoCase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::atomic<uint32_t> g_lock_limit_ms{kSegmentLockLimitMs};

static_assert(std::endian::native == std::endian::little, "the futex word is the low half");
constexpr uint64_t kTidMask = 0xFFFFFFFFu;

std::atomic_ref<uint64_t> LockWord(Segment* seg) { return std::atomic_ref<uint64_t>(seg->lock); }

// The futex word: the low half of the lock, where the holder's id is.
uint32_t* LockTidWord(Segment* seg) { return reinterpret_cast<uint32_t*>(&seg->lock); }

// Turns of spinning before a waiter first looks at the holder and sleeps.
constexpr int kSpinRounds = 64;
// Longest sleep between two looks at whether the holder still lives.
constexpr int64_t kHolderPollNs = 10'000'000;
// How long a holder found mapping its object is taken to, without a look.
constexpr int64_t kHolderMapsKeptNs = 50'000'000;

// Reading /proc is a cancellation point, and the readers here hold a segment
// lock: a terminate waits for the wait's own sleep.
class NoCancel {
 public:
  NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~NoCancel() { pthread_setcancelstate(previous_, nullptr); }
  NoCancel(const NoCancel&) = delete;
  NoCancel& operator=(const NoCancel&) = delete;

 private:
  int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Whether `pid` runs and its start time, masked by `mask`, is `start`. A
// start of 0 is taken as unknown unless `exact`.
bool ProcessRuns(int32_t pid, uint64_t start, uint64_t mask, bool exact) {
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = 0;
  uint64_t ticks = 0;
  if (!ReadProcessStat(static_cast<uint32_t>(pid), &state, &ticks)) {
    // No /proc: trust kill().
    return true;
  }
  if (state == 'Z' || state == 'X') return false;
  return (start == 0 && !exact) || (ticks & mask) == start;
}

// An entry of the opener table: its process with the start time it claims,
// exactly (what others wrote there decides nothing by itself).
bool OpenerLives(const Opener& o) {
  const NoCancel no_cancel;
  return ProcessRuns(o.pid, o.start_ticks, ~uint64_t{0}, true);
}

}  // namespace

size_t HeaderSize() {
  // No guarded static: a forked child must not wait for an initialisation
  // another thread of its parent was in.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (sizeof(Segment) + page - 1) / page * page;
}

namespace {

// Made on a thread's first take; every take and release of a mutex asks
// for it, so it is kept without a fork check: the fork handler has a forked
// child's only thread forget it (ForgetSelfHolderWord).
thread_local uint64_t t_holder_word __attribute__((tls_model("initial-exec"))) = 0;

}  // namespace

uint64_t SelfHolderWord() {
  if (t_holder_word == 0) {
    // A word without a start time (its read failed) is judged by the id
    // alone, and not kept: the next call tries again.
    const uint64_t ticks = ThreadStartTicks();
    const uint64_t word = (ticks & kTidMask) << 32 | static_cast<uint32_t>(CurrentThreadId());
    if (ticks == 0) return word;
    t_holder_word = word;
  }
  return t_holder_word;
}

void ForgetSelfHolderWord() { t_holder_word = 0; }

bool HolderLives(uint64_t word) {
  const NoCancel no_cancel;
  return ProcessRuns(static_cast<int32_t>(word & kTidMask), word >> 32, kTidMask, false);
}

uint32_t LockSegment(Segment* seg) {
  const uint64_t self = SelfHolderWord();
  int64_t deadline = 0;  // set when the spinning ends
  for (int round = 0;; ++round) {
    if (A(seg->magic).load(std::memory_order_relaxed) != kMagic) return ERROR_INVALID_HANDLE;
    int64_t now = 0;
    if (round >= kSpinRounds) {
      // Bounded even against a word others keep changing under every try.
      now = NowNs();
      if (deadline == 0) {
        deadline = now + int64_t{g_lock_limit_ms.load(std::memory_order_relaxed)} * 1'000'000;
      }
      if (now >= deadline) return ERROR_TIMEOUT;
    }
    uint64_t word = LockWord(seg).load(std::memory_order_relaxed);
    const uint32_t holder = static_cast<uint32_t>(word & kTidMask);
    // A holder that has ended left the lock as it was: every update under
    // it is a few plain stores, so the state is usable as it stands.
    if (holder == 0 || (round >= kSpinRounds && word != self && !HolderLives(word))) {
      if (LockWord(seg).compare_exchange_strong(word, self, std::memory_order_acquire)) {
        return ERROR_SUCCESS;
      }
      continue;
    }
    if (round < kSpinRounds) {
      sched_yield();
      continue;
    }
    A(seg->lock_waiters).fetch_add(1, std::memory_order_seq_cst);
    if (LockWord(seg).load(std::memory_order_seq_cst) == word) {
      FutexWait(LockTidWord(seg), holder, FutexScope::kShared,
                std::min(deadline - now, kHolderPollNs));
    }
    A(seg->lock_waiters).fetch_sub(1, std::memory_order_seq_cst);
  }
}

void UnlockSegment(Segment* seg) {
  // Only the holder frees it; a word someone else wrote meanwhile stays.
  uint64_t word = SelfHolderWord();
  if (!LockWord(seg).compare_exchange_strong(word, 0, std::memory_order_seq_cst)) return;
  if (A(seg->lock_waiters).load(std::memory_order_seq_cst) != 0) {
    FutexWake(LockTidWord(seg), 1, FutexScope::kShared);
  }
}

void SetSegmentLockLimitForTesting(uint32_t ms) {
  g_lock_limit_ms.store(ms == 0 ? kSegmentLockLimitMs : ms, std::memory_order_relaxed);
}

namespace {

// This process's start time, kept without a lock: a forked child's first
// named call must never wait for a lock that another thread of its parent
// held at the fork. Filled for one fork generation, so a child reads its own;
// a failed read is not kept.
std::atomic<uint64_t> g_self_ticks{0};
std::atomic<uint64_t> g_self_ticks_generation{0};  // 1 << 32 | generation once filled

}  // namespace

uint32_t ImageTag() {
  // Lock-free, as everything a forked child may need first.
  static std::atomic<uint32_t> tag{0};
  uint32_t now = tag.load(std::memory_order_relaxed);
  if (now != 0) return now;
  uint32_t fresh = 0;
  if (getrandom(&fresh, sizeof(fresh), 0) != sizeof(fresh)) {
    fresh = static_cast<uint32_t>(NowNs()) ^ static_cast<uint32_t>(getpid());
  }
  if (fresh == 0) fresh = 1;
  return tag.compare_exchange_strong(now, fresh, std::memory_order_relaxed) ? fresh : now;
}

uint64_t SelfStartTicks() {
  const uint64_t generation = uint64_t{1} << 32 | ForkGeneration();
  if (g_self_ticks_generation.load(std::memory_order_acquire) == generation) {
    return g_self_ticks.load(std::memory_order_relaxed);
  }
  const NoCancel no_cancel;
  char state = 0;
  uint64_t value = 0;
  if (!ReadProcessStat(static_cast<uint32_t>(getpid()), &state, &value)) return 0;
  g_self_ticks.store(value, std::memory_order_relaxed);
  g_self_ticks_generation.store(generation, std::memory_order_release);
  return value;
}

uint64_t ThreadStartTicks() {
  thread_local uint64_t ticks = 0;
  thread_local int32_t for_tid = 0;
  const int32_t tid = CurrentThreadId();
  if (for_tid != tid) {  // first call, a forked child, or a failed read before
    const NoCancel no_cancel;
    char state = 0;
    uint64_t value = 0;
    if (!ReadProcessStat(static_cast<uint32_t>(tid), &state, &value)) return 0;
    ticks = value;
    for_tid = tid;
  }
  return ticks;
}

bool ProcessAlive(int32_t pid, uint64_t start_ticks) {
  if (pid <= 0) return false;
  const NoCancel no_cancel;
  return ProcessRuns(pid, start_ticks, ~uint64_t{0}, false);
}

namespace {

// The number of this process's last mapping that made an opener entry. A
// forked child counts on from its parent's: its entries carry its own pid.
std::atomic<uint64_t> g_last_mapping{0};

}  // namespace

uint64_t AddOpener(Segment* seg) {
  // A full table is pruned once (an open has just pruned it; BuildNamed's
  // is new), and then holds kEntriesKept entries per live process at most.
  const int32_t pid = getpid();
  const uint64_t ticks = SelfStartTicks();
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kMaxOpeners; ++i) {
      Opener& o = seg->openers[i];
      if (Get(o.pid) == 0) {
        const uint64_t mapping = g_last_mapping.fetch_add(1, std::memory_order_relaxed) + 1;
        Put(o.mapping, mapping);
        Put(o.start_ticks, ticks);
        Put(o.pid, pid);
        if (i >= Get(seg->opener_high)) Put(seg->opener_high, i + 1);
        return mapping;
      }
    }
    if (pass == 0) PruneOpeners(seg);
  }
  return 0;
}

void RemoveOpener(Segment* seg, uint64_t mapping) {
  // Only the entry this mapping made: one of another mapping of this
  // process goes with that mapping, and one of an ended process that had
  // the same pid is pruned as dead.
  const int32_t pid = getpid();
  const uint64_t ticks = SelfStartTicks();
  const uint32_t end = std::min(Get(seg->opener_high), kMaxOpeners);
  for (uint32_t i = 0; i < end; ++i) {
    Opener& o = seg->openers[i];
    if (Get(o.pid) == pid && Get(o.start_ticks) == ticks && Get(o.mapping) == mapping) {
      Put(o.pid, 0);
      Put(o.start_ticks, 0);
      Put(o.mapping, 0);
      return;
    }
  }
}

uint32_t PruneOpeners(Segment* seg) {
  const int32_t self = getpid();
  const uint64_t self_ticks = SelfStartTicks();
  // The table as read once (others may write it meanwhile), and each process
  // in it, looked at once however many entries name it, with the mappings
  // whose entries it keeps.
  struct Entry {
    uint32_t slot;
    Opener opener;
  };
  struct Process {
    int32_t pid;
    uint64_t start_ticks;
    bool lives;
    std::vector<uint64_t> kept;
  };
  std::vector<Entry> entries;
  std::vector<Process> processes;
  const auto process_of = [&](const Opener& o) {
    return std::find_if(processes.begin(), processes.end(), [&](const Process& p) {
      return p.pid == o.pid && p.start_ticks == o.start_ticks;
    });
  };
  const uint32_t end = std::min(A(seg->opener_high).load(std::memory_order_relaxed), kMaxOpeners);
  for (uint32_t i = 0; i < end; ++i) {
    Opener& o = seg->openers[i];
    const Opener entry{Get(o.pid), 0, Get(o.start_ticks), Get(o.mapping)};
    if (entry.pid == 0) continue;
    entries.push_back(Entry{i, entry});
    auto it = process_of(entry);
    if (it == processes.end()) {
      const bool lives =
          (entry.pid == self && entry.start_ticks == self_ticks) || OpenerLives(entry);
      it = processes.insert(processes.end(), Process{entry.pid, entry.start_ticks, lives, {}});
    }
    if (it->lives) it->kept.push_back(entry.mapping);
  }
  uint32_t live = 0;
  for (Process& p : processes) {
    if (!p.lives) continue;
    ++live;
    // Its newest mappings' entries, one each: its mapping in use is the
    // newest it has (see the header), so no bound drops that one's entry.
    std::sort(p.kept.begin(), p.kept.end(), std::greater<>());
    p.kept.erase(std::unique(p.kept.begin(), p.kept.end()), p.kept.end());
    if (p.kept.size() > kEntriesKept) p.kept.resize(kEntriesKept);
  }
  uint32_t high = 0;
  for (const Entry& e : entries) {
    auto it = process_of(e.opener);
    auto mapping = std::find(it->kept.begin(), it->kept.end(), e.opener.mapping);
    if (it->lives && mapping != it->kept.end()) {
      // A copy of this entry further on goes.
      it->kept.erase(mapping);
      high = e.slot + 1;
      continue;
    }
    Opener& o = seg->openers[e.slot];
    Put(o.pid, 0);
    Put(o.start_ticks, 0);
    Put(o.mapping, 0);
  }
  Put(seg->opener_high, high);
  return live;
}

namespace {

// This process's id without a system call each time (glibc keeps none).
int32_t SelfPid() {
  thread_local uint32_t generation = UINT32_MAX;
  thread_local int32_t pid = 0;
  if (const uint32_t now = ForkGeneration(); generation != now) {
    pid = getpid();
    generation = now;
  }
  return pid;
}

}  // namespace

namespace {

// The owner pair: the holder word and the count of takes, read and swapped
// as one 16-byte value (cmpxchg16b), so a take-over of a hold that ended is
// never a take-over of a hold begun since.
struct OwnerPair {
  uint64_t word = 0;
  uint64_t takes = 0;
};

using Pair128 = unsigned __int128;

Pair128* OwnerPairAt(Segment* seg) {
  static_assert(offsetof(Segment, owner) % 16 == 0 &&
                offsetof(Segment, owner_takes) == offsetof(Segment, owner) + 8);
  return reinterpret_cast<Pair128*>(&seg->owner);
}

// Compare and swap of the whole pair, sequentially consistent; on failure
// *expected holds what was found.
bool SwapOwner(Segment* seg, OwnerPair* expected, OwnerPair desired) {
  const Pair128 want = Pair128{expected->takes} << 64 | expected->word;
#if defined(__SANITIZE_THREAD__) && defined(__x86_64__)
  // ThreadSanitizer's own 16-byte compare and swap is a lock of this process
  // only, never one between processes: the instruction itself here, and an
  // exchange of nothing on the word that the sanitizer sees, for its order.
  uint64_t lo = expected->word;
  uint64_t hi = expected->takes;
  bool swapped;
  asm volatile("lock cmpxchg16b %1"
               : "=@ccz"(swapped), "+m"(*OwnerPairAt(seg)), "+a"(lo), "+d"(hi)
               : "b"(desired.word), "c"(desired.takes)
               : "memory");
  (void)std::atomic_ref<uint64_t>(seg->owner).fetch_add(0, std::memory_order_acq_rel);
  const Pair128 was = swapped ? want : (Pair128{hi} << 64 | lo);
#else
  const Pair128 put = Pair128{desired.takes} << 64 | desired.word;
  const Pair128 was = __sync_val_compare_and_swap(OwnerPairAt(seg), want, put);
#endif
  if (was == want) return true;
  expected->word = static_cast<uint64_t>(was);
  expected->takes = static_cast<uint64_t>(was >> 64);
  return false;
}

// The pair as it is now, read whole (a swap that changes nothing).
OwnerPair LoadOwner(Segment* seg) {
  OwnerPair found;
  (void)SwapOwner(seg, &found, found);
  return found;
}

// Rounds of a take that keeps losing its compare and swap to words others
// write: it then reports the mutex busy, and the wait looks again later.
constexpr int kTakeRounds = 64;

}  // namespace

// Which thread of this process holds a mapping's mutex is kept in the
// process's own memory (the mapping's `holder` and `holds`): it alone
// decides take, recursion and release here. The shared owner pair only tells
// other processes, and a pair another process wrote there can make a take
// wait or fail, never give a thread of this process a hold it did not take.
//
// The owner pair is changed with a full fence: a waiter counts itself in
// `waiters` before it looks, and a releaser looks at `waiters` after its
// change (Bump), so one of them sees the other.
namespace {

// The owner word as a taker of this process judges it: free, its own left
// by an image this thread no longer runs (an exec) or written by another,
// abandoned, or held by a live thread. A verdict of abandoned holds only for
// the pair it was made on: the caller swaps that very pair.
// Whether a patient taker should look into the holder of this pair: only
// once it has met the same pair for kJudgeAfterNs.
bool HeldLongEnough(KernelObjectImpl* impl, const OwnerPair& pair) {
  const int64_t now = NowNs(CLOCK_MONOTONIC);
  if (impl->seen_word.load(std::memory_order_relaxed) != pair.word ||
      impl->seen_takes.load(std::memory_order_relaxed) != pair.takes) {
    impl->seen_word.store(pair.word, std::memory_order_relaxed);
    impl->seen_takes.store(pair.takes, std::memory_order_relaxed);
    impl->seen_since.store(now, std::memory_order_relaxed);
    return false;
  }
  return now - impl->seen_since.load(std::memory_order_relaxed) >= kJudgeAfterNs;
}

MutexLook JudgeOwnerWord(const OwnerPair& pair, uint64_t self, KernelObjectImpl* impl,
                         bool patient) {
  const uint64_t word = pair.word;
  if ((word & kTidMask) == 0) return MutexLook::kFree;
  if (word == self) return MutexLook::kAbandoned;
  if (patient && !HeldLongEnough(impl, pair)) return MutexLook::kBusy;
  // A holder whose process runs another program since (an exec keeps its
  // ids and start time) no longer maps the object: it is gone. A live
  // holder in its own image always maps it (a held mutex's mapping is kept
  // past its last handle).
  return HolderLives(word) && HolderMapsObject(static_cast<int32_t>(word & kTidMask), impl)
             ? MutexLook::kBusy
             : MutexLook::kAbandoned;
}

// Ends this thread's claim on the record without a hold. Threads of this
// process that met the claim and sleep on it are woken through the
// mapping's private word; nobody else, and never the caller, is.
void DropClaim(KernelObjectImpl* impl) {
  impl->holder.store(0, std::memory_order_seq_cst);
  if (impl->claim_sleepers.load(std::memory_order_seq_cst) != 0) {
    impl->claim_seq.fetch_add(1, std::memory_order_seq_cst);
    FutexWake(FutexWordOf(&impl->claim_seq), INT32_MAX, FutexScope::kPrivate);
  }
}

}  // namespace

MutexLook LookAtMutex(KernelObjectImpl* impl, bool patient) {
  const uint64_t self = SelfHolderWord();
  const uint64_t here = impl->holder.load(std::memory_order_seq_cst);
  if (here == self) {
    // A count at its limit takes no more (4 billion takes by one thread).
    return impl->holds == UINT32_MAX ? MutexLook::kBusy : MutexLook::kOwn;
  }
  if (here != 0 && HolderLives(here)) return MutexLook::kBusyHere;
  // A record of a thread of ours that ended decides nothing by itself: the
  // pair tells whether its hold is still there to be found abandoned.
  return JudgeOwnerWord(LoadOwner(impl->seg), self, impl, patient);
}

MutexLook TakeMutex(KernelObjectImpl* impl, uint64_t* previous, bool patient) {
  const uint64_t self = SelfHolderWord();
  uint64_t here = impl->holder.load(std::memory_order_relaxed);
  if (here == self) {
    // Only the holding thread changes its count.
    if (impl->holds == UINT32_MAX) return MutexLook::kBusy;
    ++impl->holds;
    if (previous != nullptr) *previous = self;
    return MutexLook::kOwn;
  }
  // This process's claim first: from here on no other thread of it can take
  // the mutex, whatever the owner pair says.
  for (int round = 0;; ++round) {
    if (here != 0 && (round >= kTakeRounds || HolderLives(here))) return MutexLook::kBusyHere;
    if (impl->holder.compare_exchange_strong(here, self, std::memory_order_seq_cst)) break;
  }
  // A thread of ours that ended holding it left its hold in the pair, where
  // it is found abandoned; a record whose hold was taken over since is stale.
  Segment* seg = impl->seg;
  OwnerPair found{0, impl->takes_seen.load(std::memory_order_relaxed)};
  for (int round = 0; round < kTakeRounds; ++round) {
    const MutexLook shared = JudgeOwnerWord(found, self, impl, patient);
    if (shared == MutexLook::kBusy) break;
    const OwnerPair judged = found;
    if (SwapOwner(seg, &found, OwnerPair{self, judged.takes + 1})) {
      impl->holds = 1;
      impl->hold_takes = judged.takes + 1;
      impl->takes_seen.store(judged.takes + 1, std::memory_order_relaxed);
      if (previous != nullptr) *previous = judged.word;
      return shared;
    }
    // Changed meanwhile: what is there now is judged afresh.
  }
  impl->takes_seen.store(found.takes, std::memory_order_relaxed);
  DropClaim(impl);
  return MutexLook::kBusy;
}

bool GiveBackMutex(KernelObjectImpl* impl, bool* freed) {
  *freed = false;
  const uint64_t self = SelfHolderWord();
  if (impl->holder.load(std::memory_order_relaxed) != self) return false;
  if (impl->holds > 1) {
    --impl->holds;
    return true;
  }
  impl->holds = 0;
  impl->holder.store(0, std::memory_order_release);
  // Only the word changes: the count stays, so the word alone is swapped
  // (no take changes the count without changing the word, and every swap of
  // the pair is a locked operation on the same bytes). A word someone else
  // wrote meanwhile stays. The compare and swap is the full fence before the
  // caller's look at the sleepers.
  uint64_t mine = self;
  (void)std::atomic_ref<uint64_t>(impl->seg->owner)
      .compare_exchange_strong(mine, 0, std::memory_order_seq_cst);
  *freed = true;
  return true;
}

bool UndoTakeMutex(KernelObjectImpl* impl, MutexLook look, uint64_t previous) {
  if (look == MutexLook::kOwn) {
    bool freed = false;
    (void)GiveBackMutex(impl, &freed);
    return freed;
  }
  const uint64_t self = SelfHolderWord();
  const uint64_t takes = impl->hold_takes;
  impl->holds = 0;
  impl->holder.store(0, std::memory_order_release);
  // The dead owner's word goes back, so the next taker is told of it.
  OwnerPair mine{self, takes};
  (void)SwapOwner(impl->seg, &mine, OwnerPair{look == MutexLook::kAbandoned ? previous : 0, takes});
  return true;
}

void ForgetHoldersHere(KernelObjectImpl* impl) {
  impl->holder.store(0, std::memory_order_relaxed);
  impl->claim_sleepers.store(0, std::memory_order_relaxed);
  impl->holds = 0;
  impl->hold_takes = 0;
}

bool MutexHeldHere(KernelObjectImpl* impl) {
  const int32_t pid = SelfPid();
  const auto tid = static_cast<int32_t>(impl->holder.load(std::memory_order_relaxed) & kTidMask);
  return tid > 0 && syscall(SYS_tgkill, pid, tid, 0) == 0;
}

void ForgetLockHolder(Segment* seg) {
  if (Get(seg->maximum) != 1) return;
  Put(seg->lock_pid, 0);
  Put(seg->lock_image, 0u);
  Put(seg->lock_start_ticks, 0);
}

int32_t SemaphoreCount(Segment* seg) {
  const int32_t maximum = Get(seg->maximum);
  const int32_t count = Get(seg->count);
  return maximum > 0 && count >= 0 && count <= maximum ? count : -1;
}

namespace {

// A file of /proc, whole; false with errno set when it cannot be read.
bool ReadProcFile(const char* path, std::string* out) {
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  char buf[8192];
  out->clear();
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

namespace {

enum class Maps { kNo, kYes, kUnknown };

// Whether process `pid` (or the process of thread `pid`) maps the file
// `dev`/`ino`, from /proc/<pid>/maps: "start-end perms offset major:minor
// inode path".
Maps ProcessMapsFile(uint64_t pid, uint64_t dev, uint64_t ino) {
  char want[64];
  snprintf(want, sizeof(want), " %02x:%02x %llu ", major(static_cast<dev_t>(dev)),
           minor(static_cast<dev_t>(dev)), static_cast<unsigned long long>(ino));
  char path[48];
  snprintf(path, sizeof(path), "/proc/%llu/maps", static_cast<unsigned long long>(pid));
  std::string maps;
  if (!ReadProcFile(path, &maps)) {
    // Gone meanwhile maps nothing; a process this one may not look into may,
    // and so may one /proc hides (hidepid) that still runs.
    if (errno != ENOENT && errno != ESRCH) return Maps::kUnknown;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM ? Maps::kUnknown : Maps::kNo;
  }
  const size_t want_len = strlen(want);
  for (size_t at = 0; at < maps.size();) {
    size_t eol = maps.find('\n', at);
    if (eol == std::string::npos) eol = maps.size();
    // Past the address, the permissions and the offset.
    size_t field = at;
    for (int i = 0; i < 3 && field < eol; ++i) field = maps.find(' ', field + 1);
    if (field < eol && maps.compare(field, want_len, want) == 0) return Maps::kYes;
    at = eol + 1;
  }
  return Maps::kNo;
}

}  // namespace

bool NoProcessMaps(uint64_t dev, uint64_t ino) {
  const NoCancel no_cancel;
  // A /proc that hides processes from this caller (hidepid) cannot say that
  // none maps the file: process 1 always runs.
  if (struct stat one; stat("/proc/1", &one) != 0) return false;
  ScopedDir proc(opendir("/proc"));
  if (!proc.valid()) return false;
  while (const dirent* entry = readdir(static_cast<DIR*>(proc.get()))) {
    char* end = nullptr;
    const unsigned long long pid = strtoull(entry->d_name, &end, 10);
    if (pid == 0 || *end != '\0') continue;
    if (ProcessMapsFile(pid, dev, ino) != Maps::kNo) return false;
  }
  return true;
}

bool HolderMapsObject(int32_t pid, const KernelObjectImpl* impl) {
  if (pid <= 0) return false;
  // Unnamed objects die with their process; a thread of this process runs
  // this image.
  if (!impl->named || pid == SelfPid() || syscall(SYS_tgkill, SelfPid(), pid, 0) == 0) return true;
  // A holder that maps the object stays judged so for a while: a waiter looks
  // often, and an exec by the holder is told within that time.
  struct Seen {
    int32_t pid;
    uint64_t dev;
    uint64_t ino;
    int64_t until;
  };
  thread_local Seen seen{0, 0, 0, 0};
  const int64_t now = NowNs();
  if (seen.pid == pid && seen.dev == impl->dev && seen.ino == impl->ino && now < seen.until) {
    return true;
  }
  const NoCancel no_cancel;
  if (ProcessMapsFile(static_cast<uint64_t>(pid), impl->dev, impl->ino) == Maps::kNo) return false;
  seen = Seen{pid, impl->dev, impl->ino, now + kHolderMapsKeptNs};
  return true;
}

bool NoLiveOpenerInFile(int fd) {
  auto seg = std::make_unique<Segment>();
  const ssize_t got = pread(fd, seg.get(), sizeof(Segment), 0);
  if (got < static_cast<ssize_t>(offsetof(Segment, kind)) || seg->magic != kMagic) return false;
  if (seg->version != kLayoutVersion) {
    // Another layout's table cannot be read: whether anyone maps the file
    // decides.
    struct stat st;
    return fstat(fd, &st) == 0 && NoProcessMaps(st.st_dev, st.st_ino);
  }
  if (got != static_cast<ssize_t>(sizeof(Segment))) return false;
  const uint32_t high = std::min(seg->opener_high, kMaxOpeners);
  for (uint32_t i = 0; i < high; ++i) {
    const Opener& o = seg->openers[i];
    if (o.pid != 0 && OpenerLives(o)) return false;
  }
  return true;
}

uint32_t SegmentFileName(const char* name, std::string* stripped, std::string* file) {
  const char* n = name;
  if (StartsWithNoCase(n, "Global\\")) {
    n += 7;
  } else if (StartsWithNoCase(n, "Local\\")) {
    n += 6;
  }
  *stripped = n;
  if (stripped->empty()) return ERROR_INVALID_NAME;
  if (Utf8Chars(*stripped) > kMaxNameChars || stripped->size() >= kMaxNameBytes) {
    return ERROR_FILENAME_EXCED_RANGE;
  }
  const std::string ns(SettingValue(Setting::kObjects));
  std::string escaped = Escape(*stripped);
  std::string prefix = Escape(ns) + ".o.";
  // NAME_MAX is 255: a long name keeps its head and gains a hash of the
  // whole; the header holds the full name to tell two such names apart.
  if (prefix.size() + escaped.size() > 240) {
    if (prefix.size() > 160) return ERROR_FILENAME_EXCED_RANGE;
    char hash[24];
    snprintf(hash, sizeof(hash), "~%016llx", static_cast<unsigned long long>(Fnv1a64(*stripped)));
    size_t keep = 220 - prefix.size();
    // Do not cut through an escape.
    while (keep > 0 && (escaped[keep - 1] == '%' || (keep > 1 && escaped[keep - 2] == '%'))) --keep;
    escaped = escaped.substr(0, keep) + hash;
  }
  *file = prefix + escaped;
  return ERROR_SUCCESS;
}

}  // namespace zb::os::kobj
