#include "platform/os/kernel_object_segment.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/os/clock_internal.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/kernel_object_impl.h"
#include "platform/os/process_identity.h"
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

bool ProcessRuns(int32_t pid, uint64_t start_ticks) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  char state = 0;
  uint64_t ticks = 0;
  if (!ReadProcessStat(static_cast<uint32_t>(pid), &state, &ticks)) {
    // No /proc: trust kill().
    return true;
  }
  if (state == 'Z' || state == 'X') return false;
  return start_ticks == 0 || ticks == start_ticks;
}

}  // namespace

size_t HeaderSize() {
  static const size_t size = [] {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (sizeof(Segment) + page - 1) / page * page;
  }();
  return size;
}

uint32_t LockSegment(Segment* seg) {
  const uint32_t self = static_cast<uint32_t>(CurrentThreadId());
  int64_t deadline = 0;  // set when the first sleep comes
  for (int round = 0;; ++round) {
    if (A(seg->magic).load(std::memory_order_relaxed) != kMagic) return ERROR_INVALID_HANDLE;
    uint64_t word = LockWord(seg).load(std::memory_order_relaxed);
    const uint32_t holder = static_cast<uint32_t>(word & kTidMask);
    const uint64_t next = ((word >> 32) + 1) << 32 | self;
    // A holder that has ended left the lock as it was: every update under
    // it is a few plain stores, so the state is usable as it stands.
    if (holder == 0 || (round >= kSpinRounds && holder != self &&
                        !ProcessAlive(static_cast<int32_t>(holder), 0))) {
      if (LockWord(seg).compare_exchange_strong(word, next, std::memory_order_acquire)) {
        return ERROR_SUCCESS;
      }
      continue;
    }
    if (round < kSpinRounds) {
      sched_yield();
      continue;
    }
    const int64_t now = NowNs();
    if (deadline == 0) {
      deadline = now + int64_t{g_lock_limit_ms.load(std::memory_order_relaxed)} * 1'000'000;
    }
    if (now >= deadline) return ERROR_TIMEOUT;
    A(seg->lock_waiters).fetch_add(1, std::memory_order_seq_cst);
    if (LockWord(seg).load(std::memory_order_seq_cst) == word) {
      FutexWait(LockTidWord(seg), holder, FutexScope::kShared,
                std::min(deadline - now, kHolderPollNs));
    }
    A(seg->lock_waiters).fetch_sub(1, std::memory_order_seq_cst);
  }
}

void UnlockSegment(Segment* seg) {
  uint64_t word = LockWord(seg).load(std::memory_order_relaxed);
  // Only the holder frees it; a word someone else wrote meanwhile stays.
  if ((word & kTidMask) != static_cast<uint32_t>(CurrentThreadId())) return;
  if (!LockWord(seg).compare_exchange_strong(word, word & ~kTidMask, std::memory_order_seq_cst)) {
    return;
  }
  if (A(seg->lock_waiters).load(std::memory_order_seq_cst) != 0) {
    FutexWake(LockTidWord(seg), 1, FutexScope::kShared);
  }
}

void SetSegmentLockLimitForTesting(uint32_t ms) {
  g_lock_limit_ms.store(ms == 0 ? kSegmentLockLimitMs : ms, std::memory_order_relaxed);
}

uint64_t SelfStartTicks() {
  static uint64_t ticks = 0;
  static int32_t for_pid = 0;
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  int32_t pid = getpid();
  if (for_pid != pid) {  // first call, or a forked child
    char state = 0;
    uint64_t value = 0;
    ticks = ReadProcessStat(static_cast<uint32_t>(pid), &state, &value) ? value : 0;
    for_pid = pid;
  }
  return ticks;
}

uint64_t ThreadStartTicks() {
  thread_local uint64_t ticks = 0;
  thread_local int32_t for_tid = 0;
  const int32_t tid = CurrentThreadId();
  if (for_tid != tid) {  // first call, or a forked child
    const NoCancel no_cancel;
    char state = 0;
    uint64_t value = 0;
    ticks = ReadProcessStat(static_cast<uint32_t>(tid), &state, &value) ? value : 0;
    for_tid = tid;
  }
  return ticks;
}

bool ProcessAlive(int32_t pid, uint64_t start_ticks) {
  if (pid <= 0) return false;
  const NoCancel no_cancel;
  return ProcessRuns(pid, start_ticks);
}

bool AddOpener(Segment* seg) {
  const int32_t pid = getpid();
  const uint64_t ticks = SelfStartTicks();
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kMaxOpeners; ++i) {
      if (seg->openers[i].pid == 0) {
        seg->openers[i].pid = pid;
        seg->openers[i].start_ticks = ticks;
        if (i >= seg->opener_high) seg->opener_high = i + 1;
        return true;
      }
    }
    PruneOpeners(seg);
  }
  return false;
}

void RemoveOpener(Segment* seg, int32_t pid) {
  for (uint32_t i = 0; i < seg->opener_high && i < kMaxOpeners; ++i) {
    if (seg->openers[i].pid == pid) {
      seg->openers[i].pid = 0;
      seg->openers[i].start_ticks = 0;
      return;
    }
  }
}

uint32_t PruneOpeners(Segment* seg) {
  uint32_t live = 0;
  uint32_t high = 0;
  const int32_t self = getpid();
  for (uint32_t i = 0; i < seg->opener_high && i < kMaxOpeners; ++i) {
    Opener& o = seg->openers[i];
    if (o.pid == 0) continue;
    if (o.pid == self || ProcessAlive(o.pid, o.start_ticks)) {
      ++live;
      high = i + 1;
    } else {
      o.pid = 0;
      o.start_ticks = 0;
    }
  }
  seg->opener_high = high;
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

MutexLook LookAtMutex(const Segment* seg) {
  if (seg->owner_tid == 0) return MutexLook::kFree;
  // Thread ids are unique on the machine while their threads run.
  if (seg->owner_tid == CurrentThreadId()) {
    // A count at its limit takes no more (4 billion takes by one thread).
    return seg->owner_count == UINT32_MAX ? MutexLook::kBusy : MutexLook::kOwn;
  }
  return ProcessAlive(seg->owner_tid, seg->owner_start_ticks) ? MutexLook::kBusy
                                                              : MutexLook::kAbandoned;
}

void TakeMutex(Segment* seg) {
  if (seg->owner_tid == CurrentThreadId()) {
    ++seg->owner_count;
    return;
  }
  A(seg->owner_pid).store(SelfPid(), std::memory_order_relaxed);
  seg->owner_start_ticks = ThreadStartTicks();
  seg->owner_count = 1;
  A(seg->owner_tid).store(CurrentThreadId(), std::memory_order_relaxed);
}

bool GiveBackMutex(Segment* seg) {
  if (seg->owner_tid != CurrentThreadId()) return false;
  if (seg->owner_count > 1) {
    --seg->owner_count;
    return true;
  }
  A(seg->owner_tid).store(0, std::memory_order_relaxed);
  A(seg->owner_pid).store(0, std::memory_order_relaxed);
  seg->owner_start_ticks = 0;
  seg->owner_count = 0;
  return true;
}

bool MutexHeldHere(Segment* seg) {
  const int32_t pid = SelfPid();
  const int32_t tid = A(seg->owner_tid).load(std::memory_order_relaxed);
  return tid != 0 && A(seg->owner_pid).load(std::memory_order_relaxed) == pid &&
         syscall(SYS_tgkill, pid, tid, 0) == 0;
}

void ForgetLockHolder(Segment* seg) {
  if (seg->maximum != 1) return;
  seg->lock_pid = 0;
  seg->lock_start_ticks = 0;
}

bool NoLiveOpenerInFile(int fd) {
  auto seg = std::make_unique<Segment>();
  const ssize_t got = pread(fd, seg.get(), sizeof(Segment), 0);
  if (got != static_cast<ssize_t>(sizeof(Segment)) || seg->magic != kMagic ||
      seg->version != kLayoutVersion) {
    return false;
  }
  const uint32_t high = std::min(seg->opener_high, kMaxOpeners);
  for (uint32_t i = 0; i < high; ++i) {
    const Opener& o = seg->openers[i];
    if (o.pid != 0 && ProcessAlive(o.pid, o.start_ticks)) return false;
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
