// Checks reader/writer exclusion from inside a lock under test: call Write()
// while holding the lock for writing and Read() while holding it for
// reading, from many threads; broken() is true once a writer met anyone else
// inside, or a reader met a writer (or more readers than allowed).
#pragma once

#include <atomic>
#include <climits>

namespace zbtest {

class ExclusionProbe {
 public:
  // `inside` runs while this writer is counted in.
  template <class Inside>
  void Write(Inside&& inside) {
    if (++writers_ != 1 || readers_.load() != 0) broken_ = true;
    inside();
    --writers_;
  }
  void Write() {
    Write([] {});
  }
  void Read(int maxReaders = INT_MAX) {
    if (++readers_ > maxReaders || writers_.load() != 0) broken_ = true;
    --readers_;
  }
  bool broken() const { return broken_.load(); }

 private:
  std::atomic<int> readers_{0};
  std::atomic<int> writers_{0};
  std::atomic<bool> broken_{false};
};

}  // namespace zbtest
