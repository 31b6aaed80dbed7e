// Busy threads, one per processor (two at least), that keep every processor
// taken while they run: threads of the code under test are preempted all the
// time, also in the middle of what they do. They stop when the object goes.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace zbtest {

class Spinners {
 public:
  Spinners() {
    const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cpus; ++i) {
      threads_.emplace_back([this] {
        while (spin_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~Spinners() { Stop(); }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

  void Stop() {
    spin_ = false;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::atomic<bool> spin_{true};
  std::vector<std::thread> threads_;
};

}  // namespace zbtest
