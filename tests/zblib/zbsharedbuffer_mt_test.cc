// Eight processes share one guarded block while a holder of its lock is
// killed: nobody ever sees a half-written block, and exactly one of them
// takes the abandoned lock over.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/kernel_object.h"
#include "shared/zblib/zbsharedbuffer.h"
#include "support/test_env.h"

namespace {

constexpr char kName[] = "handoff";
constexpr int kSize = 4096;
constexpr int kWorkers = 8;
constexpr int kRounds = 200;

// Layout: [0] writes done, [1] takeovers seen, [2] stamp; then the payload,
// every byte the low byte of the stamp.
struct Header {
  uint32_t writes;
  uint32_t takeovers;
  uint32_t stamp;
};
constexpr int kPayload = sizeof(Header);

bool Whole(const char* block) {
  Header h;
  std::memcpy(&h, block, sizeof h);
  for (int i = kPayload; i < kSize; ++i) {
    if (static_cast<uint8_t>(block[i]) != static_cast<uint8_t>(h.stamp)) return false;
  }
  return true;
}

// Writes a new stamp in slices, yielding between them, so a reader that got
// in without the lock would see a torn block.
void Write(char* block, uint32_t stamp) {
  Header h;
  std::memcpy(&h, block, sizeof h);
  h.stamp = stamp;
  ++h.writes;
  for (int i = kPayload; i < kSize; i += 512) {
    std::memset(block + i, static_cast<uint8_t>(stamp), std::min(512, kSize - i));
    sched_yield();
  }
  std::memcpy(block, &h, sizeof h);
}

TEST(SharedBufferProcessesTest, KilledHolderLeavesNoTornBlock) {
  zbtest::TestEnv env;
  SharedProcessBufferSync block(kName, kSize, true);
  ASSERT_NE(block.GetBuffer(), nullptr) << block.GetErrStr();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    SharedProcessBufferSync mine(kName, kSize, false);
    SyncBufferAccess access(mine, true);
    if (!access.IsLock() || mine.GetBuffer() == nullptr) _exit(1);
    Write(mine.GetBuffer(), 7);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();  // holds the lock until killed
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);

  std::vector<pid_t> workers;
  for (int w = 0; w < kWorkers; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SharedProcessBufferSync mine(kName, kSize, false);
      if (mine.GetBuffer() == nullptr) _exit(1);
      for (int round = 0; round < kRounds; ++round) {
        SyncBufferAccess access(mine, true);
        if (!access.IsLock()) _exit(2);
        char* data = access.GetBuffer();
        if (!Whole(data)) _exit(3);
        if (access.GetLastErrNo() == zb::os::kWaitAbandoned0) {
          Header h;
          std::memcpy(&h, data, sizeof h);
          ++h.takeovers;
          std::memcpy(data, &h, sizeof h);
        }
        Write(data, static_cast<uint32_t>(w * 1000 + round));
      }
      _exit(0);
    }
    workers.push_back(pid);
  }
  // The workers queue on the lock the holder keeps; now it dies holding it.
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);

  for (pid_t pid : workers) {
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  SyncBufferAccess access(block, true);
  ASSERT_TRUE(access.IsLock());
  EXPECT_TRUE(Whole(access.GetBuffer()));
  Header h;
  std::memcpy(&h, access.GetBuffer(), sizeof h);
  EXPECT_EQ(h.writes, 1u + kWorkers * kRounds);
  EXPECT_EQ(h.takeovers, 1u);
}

}  // namespace
