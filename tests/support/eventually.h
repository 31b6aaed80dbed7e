// Waiting for another thread or process without a timing assertion: the
// limit is wide, as the machine may be busy with other work.
#pragma once

#include <chrono>
#include <thread>

namespace zbtest {

// Polls `done` until it holds (true) or `limit` passes (false).
template <typename F>
bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zbtest
