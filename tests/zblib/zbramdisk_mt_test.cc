// The RAM drive shared across processes and threads: one drive however many
// start at once, counts that add up, a killed user and a killed lock holder.
// Each test runs in a child that is a machine of its own (process and mount
// namespaces) with the recording driver library (tests/fixtures/zbimdisk)
// first on its library path.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/drives.h"
#include "shared/zblib/mdsync.h"
#include "shared/zblib/zbpi_client.h"
#include "shared/zblib/zbramdiskmanager.h"
#include "support/mount_namespace.h"
#include "support/ramdisk_state.h"
#include "support/test_env.h"

namespace {

using Manager = ZBRamDiskManager;

const std::string kRecording = std::string(TEST_BINARY_DIR) + "/fixtures/zbimdisk/recording";

using zbtest::RamDiskValue;

class RamDiskMtTest : public ::testing::Test {
 protected:
  // In the rerun child only.
  void Start() {
    env_ = std::make_unique<zbtest::TestEnv>();
    log_ = env_->Path("driver.log");
    env_->SetEnv("ZBTEST_ZBIMDISK_LOG", log_);
    zbtest::InstallRamDiskDriver();
  }
  std::vector<std::string> LogWords(size_t index) const {
    std::ifstream in(log_);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string word;
      for (size_t i = 0; i <= index && fields >> word; ++i) {
      }
      words.push_back(word);
    }
    return words;
  }
  // "create"/"destroy" per driver call, in the order they ran.
  std::vector<std::string> Calls() const { return LogWords(0); }

  std::unique_ptr<zbtest::TestEnv> env_;
  std::string log_;
};

// Reads one byte from each of `count` writers, or fails after a minute.
bool ReadBytes(int fd, int count) {
  for (int got = 0; got < count;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    char byte = 0;
    if (read(fd, &byte, 1) != 1) return false;
    ++got;
  }
  return true;
}

int WaitAll(const std::vector<pid_t>& pids) {
  int failures = 0;
  for (pid_t pid : pids) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failures;
  }
  return failures;
}

TEST_F(RamDiskMtTest, EightProcessesShareOneDrive) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  Start();
  constexpr int kProcesses = 8;
  int ready[2];
  int go[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(go));
  std::vector<pid_t> workers;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      std::string drive;
      int rc =
          Manager::getRamDiskManager()->acquireRamDrive(8, drive) == 0 && drive == "D:" ? 0 : 1;
      if (write(ready[1], "r", 1) != 1) rc = 2;
      char byte;
      while (read(go[0], &byte, 1) > 0) {
      }
      if (Manager::getRamDiskManager()->DropRamDrive(nullptr) != 0) rc = 3;
      _exit(rc);
    }
    workers.push_back(pid);
  }
  close(go[0]);
  ASSERT_TRUE(ReadBytes(ready[0], kProcesses));

  // Every process holds the drive: one drive, made once, each counted once.
  EXPECT_EQ(1u << ('D' - 'A'), zb::os::LogicalDrives());
  EXPECT_EQ(std::vector<std::string>{"create"}, Calls());
  EXPECT_EQ("D:", RamDiskValue("zb_DriveLetter"));
  const Manager::ClientList list =
      Manager::parseDriveClientList(RamDiskValue("zb_DriveClientList"));
  ASSERT_EQ(static_cast<size_t>(kProcesses), list.size());
  for (const auto& entry : list) {
    EXPECT_EQ(1, entry.count);
    EXPECT_NE(workers.end(), std::find(workers.begin(), workers.end(), entry.processId));
  }

  close(go[1]);  // all release at once
  EXPECT_EQ(0, WaitAll(workers));
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_EQ((std::vector<std::string>{"create", "destroy"}), Calls());
  EXPECT_EQ("-1", RamDiskValue("zb_DriveClientList"));
  EXPECT_EQ("NULL", RamDiskValue("zb_DriveLetter"));
}

// Processes of two threads each acquire and drop over and over: never two
// drives at once, every call succeeds, and the last drop leaves nothing.
TEST_F(RamDiskMtTest, ChurnKeepsCountsRight) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  Start();
  constexpr int kProcesses = 8;
  constexpr int kRounds = 12;
  std::vector<pid_t> workers;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<int> failures{0};
      auto work = [&failures] {
        for (int round = 0; round < kRounds; ++round) {
          std::string drive;
          if (Manager::getRamDiskManager()->acquireRamDrive(4, drive) != 0 ||
              zb::os::DriveMountPoint(drive[0]).empty() || !(zb::os::LogicalDrives() != 0)) {
            ++failures;
          }
          std::this_thread::yield();
          if (Manager::getRamDiskManager()->DropRamDrive(nullptr) != 0) ++failures;
        }
      };
      std::thread other(work);
      work();
      other.join();
      _exit(failures.load() == 0 ? 0 : 1);
    }
    workers.push_back(pid);
  }
  EXPECT_EQ(0, WaitAll(workers));
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(i % 2 == 0 ? "create" : "destroy", calls[i]) << "call " << i;
  }
  EXPECT_EQ(0u, calls.size() % 2);
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_EQ("-1", RamDiskValue("zb_DriveClientList"));
  EXPECT_EQ("NULL", RamDiskValue("zb_DriveLetter"));
}

// A user killed without dropping keeps the drive until the stale check sees
// that no listed process lives.
TEST_F(RamDiskMtTest, KilledUserIsRecoveredByTheStaleDrop) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  Start();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t victim = fork();
  ASSERT_GE(victim, 0);
  if (victim == 0) {
    std::string drive;
    if (Manager::getRamDiskManager()->acquireRamDrive(8, drive) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  ASSERT_TRUE(ReadBytes(ready[0], 1));
  kill(victim, SIGKILL);
  int status = 0;
  ASSERT_EQ(victim, waitpid(victim, &status, 0));

  ZBPI_ToviClient client;
  std::string drive;
  Manager* manager = Manager::getRamDiskManager();
  ASSERT_EQ(0, manager->acquireRamDrive(8, drive));
  EXPECT_EQ("D:", drive);
  bool dropped = true;
  EXPECT_EQ(0, client.DropRamDrive(&dropped));
  EXPECT_FALSE(dropped);  // the killed process is still counted
  EXPECT_EQ(std::to_string(victim) + ":1;", RamDiskValue("zb_DriveClientList"));

  EXPECT_EQ(0, client.dropRamDriveIfStale({static_cast<unsigned long>(getpid())}));
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_EQ("NULL", RamDiskValue("zb_DriveLetter"));
}

// A process killed while it holds the machine-wide lock blocks nobody.
TEST_F(RamDiskMtTest, KilledLockHolderBlocksNobody) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  Start();
  const int held = zbtest::RunInChild([] {
    MDMutex lock("Global\\ZBRamDiskManagerLock", false);
    return lock.set(zb::os::kInfinite) ? 0 : 1;  // ends holding it
  });
  ASSERT_EQ(0, held);
  std::string drive;
  EXPECT_EQ(0, Manager::getRamDiskManager()->acquireRamDrive(8, drive));
  EXPECT_EQ(0, Manager::getRamDiskManager()->DropRamDrive(nullptr));
  EXPECT_EQ(0u, zb::os::LogicalDrives());
}

// Threads of one process count as one user whose count they share.
TEST_F(RamDiskMtTest, ThreadsShareTheProcessCount) {
  ZBTEST_RUN_AS_MACHINE(kRecording);
  Start();
  constexpr int kThreads = 8;
  Manager* manager = Manager::getRamDiskManager();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::string drive;
      std::string trace;
      if (manager->acquireRamDrive(8, drive, &trace) != 0 || drive != "D:") ++failures;
      if (trace.rfind("\nInside isRamDiskDriverInstalled\n", 0) != 0) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(std::to_string(getpid()) + ":" + std::to_string(kThreads) + ";",
            RamDiskValue("zb_DriveClientList"));
  threads.clear();
  std::atomic<int> dropped{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      bool last = false;
      if (manager->DropRamDrive(&last) != 0) ++failures;
      if (last) ++dropped;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(1, dropped.load());
  EXPECT_EQ(0u, zb::os::LogicalDrives());
  EXPECT_EQ((std::vector<std::string>{"create", "destroy"}), Calls());
}

}  // namespace
