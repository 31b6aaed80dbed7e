// The ring through which doWork hands jobs to a busy pool without taking the
// work-list lock: any number of threads push, whoever holds the work-list
// lock pops and queues the jobs, oldest first. Bounded, so that a pool whose
// workers fall behind makes its callers queue under the lock as before.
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

  // False when the ring is full.
  bool push(const TP_WorkInfo& job) {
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
    cell->job = job;
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // One consumer at a time (under the work-list lock). False when the ring
  // is empty or its oldest job is still being written.
  bool pop(TP_WorkInfo* job) {
    const uint64_t pos = head_.load(std::memory_order_relaxed);
    Cell& cell = cells_[pos & (kSize - 1)];
    if (cell.seq.load(std::memory_order_acquire) != pos + 1) return false;
    *job = cell.job;
    cell.seq.store(pos + kSize, std::memory_order_release);
    head_.store(pos + 1, std::memory_order_release);
    return true;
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
  alignas(64) std::atomic<uint64_t> tail_{0};
  alignas(64) std::atomic<uint64_t> head_{0};
  std::unique_ptr<Cell[]> cells_;
};
