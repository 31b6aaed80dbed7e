// The service-daemon watch with real processes: a "daemon" child holds the
// alive mutex, a watched child initialises its log and is ended (or not) when
// the daemon goes, or at once when there is none. The grace is shortened
// through $SOLMIRA_ZBD_DELAY_MS.

#include "shared/zblib/zbdterminationhandler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/os/kernel_object.h"
#include "shared/zblib/evdebug.h"
#include "shared/zblib/zbplatforminfo.h"
#include "support/log_lines.h"
#include "support/object_holder.h"
#include "support/test_env.h"

namespace {

using zbtest::Contains;
using zbtest::ReadFile;

constexpr const char* kAliveName = "Global\\ZBDALIVE-Instance001";
constexpr int kSurvived = 42;

pid_t Spawn(const std::function<int()>& fn) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Waits (bounded) until `path` holds `text`.
bool AwaitText(const std::string& path, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (Contains(ReadFile(path), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool KeepRunning() { return true; }
bool EndMe() { return false; }

class DaemonWatch : public testing::Test {
 protected:
  void SetUp() override {
    logs_ = env_.Path("logs");
    const std::string exeFolder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    ZBPlatformInfo store(0, 0);
    ASSERT_EQ(1, store.setString("EventManager", "dEVLOGDIR", logs_.c_str()));
    ASSERT_EQ(1, store.setString("Base", "dSOLMIRAHOME", exeFolder.c_str()));
    ASSERT_EQ(1, store.setNumber("EventManager", "zbd_DEBUGLEVEL", 1));
    env_.SetEnv("SOLMIRA_ZBD_DELAY_MS", "100");
  }

  // A daemon (root) that makes the alive mutex, holds it and dies when
  // killed.
  pid_t StartDaemon() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = Spawn([&] {
      close(ready[0]);
      zb::os::Handle mutex;
      bool existed = false;
      if (zb::os::CreateMutexObject(kAliveName, true, 0666, &mutex, &existed) != 0) return 4;
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    });
    close(ready[1]);
    char byte = 0;
    const bool made = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!made) {
      Reap(pid);
      return -1;
    }
    return pid;
  }

  // A product process: registers `callback`, initialises its log (which
  // starts the watch) and then lives until the watch ends it, Stop() is
  // called, or `seconds` pass. Its life does not hang on how fast a loaded
  // machine gets the watch going.
  pid_t StartWatched(ZBDTerminationCallBack callback, bool unregister, int seconds) {
    const std::string stop = StopFile();
    return Spawn([=] {
      setenv("SOLMIRA_ZBD_WATCH", "1", 1);
      ZBDTerminationCallBack registered = callback;
      ZBDTerminationHandler::registerCallbackForZBDTermination(registered);
      if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 5;
      if (unregister) {
        ZBDTerminationHandler::unregisterCallbackForZBDTermination();
        EvDebug().Debug("StartWatched", "callback taken back");
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      while (std::chrono::steady_clock::now() < end && !std::filesystem::exists(stop)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return kSurvived;
    });
  }

  std::string StopFile() const { return env_.Path("stop-watched"); }
  void Stop() const { std::ofstream(StopFile()).put('x'); }

  std::string Log() const { return logs_ + "/zbd.log"; }

  zbtest::TestEnv env_;
  std::string logs_;
};

TEST_F(DaemonWatch, EndsTheProcessWhenTheDaemonDiesUnlessTheHostCopes) {
  struct Row {
    ZBDTerminationCallBack callback;
    bool unregister;
    int expected;
  };
  // A callback taken back before the daemon goes keeps the process running.
  const Row rows[] = {
      {&EndMe, false, 1}, {&KeepRunning, false, kSurvived}, {&EndMe, true, kSurvived}};
  for (const Row& row : rows) {
    std::filesystem::remove_all(logs_);
    std::filesystem::remove(StopFile());
    const pid_t daemon = StartDaemon();
    ASSERT_GT(daemon, 0);
    const pid_t watched = StartWatched(row.callback, row.unregister, 30);
    // The watch may say it is watching before the host takes its callback
    // back: the daemon goes only after both.
    const bool watching = AwaitText(Log(), "Watching ZBDAliveChecking Mutex") &&
                          (!row.unregister || AwaitText(Log(), "callback taken back"));
    kill(daemon, SIGKILL);
    Reap(daemon);
    EXPECT_TRUE(watching);
    if (row.expected == kSurvived) {
      // Past the watch's decision and its grace (100 ms), the process must
      // still be there.
      EXPECT_TRUE(AwaitText(Log(), "ZBD Alive Check acquired Mutex, Abandoned"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Stop();
    }
    EXPECT_EQ(row.expected, Reap(watched)) << "unregistered: " << row.unregister;
    EXPECT_TRUE(Contains(ReadFile(Log()), "ZBD Alive Check acquired Mutex, Abandoned"));
  }
}

// No daemon at the watch's start: it counts as down at once, and the process
// ends after the grace unless the host copes. A name a stranger made and
// holds counts as no daemon (only root or the service account make it), and
// the log says whose it was.
TEST_F(DaemonWatch, NoDaemonOrAStrangersMutexCountsAsDownAtOnce) {
  struct Row {
    bool squatted;
    ZBDTerminationCallBack callback;
    int expected;
  };
  const Row rows[] = {{false, &EndMe, 1}, {false, &KeepRunning, kSurvived}, {true, &EndMe, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.squatted ? "squatted" : "no daemon");
    std::filesystem::remove_all(logs_);
    std::filesystem::remove(StopFile());
    std::unique_ptr<zbtest::ObjectHolder> stranger;
    if (row.squatted) {
      stranger = std::make_unique<zbtest::ObjectHolder>(65534, [] {
        return zb::os::CreateMutexObject("ZBDALIVE-Instance001", true, 0666, new zb::os::Handle(),
                                         nullptr) == 0;
      });
      ASSERT_TRUE(stranger->ready());
    }
    const pid_t watched = StartWatched(row.callback, false, 30);
    if (row.expected == kSurvived) {
      EXPECT_TRUE(AwaitText(Log(), "ZBD is down!"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      Stop();
    }
    EXPECT_EQ(row.expected, Reap(watched));
    const std::string log = ReadFile(Log());
    EXPECT_TRUE(
        Contains(log, "Failed to Open ZBDAliveChecking Mutex, Global\\ZBDALIVE-Instance001"))
        << log;
    EXPECT_TRUE(Contains(log, "ZBD is down!")) << log;
    EXPECT_EQ(row.squatted, Contains(log, "ZBDALIVE-Instance001] belongs to uid 65534 (nobody)"))
        << log;
  }
}

// Root's alive mutex is the one every product process watches, whoever runs it.
TEST_F(DaemonWatch, UsersOpenRootsAliveMutex) {
  const pid_t daemon = StartDaemon();
  ASSERT_GT(daemon, 0);
  const int rc = zbtest::RunInChild([] {
    if (syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      return 3;
    }
    // Opened and held by the daemon: the wait times out.
    return ZBDTerminationHandler::_WaitForZBDTermination(nullptr, 10) ? 1 : 0;
  });
  kill(daemon, SIGKILL);
  Reap(daemon);
  EXPECT_EQ(0, rc);
}

TEST_F(DaemonWatch, StartsOnlyWhenAskedAndForProductExecutables) {
  // The test environment keeps the watch off; a switch in the store and a
  // foreign executable do too.
  struct Row {
    const char* watchSetting;
    uint32_t disabled;
    const char* home;
    const char* line;  // expected in the log; null: none
  };
  const Row rows[] = {
      {"0", 0, nullptr, nullptr},
      {"1", 1, nullptr,
       "Registry key [Zbd]/[nDisableZBDMonitoring] is set. Ignoring ZBD monitoring"},
      {"1", 0, "/nonexistent/solmira", "is not a Zembrik process. Ignoring ZBD termination"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove_all(logs_);
    const int rc = zbtest::RunInChild([&] {
      setenv("SOLMIRA_ZBD_WATCH", row.watchSetting, 1);
      ZBPlatformInfo store(0, 0);
      store.setNumber("Zbd", "nDisableZBDMonitoring", row.disabled);
      if (row.home != nullptr) store.setString("Base", "dSOLMIRAHOME", row.home);
      ZBDTerminationCallBack callback = &EndMe;
      ZBDTerminationHandler::registerCallbackForZBDTermination(callback);
      if (!EvDebug().initialize(EvDebug::getLogId("zbd"), 0, false, "")) return 5;
      // With a watch running, the missing mutex would be logged by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return kSurvived;
    });
    EXPECT_EQ(kSurvived, rc);
    const std::string log = ReadFile(Log());
    EXPECT_FALSE(Contains(log, "Failed to Open ZBDAliveChecking Mutex")) << row.watchSetting;
    if (row.line != nullptr) {
      EXPECT_TRUE(Contains(log, row.line)) << row.line;
    }
  }
}

TEST_F(DaemonWatch, BuildingBlocks) {
  char name[64];
  ZBDTerminationHandler::_GenerateZBDAliveCheckMutexName(name, sizeof name);
  EXPECT_STREQ(kAliveName, name);
  ZBDTerminationHandler::_GenerateZBDAliveCheckMutexName(name, 10);
  EXPECT_STREQ("Global\\ZB", name);

  EXPECT_TRUE(ZBDTerminationHandler::_WaitForZBDTermination(nullptr, 0)) << "no mutex: down";

  // Held by another thread: time-out, or the quit event.
  zb::os::Handle mutex;
  bool existed = false;
  ASSERT_EQ(0u, zb::os::CreateMutexObject(kAliveName, false, 0660, &mutex, &existed));
  zb::os::Handle quit;
  ASSERT_EQ(0u, zb::os::CreateEventObject(nullptr, true, false, 0660, &quit, &existed));
  zb::os::Handle holderDone;
  ASSERT_EQ(0u, zb::os::CreateEventObject(nullptr, true, false, 0660, &holderDone, &existed));
  zb::os::Handle held;
  ASSERT_EQ(0u, zb::os::CreateEventObject(nullptr, true, false, 0660, &held, &existed));
  std::thread holder([&] {
    ASSERT_EQ(zb::os::kWaitObject0, zb::os::WaitForObject(mutex, zb::os::kInfinite));
    (void)zb::os::SetEventObject(held);
    (void)zb::os::WaitForObject(holderDone, zb::os::kInfinite);
    (void)zb::os::ReleaseMutexObject(mutex);
  });
  ASSERT_EQ(zb::os::kWaitObject0, zb::os::WaitForObject(held, zb::os::kInfinite));
  EXPECT_FALSE(ZBDTerminationHandler::_WaitForZBDAliveMutex(&mutex, nullptr, 20));
  ASSERT_EQ(0u, zb::os::SetEventObject(quit));
  EXPECT_FALSE(ZBDTerminationHandler::_WaitForZBDTermination(&quit, zb::os::kInfinite));
  (void)zb::os::SetEventObject(holderDone);
  holder.join();
  // Released: the daemon is down, and the mutex is given back at once.
  EXPECT_TRUE(ZBDTerminationHandler::_WaitForZBDTermination(nullptr, 1000));
  EXPECT_NE(zb::os::kWaitTimeout, zb::os::WaitForObject(mutex, 0));
  (void)zb::os::ReleaseMutexObject(mutex);
}

}  // namespace
