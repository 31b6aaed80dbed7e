// The os core: the fork service's view of a forked child, futex waits with
// time-outs and wakes, and the owners' single close.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/scoped_handle.h"

namespace {

using namespace zb::os;

// Written by the fork callbacks; read in the child (and in the parent).
std::string g_calls;
void PrepareA() { g_calls += "pa "; }
void PrepareB() { g_calls += "pb "; }
void ParentA() { g_calls += "Pa "; }
void ParentB() { g_calls += "Pb "; }
void ChildA() { g_calls += "ca "; }
void ChildB() { g_calls += "cb "; }

// A child reports by its exit status: 0 when everything it checked held.
TEST(ForkServiceTest, ChildSeesNewGenerationOwnThreadIdAndCallbacksInOrder) {
  ASSERT_TRUE(AddForkHandlers(PrepareA, ParentA, ChildA));
  ASSERT_TRUE(AddForkHandlers(PrepareB, ParentB, ChildB));
  const uint32_t generation = ForkGeneration();
  const int32_t parent_tid = CurrentThreadId();
  ASSERT_EQ(parent_tid, static_cast<int32_t>(gettid()));
  g_calls.clear();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    if (ForkGeneration() != generation + 1) status |= 1;
    // The cached id must not be the parent's thread's.
    if (CurrentThreadId() != static_cast<int32_t>(gettid())) status |= 2;
    if (CurrentThreadId() == parent_tid) status |= 4;
    // Prepare in reverse order of registration, then the child's in order.
    if (g_calls != "pb pa ca cb ") status |= 8;
    _exit(status);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(g_calls, "pb pa Pa Pb ");
  EXPECT_EQ(ForkGeneration(), generation);
  EXPECT_EQ(CurrentThreadId(), parent_tid);
}

TEST(FutexTest, WaitTimesOutWakeEndsItAndAChangedWordReturnsAtOnce) {
  std::atomic<uint32_t> word{0};
  EXPECT_EQ(FutexWait(FutexWordOf(&word), 0, FutexScope::kPrivate, 1'000'000), ETIMEDOUT);
  EXPECT_EQ(FutexWait(FutexWordOf(&word), 1, FutexScope::kPrivate), 0);  // word is not 1

  std::thread waker([&] {
    while (word.load() == 0) {
      FutexWake(FutexWordOf(&word), INT32_MAX, FutexScope::kPrivate);
      std::this_thread::yield();
    }
  });
  // Without limit: ends by the wake (the loop tolerates an early return).
  while (FutexWait(FutexWordOf(&word), 0, FutexScope::kPrivate) == ETIMEDOUT) {
  }
  word.store(1);
  waker.join();

  // Several words: a deadline already passed returns at once.
  uint32_t a = 0, b = 0;
  uint32_t* words[2] = {&a, &b};
  const uint32_t expected[2] = {0, 0};
  FutexWaitAny(words, expected, 2, FutexScope::kPrivate, 0);
}

TEST(ScopedHandleTest, OwnerClosesOnceAndReleaseHandsOver) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int kept = -1;
  {
    ScopedFd read_end(fds[0]);
    ScopedFd write_end(fds[1]);
    ScopedFd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    kept = write_end.release();
  }
  EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);  // closed by `moved`
  EXPECT_NE(fcntl(kept, F_GETFD), -1);    // released: still open
  close(kept);
}

TEST(ErrnoTest, ErrnoMapsAndAWindowsNumberStaysAsItIs) {
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2; EACCES (13) is ERROR_INVALID_DATA.
  EXPECT_EQ(Win32FromErrno(Errno(EACCES)), ERROR_ACCESS_DENIED);
  SetLastError(13);
  EXPECT_EQ(GetLastError(), 13u);
  static_assert(!std::is_convertible_v<int, Errno>);
  static_assert(!std::is_convertible_v<uint32_t, Errno>);
}

}  // namespace
