// The ring through which every job reaches the pool's queues. Any number of
// threads push without a lock; whoever holds the work-list lock pops and
// queues the jobs, in the order of their places. A job's place is claimed
// once and fixes both its number and its turn, so numbers follow the order
// of queuing and one thread's jobs are queued in the order it handed them
// in. Bounded: a caller that finds it full makes room under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "shared/zblib/zbthreadpool.h"

class ZbThreadPoolHandIn {
 public:
  static constexpr uint64_t kSize = 1024;  // a power of two

  ZbThreadPoolHandIn() : cells_(new Cell[kSize]) {
    for (uint64_t i = 0; i < kSize; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  // Job numbers run from 1 to 0xFFFFFFFF and start again at 1: a job is
  // never numbered 0, which callers read as "refused".
  static uint32_t NumberAt(uint64_t pos) { return static_cast<uint32_t>(pos % 0xFFFFFFFFu) + 1; }

  // Claims the next place (`*claimed`), numbers the job after it and writes it.
  // False when the ring is full. `between` runs after the claim and before
  // the write (a test stands in for a preempted submitter there).
  template <typename Between = void (*)()>
  bool push(
      const TP_WorkInfo& job, uint64_t* claimed, Between between = [] {}) {
    uint64_t pos = tail_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & (kSize - 1)];
      const uint64_t seq = cell->seq.load(std::memory_order_acquire);
      const int64_t lead = static_cast<int64_t>(seq - pos);
      if (lead == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed)) {
          break;
        }
      } else if (lead < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    between();
    cell->job = job;
    cell->job.jobNumber = NumberAt(pos);
    // Sequentially consistent, as the pool's reads of its awake workers
    // after a hand-in, and the workers' reads here after they stop looking.
    cell->seq.store(pos + 1, std::memory_order_seq_cst);
    *claimed = pos;
    return true;
  }

  // One consumer at a time (under the work-list lock). False when the ring
  // is empty or its oldest job is still being written.
  bool pop(TP_WorkInfo* job) {
    const uint64_t pos = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos & (kSize - 1)];
    if (cell.seq.load(std::memory_order_seq_cst) != pos + 1) return false;
    *job = cell.job;
    cell.seq.store(pos + kSize, std::memory_order_release);
    head_.store(pos + 1, std::memory_order_release);
    return true;
  }

  // The place of the oldest job not yet popped; of the next job to be
  // claimed.
  uint64_t head() const { return head_.load(std::memory_order_relaxed); }
  uint64_t tail() const { return tail_.load(std::memory_order_seq_cst); }
  // The number of the last job that claimed a place; 0 before the first.
  uint32_t lastNumber() const {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    return tail == 0 ? 0 : NumberAt(tail - 1);
  }
  // Moves an empty ring on to place `pos`, so that the next job is numbered
  // NumberAt(pos). Only while nobody pushes or pops.
  void restartAt(uint64_t pos) {
    for (uint64_t i = 0; i < kSize; ++i) {
      cells_[(pos + i) & (kSize - 1)].seq.store(pos + i, std::memory_order_relaxed);
    }
    head_.store(pos, std::memory_order_relaxed);
    tail_.store(pos, std::memory_order_seq_cst);
  }

  // Jobs pushed (or being pushed) and not yet popped. Sequentially
  // consistent with the push, for the pool's hand-over between threads.
  uint32_t size() const {
    const uint64_t head = head_.load(std::memory_order_seq_cst);
    return static_cast<uint32_t>(tail_.load(std::memory_order_seq_cst) - head);
  }
  bool empty() const { return size() == 0; }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> seq;
    TP_WorkInfo job;
  };
  // Read at every push and pop: apart from the ends, which each side writes.
  alignas(64) std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
};
