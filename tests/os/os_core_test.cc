// The os core: the fork service's view of a forked child, futex waits with
// time-outs and wakes, and the owners' single close.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/os/error.h"
#include "platform/os/fork.h"
#include "platform/os/futex.h"
#include "platform/os/scoped_handle.h"
#include "platform/os/secure_memory.h"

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

// A difference anywhere, in any bit, is a difference; nothing past the size
// is looked at.
TEST(SecureMemoryTest, SameSecretSeesEveryDifferenceWithinTheSize) {
  const unsigned char kept[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* what;
    int at;  // the byte changed, or -1
    unsigned char bit;
    size_t size;
    bool same;
  } cases[] = {
      {"equal", -1, 0, 9, true},           {"first byte", 0, 0x01, 9, false},
      {"last byte", 8, 0x80, 9, false},    {"middle, high bit", 4, 0x80, 9, false},
      {"past the size", 8, 0x01, 8, true}, {"nothing", 0, 0xFF, 0, true},
  };
  for (const Case& c : cases) {
    unsigned char other[sizeof(kept)];
    std::memcpy(other, kept, sizeof(kept));
    if (c.at >= 0) other[c.at] ^= c.bit;
    EXPECT_EQ(SameSecret(kept, other, c.size), c.same) << c.what;
  }
}

// Pages of secrets are zeroed, whole, and left out of core dumps.
TEST(SecureMemoryTest, SecretPagesStayOutOfCoreDumps) {
  SecretPages pages(100);
  ASSERT_NE(pages.data(), nullptr);
  EXPECT_EQ(pages.size(), 100u);
  const auto* bytes = static_cast<const unsigned char*>(pages.data());
  for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_TRUE(SecretPages::ExcludedFromDumps(pages.data()));
  int onTheHeap = 0;
  EXPECT_FALSE(SecretPages::ExcludedFromDumps(&onTheHeap));
}

}  // namespace
