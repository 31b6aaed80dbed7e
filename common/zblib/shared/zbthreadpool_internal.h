// What the pool's files share: the steps of a wait for another thread (a
// pause, a yield, a short sleep), the lock's spin figures and the counters
// written under a lock. Private to common/zblib/shared/zbthreadpool*.cc.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zbtp {

constexpr int kLockSpinRounds = 40;
constexpr int kLockMaxBackoff = 128;
constexpr int kLockYields = 16;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waiting for a thread that holds no lock to write a place it has claimed:
// it needs a few instructions, unless it was preempted, and then it needs
// the CPU. So pause first, then yield, then sleep briefly.
class Backoff {
 public:
  void reset() {
    rounds_ = 0;
    sleepUs_ = 50;
  }
  void wait() {
    if (rounds_ < kLockSpinRounds) {
      Pause();
    } else if (rounds_ < kLockSpinRounds + kLockYields) {
      std::this_thread::yield();
    } else {
      // Longer each time, up to a millisecond: a preempted thread waits for
      // its turn on a CPU, which takes a scheduler tick or more.
      std::this_thread::sleep_for(std::chrono::microseconds(sleepUs_));
      sleepUs_ = std::min(sleepUs_ * 2, kMaxSleepUs);
      return;
    }
    ++rounds_;
  }

 private:
  static constexpr int kMaxSleepUs = 1000;
  int rounds_ = 0;
  int sleepUs_ = 50;
};

template <typename T>
void Bump(std::atomic<T>& counter, T by = 1) {
  // Written by one thread at a time (under a lock): no read-modify-write.
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace zbtp
