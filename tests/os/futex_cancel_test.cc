// A terminate may land at any instruction of a cancellable futex sleep: in
// the system call or just before or after it. Wherever it lands, the thread
// unwinds through its caller's clean-up and ends; the process goes on. A
// landing the unwind tables did not cover would stop the process, so each
// round runs in a child.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/os/futex.h"
#include "support/sanitizers.h"

namespace {

std::atomic<int> g_cleaned{0};

struct CleanUp {
  ~CleanUp() { g_cleaned.fetch_add(1, std::memory_order_relaxed); }
};

enum class Sleep { kOne, kAny };

void* SleepForEver(void* arg) {
  const Sleep sleep = *static_cast<Sleep*>(arg);
  uint32_t word = 1;
  uint32_t other = 1;
  uint32_t* words[] = {&word, &other};
  const uint32_t expected[] = {0, 0};  // never the words' value: each call returns at once
  for (;;) {
    const CleanUp clean_up;
    if (sleep == Sleep::kOne) {
      zb::os::FutexWaitCancellable(&word, 0, zb::os::FutexScope::kPrivate, 1'000'000);
    } else {
      zb::os::FutexWaitAny(words, expected, 2, zb::os::FutexScope::kPrivate, zb::os::kFutexNever);
    }
  }
  return nullptr;
}

// Status of a child that cancels `rounds` threads, each at a random moment
// of its calls: 0 when every one ended through its clean-up.
int CancelRounds(Sleep sleep, int rounds) {
  const pid_t pid = fork();
  if (pid == 0) {
    for (int round = 0; round < rounds; ++round) {
      g_cleaned = 0;
      pthread_t thread;
      if (pthread_create(&thread, nullptr, &SleepForEver, &sleep) != 0) _exit(2);
      std::this_thread::sleep_for(std::chrono::microseconds(50 + round % 200));
      pthread_cancel(thread);
      void* result = nullptr;
      if (pthread_join(thread, &result) != 0 || result != PTHREAD_CANCELED) _exit(3);
      if (g_cleaned.load() == 0) _exit(4);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return status;
}

TEST(FutexCancel, ACancelAnywhereInASleepEndsTheThreadThroughItsCleanUp) {
  if (zbtest::kSanitized) {
    GTEST_SKIP() << "the sanitizers cannot follow a cancellation's unwind";
  }
  for (const Sleep sleep : {Sleep::kOne, Sleep::kAny}) {
    SCOPED_TRACE(sleep == Sleep::kOne ? "one word" : "any of two words");
    const int status = CancelRounds(sleep, 2000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
  }
}

}  // namespace
