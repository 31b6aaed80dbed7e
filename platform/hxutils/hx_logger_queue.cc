// The logger's shared write queue: group commit between the threads of a
// process.
//
// Group commit: a caller that finds nobody writing and nothing waiting writes
// its own line at once. Otherwise it pushes the line onto a lock-free list and
// tries to become the leader; the leader takes the whole list, writes it with
// one writev and marks each line done. A caller that is not the leader spins
// briefly, then sleeps on the logger's epoch word, which the leader bumps after
// every batch and wakes only when somebody sleeps. A leader that steps down
// looks at the list once more, so no line is left without a writer. (Measured
// against a file mutex that every caller takes: its futex hand-offs cost more
// than the writes on 8 threads and kept batches at one line.)
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/hxutils/hx_logger_state.h"
#include "platform/os/file.h"
#include "platform/os/futex.h"

namespace {

// Pieces of one batch; more waiting writers wait for the next batch.
constexpr size_t kMaxBatch = 512;
// Batches one leader writes before it hands the lead on and returns.
constexpr int kMaxLeadRounds = 64;
// How long a waiting caller spins before it sleeps, and after how long of it
// it yields the CPU between looks.
constexpr int64_t kSpinNs = 50000;
constexpr int64_t kYieldAfterNs = 5000;

// Nanoseconds on a steady clock, cheap enough to read while spinning.
int64_t SpinClockNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void CHxLogger::State::Commit(const char* data, size_t length) {
  // A lone caller writes its own line without queueing it.
  if (pending.load(std::memory_order_relaxed) == nullptr &&
      !leading.load(std::memory_order_relaxed) &&
      !leading.exchange(true, std::memory_order_seq_cst)) {
    {
      zb::os::MutexHold file(&fileMu);
      zb::os::IoSlice iov{const_cast<char*>(data), length};
      WriteBatch(&iov, 1);
    }
    // Lines that came meanwhile found us leading: write them too.
    if (pending.load(std::memory_order_seq_cst) != nullptr) {
      Lead();
      return;
    }
    leading.store(false, std::memory_order_seq_cst);
    if (pending.load(std::memory_order_seq_cst) != nullptr &&
        !leading.exchange(true, std::memory_order_seq_cst)) {
      Lead();
    }
    return;
  }
  LineWriter w(data, length);
  LineWriter* head = pending.load(std::memory_order_relaxed);
  do {
    w.next = head;
  } while (!pending.compare_exchange_weak(head, &w, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  // A batch takes a microsecond or two, but a sleep and its wake cost tens of
  // microseconds (more in a virtual machine): spin, then yield, for a while
  // before sleeping. Measured on 8 threads: 20 us of spinning still slept
  // often and halved the rate; 50 us rarely sleeps.
  int64_t spinStart = 0;
  for (uint32_t spins = 0;; ++spins) {
    if (w.done.load(std::memory_order_acquire)) return;
    if (!leading.load(std::memory_order_relaxed) &&
        !leading.exchange(true, std::memory_order_seq_cst)) {
      Lead();
      continue;
    }
    if ((spins & 31) != 31) {
      __builtin_ia32_pause();
      continue;
    }
    const int64_t now = SpinClockNs();
    if (spinStart == 0) spinStart = now;
    if (now - spinStart < kSpinNs) {
      // Past the first microseconds, let other runnable threads have the CPU
      // (the leader among them when there are more threads than CPUs).
      if (now - spinStart > kYieldAfterNs) std::this_thread::yield();
      continue;
    }
    // Sleep until a batch or a hand-off bumps the epoch. The leader reads
    // `sleepers` after bumping the epoch, so either it wakes us or we see
    // the new epoch (or our line done, or nobody leading) here.
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t e = epoch.load(std::memory_order_seq_cst);
    if (!w.done.load(std::memory_order_acquire) && leading.load(std::memory_order_seq_cst)) {
      zb::os::FutexWait(zb::os::FutexWordOf(&epoch), e, zb::os::FutexScope::kPrivate);
    }
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    spinStart = 0;
  }
}

// Tells every sleeping caller that lines were written or the lead is free.
void CHxLogger::State::Announce() {
  epoch.fetch_add(1, std::memory_order_seq_cst);
  if (sleepers.load(std::memory_order_seq_cst) != 0) {
    zb::os::FutexWake(zb::os::FutexWordOf(&epoch), INT32_MAX, zb::os::FutexScope::kPrivate);
  }
}

// Writes pending lines until none is left, or for a bounded number of
// batches, after which the lead goes to a waiting caller; the caller has set
// `leading`.
void CHxLogger::State::Lead() {
  LineWriter* batch[kMaxBatch];
  zb::os::IoSlice iov[kMaxBatch];
  for (;;) {
    int rounds = 0;
    {
      zb::os::MutexHold file(&fileMu);
      while (rounds < kMaxLeadRounds) {
        LineWriter* list = pending.exchange(nullptr, std::memory_order_acquire);
        if (!list) break;
        // The list is newest first; write in the order the lines came.
        LineWriter* ordered = nullptr;
        while (list) {
          LineWriter* next = list->next;
          list->next = ordered;
          ordered = list;
          list = next;
        }
        while (ordered) {
          int count = 0;
          while (ordered && count < static_cast<int>(kMaxBatch)) {
            batch[count] = ordered;
            iov[count].data = const_cast<char*>(ordered->data);
            iov[count].size = ordered->length;
            ordered = ordered->next;
            ++count;
          }
          WriteBatch(iov, count);
          // The caller may return as soon as it sees `done`: touch nothing
          // of it afterwards.
          for (int i = 0; i < count; ++i) batch[i]->done.store(true, std::memory_order_release);
          ++rounds;
          Announce();
        }
      }
    }
    leading.store(false, std::memory_order_seq_cst);
    if (rounds >= kMaxLeadRounds) {
      // Hand the lead to a waiting caller so that ours returns.
      Announce();
      return;
    }
    // A line pushed after our last look may have found us leading.
    if (pending.load(std::memory_order_seq_cst) == nullptr ||
        leading.exchange(true, std::memory_order_seq_cst)) {
      return;
    }
  }
}
